// udp_sender.cpp - UDP output of a channel over udp_socket, with the idle pacing worker.
#include "udp_sender.h"

#include "sockets.h"
#include "thread_registry.h"
#include "timeutil.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <thread>

int udp_sender::open()
{
    std::lock_guard<std::mutex> g(sock_lock);
    if (!sock.open(nullptr, 0, false))
        return 0;
    sock.set_buffer_size(1048576);
    return 1;
}

void udp_sender::start(const char *host, int port, int ttl)
{
    std::string target = host ? host : "";
    if (!is_dotted_quad(target))
        target = resolve_host_ip(target.c_str());
    {
        std::lock_guard<std::mutex> g(sock_lock);
        dest_addr = 0;
        dest_port = 0;
        if (!target.empty() && sock.fd >= 0) {
            sock.join_multicast(target.c_str(), port, ttl);
            struct in_addr a;
            if (inet_pton(AF_INET, target.c_str(), &a) == 1) {
                dest_addr = ntohl(a.s_addr);
                dest_port = (uint16_t)port;
            }
        }
    }
    if (worker.joinable())
        return;
    worker.start("udp_sender", [this] { udp_sender_thread(); });
}

void udp_sender::send(const uint8_t *data, int len)
{
    if (pace_limit <= 0) {
        sendto(data, len);
        return;
    }
    vexa::shared_buffer b;
    b.assign(data, (uint32_t)len);
    queue.push(b);
}

void udp_sender::sendto(const uint8_t *data, int len)
{
    std::lock_guard<std::mutex> g(sock_lock);
    if (sock.fd < 0 || dest_addr == 0 || dest_port == 0)
        return;
    sock.send_to(data, len, dest_addr, dest_port);
}

int udp_sender::send_queued()
{
    queued_packet p = queue.try_pop();
    if (!p.ok)
        return 0;
    sendto(p.packet.data(), (int)p.packet.size());
    return (int)p.packet.size();
}

void udp_sender::account(int bytes)
{
    int64_t now = monotonic_ms();
    samples.push_back({now, bytes});
    sample_sum += bytes;
    if (samples.size() < 2)
        return;
    const rate_sample oldest = samples.front();
    if (now - oldest.ms <= 200)
        return;
    samples.pop_front();
    measured_kbps = (int)(sample_sum / (now - oldest.ms)) * 8;
    sample_sum -= oldest.bytes;
}

void udp_sender::udp_sender_thread()
{
    signal(SIGPIPE, SIG_IGN);
    thread_register("udp_sender");
    sample_sum = 0;
    measured_kbps = pace_limit - 10;
    printf("flow_kbps:%d\n", pace_limit);
    while (worker.running()) {
        if (!queue.empty()) {
            account(send_queued());
            if (pace_limit < measured_kbps)
                std::this_thread::yield();
        } else if (pace_limit > 0) {
            std::this_thread::yield();
        } else {
            // Idle: stop wakes this wait at once, so the join never waits out the second.
            worker.wait_for(1000);
        }
    }
    queue.clear();
    samples.clear();
    thread_unregister(false);
}

void udp_sender::stop()
{
    {
        std::lock_guard<std::mutex> g(sock_lock);
        sock.close();
        dest_addr = 0;
        dest_port = 0;
    }
    worker.stop();
}

void udp_sender::set_rate(int value)
{
    pace_limit = value / 960;
}

hub_output *udp_output_create(const hub_row &row)
{
    return new udp_output(row);
}

void udp_output::start(const muxer_param &p, const output_config &o)
{
    if (!p.enable)
        return;
    sender.open();
    sender.start(o.targets.multicast_ip.c_str(), o.targets.multicast_port, (int)adv_cfg.udp_ttl);
    printf("mp:v:%d a:%d\n", p.bitrate, p.audio_bitrate);
}

void udp_output::stop()
{
    sender.stop();
}

void udp_output::ts(int c, const uint8_t *data, int len)
{
    (void)c;
    if (adv_cfg.rtp_multicast == 0 && on())
        sender.send(data, len);
}

void udp_output::rtp(int c, const uint8_t *data, int len)
{
    (void)c;
    if (adv_cfg.rtp_multicast == 1 && on())
        sender.send(data, len);
}

void udp_output::datagram(int c, const uint8_t *data, int len)
{
    (void)c;
    if (adv_cfg.rtp_multicast == 3 && on())
        sender.send(data, len);
}
