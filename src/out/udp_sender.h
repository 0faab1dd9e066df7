// udp_sender.h - the multicast (or unicast) UDP output of a channel: one datagram per chunk handed
// to send, from the caller's thread; the optional pacing worker idles while no pace limit is set.
#pragma once

#include "hub_output.h"
#include "packet_queue.h"
#include "sockets.h"
#include "worker.h"

#include <cstdint>
#include <list>
#include <mutex>

class udp_sender {
public:
    udp_sender() {}
    ~udp_sender() { stop(); }
    udp_sender(const udp_sender &) = delete;
    udp_sender &operator=(const udp_sender &) = delete;

    // 1 when the socket is open (any address, any port, 1 MiB buffers), else 0.
    int open();
    // A dotted quad is joined as a group with the ttl (harmless for a unicast address); a name is
    // resolved once here, and one that does not resolve leaves the sender silent.
    void start(const char *host, int port, int ttl);
    void send(const uint8_t *data, int len);
    // Closes the socket and ends the worker; returns once the worker has ended.
    void stop();
    // Pace limit := value / 960; 0 sends every datagram at once.
    void set_rate(int value);

private:
    struct rate_sample {
        int64_t ms;
        int bytes;
    };

    void sendto(const uint8_t *data, int len);
    int send_queued();
    void account(int bytes);
    void udp_sender_thread();

    // The socket is used by the producers' threads and closed by stop: sock_lock keeps a send
    // from reaching a descriptor number that stop has already given back.
    std::mutex sock_lock;
    udp_socket sock;                // protected by sock_lock
    uint32_t dest_addr = 0;         // host order, 0 = unset; protected by sock_lock
    uint16_t dest_port = 0;
    packet_queue queue{"udp_sender", 8000};   // paced datagrams; the newest are dropped at the bound
    worker_thread worker;                      // its stop ends the idle wait at once
    std::list<rate_sample> samples; // used by the worker only
    int sample_sum = 0;
    int measured_kbps = 0;
    int pace_limit = 0;
};

// The hub's multicast output: what rtp_multicast selects (0 the TS chunks, 1 the TS-over-RTP
// packets, 3 the private-stream datagrams) through one udp_sender.
class udp_output : public hub_output {
public:
    explicit udp_output(const hub_row &row) : hub_output(row) {}

    void start(const muxer_param &p, const output_config &o) override;
    void stop() override;
    void ts(int c, const uint8_t *data, int len) override;
    void rtp(int c, const uint8_t *data, int len) override;
    void datagram(int c, const uint8_t *data, int len) override;

    udp_sender sender;
};

hub_output *udp_output_create(const hub_row &row);
