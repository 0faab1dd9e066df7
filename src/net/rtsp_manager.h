// rtsp_manager.h - the RTSP server: listens on 554 and rtsp_port, keeps one session per connection,
// owns the four UDP sockets RTP and RTCP leave from, and hands the muxers' packets to the players.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "media_route.h"
#include "rtsp_sdp.h"
#include "sockets.h"
#include "tcp_service.h"
#include "vexa_buffer.h"
#include "worker.h"

class rtsp_user;

// Registry record of one playing connection; ports over UDP, channels when interleaved.
struct rtsp_client {
    int conn_id = 0;
    int video_rtp = -1;
    int video_rtcp = -1;
    int audio_rtp = -1;
    int audio_rtcp = -1;
    uint32_t peer_ipv4 = 0;   // host order
    int udp = 1;              // 0: interleaved in the RTSP connection
};

// Connection id -> session, one lock per operation.
class rtsp_session_map {
public:
    bool insert(uint32_t id, const std::shared_ptr<rtsp_user> &user);   // false: id present
    bool erase(uint32_t id);
    bool find(uint32_t id, std::shared_ptr<rtsp_user> *user) const;
    size_t size() const;
    // Empties the map; the ids it held.
    std::vector<uint32_t> clear();

private:
    mutable std::recursive_mutex lock;
    std::unordered_map<uint32_t, std::shared_ptr<rtsp_user>> items;   // protected by lock
};

class rtsp_manager : public tcp_handle {
public:
    static const int udp_first_base = 20080;
    static const int udp_last_port = 20179;

    // service: the connection framework to listen through (tests hand in their own); null: a
    // new accept_service.
    explicit rtsp_manager(tcp_service *service = nullptr);
    ~rtsp_manager() override;

    // Listens on port1 and port2 (0: none) and binds the UDP quadruple searched from udp_first
    // upward within udp_last. 0, or -1 (with nothing left open) when either failed.
    int start(int port1, int port2, int udp_first = udp_first_base, int udp_last = udp_last_port);
    void stop();
    void close_all();

    void on_accept(uint32_t conn_id, int local_port) override;
    void on_close(uint32_t conn_id) override;
    void on_recv(uint32_t conn_id, vexa::shared_buffer data) override;

    void push_rtp(int stream, int is_video, int is_rtcp, const uint8_t *packet, int length);

    int udp_base() const { return udp_base_port; }
    // The TCP port listening socket 1 or 2 is bound to; 0 when none.
    int listen_port(int which) const;
    size_t session_count() const { return sessions.size(); }

    // RTCP reports counted from playing UDP clients (each keeps its session like a request).
    uint64_t rtcp_reports() const { return rtcp_count.load(); }

private:
    int bind_udp(int first, int last);
    // Reads what clients send to the four UDP ports: an RTCP packet from a playing client's
    // address and one of its ports keeps that client's session.
    void rtcp_loop();

    // Interleaved clients by their (video, audio) channels (-1: track not set up).
    typedef std::pair<int, int> channel_pair;
    static const size_t batch_limit = 65536;

    tcp_service *tcp;
    bool owns_tcp;
    udp_socket udp[4];        // 0 video RTP, 1 video RTCP, 2 audio RTP, 3 audio RTCP
    int udp_base_port = 0;
    rtsp_session_map sessions;
    worker_thread rtcp_reader;
    std::atomic<uint64_t> rtcp_count{0};
    std::mutex batch_lock;
    std::map<channel_pair, std::string> batches;   // protected by batch_lock: packets not yet queued
};

// Creates and starts the one server (554 and rtsp_port); 0 in every case. A port another server
// of the device listens on is left out; a failed start is logged and the device keeps running.
int start_rtsp_manager();
// The ports start_rtsp_manager listens on: 554 and rtsp_port (port2 0: none), without one that
// the web server holds; port1 0 when none is left.
void rtsp_listen_ports(int http_port_value, int rtsp_port_value, int *port1, int *port2);
// The same on the given ports (tests listen on free loopback ports); the start's result.
int start_rtsp_manager_on(int port1, int port2);
void stop_rtsp_manager();
void rtsp_close_all();
size_t rtsp_session_count();
rtsp_manager *rtsp_manager_instance();

// 0 when the web server's ports (80, http_port) and the RTSP ports (554, rtsp_port) are valid
// TCP ports that do not take each other's place, -1 otherwise. Pages that change http_port or
// rtsp_port refuse a value for which this fails.
int rtsp_check_ports(int http_port_value, int rtsp_port_value);

// Entry point of the RTP muxers and of the TS-over-RTP output: one ready RTP or RTCP packet of
// the stream's video (is_video 1) or audio (0) track. Dropped while no server exists.
void rtsp_push_rtp(int stream, int is_video, const void *packet, int length);
// The server's entries of the routing glue: its RTP packets and the muxers' descriptions.
void rtsp_route_entries(route_targets &targets);
// 1 when the packet is RTCP (second byte 192..195 or 200..210).
int rtsp_is_rtcp(const void *packet, int length);

// Registry of playing connections per stream (one stream; every index maps onto it).
void rtsp_client_add(int stream, const rtsp_client &client);
void rtsp_client_remove(int stream, int conn_id);
void rtsp_client_remove_all(int conn_id);
void rtsp_client_snapshot(int stream, std::map<int, rtsp_client> &out);
