// rtsp_user.h - one RTSP connection: cuts its bytes into requests, answers them, and registers the
// connection for media on PLAY.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tcp_service.h"
#include "vexa_buffer.h"

// Bytes of one request (header and body) a connection may hold before it is dropped.
const uint32_t rtsp_max_request = 16384;

// A session (a connection with a track set up) that sends no request and no RTCP for this long
// ends; a connection without one ends after the header time without a request (tests shorten
// both).
void rtsp_set_session_timeout(int64_t ms);
int64_t rtsp_session_timeout();
void rtsp_set_header_timeout(int64_t ms);
int64_t rtsp_header_timeout();

class rtsp_user {
public:
    rtsp_user(tcp_service *service, uint32_t conn_id, int udp_base);

    // Received bytes; word tcp_word_peer holds the peer's IPv4 address in host order.
    void on_recv(const vexa::shared_buffer &data);
    // The peer's whole address: the login slow-down's key.
    void set_peer(const tcp_peer_addr &a) { peer_addr = a; }
    // False when the request is held back (a login waiting its turn): it stays buffered.
    bool on_request(const std::string &request, uint32_t peer_ipv4);

    int stream() const { return stream_index; }
    int video_rtp() const { return ports[0]; }
    int video_rtcp() const { return ports[1]; }
    int audio_rtp() const { return ports[2]; }
    int audio_rtcp() const { return ports[3]; }
    int transport() const { return transport_flag; }
    // A track is set up and not torn down: the connection holds a session.
    bool has_session() const { return session; }

private:
    void reply(const std::string &text);
    void cut_requests(const vexa::shared_buffer &data);
    bool on_describe(const std::string &request, const std::string &url, const std::string &cseq);
    void on_setup(const std::vector<std::string> &lines, const std::string &url,
                  const std::string &cseq);

    tcp_service *tcp;
    std::string recv_buf;
    uint32_t conn_id;
    int udp_base;
    int stream_index = -1;
    int ports[4] = {-1, -1, -1, -1};   // video RTP, video RTCP, audio RTP, audio RTCP
    int transport_flag = -1;           // 1 UDP, 0 interleaved, -1 no SETUP yet
    uint32_t skip = 0;                 // bytes of an interleaved frame still to drop
    bool broken = false;               // the stream could not be parsed; the connection is closing
    bool progressed = false;           // this read completed a request or an interleaved frame
    bool session = false;              // a SETUP succeeded and no TEARDOWN followed
    bool idle = false;                 // told to the server: waiting between requests, no session
    int64_t wake_due = 0;              // a held DESCRIBE's login is looked at again then (0: none)
    tcp_peer_addr peer_addr;
};

// The lines of a request up to the first empty one.
std::vector<std::string> rtsp_split_lines(const std::string &request);
// The value of the first header line whose name is name (any case; a trailing ": " in name is
// ignored), up to any control byte, or def when absent or empty. The request line is no header.
std::string rtsp_get_header(const std::vector<std::string> &lines, const char *name,
                            const std::string &def);
std::string rtsp_session_id();
// "rtsp://host:port/0" -> "/0".
std::string rtsp_url_path(const std::string &url);
// The stream whose rtsp_uri is path, or -1.
int rtsp_find_stream(const std::string &path);
// Reads a Transport value: 0 interleaved, 1 UDP with the two numbers; -1 when it names neither
// or the numbers are unusable (a missing second number is the first plus one).
int rtsp_parse_transport(const std::string &transport, int *first, int *second);
