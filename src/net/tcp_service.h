// tcp_service.h - the TCP server framework as its users see it: the handler a server implements,
// the service that listens, accepts and sends, and the process-wide connection ids.
#pragma once
#include <cstdint>
#include <set>

#include "vexa_buffer.h"

// Words of a connection event (vexa::shared_buffer).
enum {
    tcp_word_event = 1,        // tcp_event_* below
    tcp_word_close_after = 4,  // on a buffer queued for sending: end the connection once it is sent
    tcp_word_peer = 7,         // data event: peer IPv4 address, host order
    tcp_word_conn = 8,         // connection id
};

enum {
    tcp_event_accept1 = 0,
    tcp_event_accept2 = 1,
    tcp_event_closed = 2,
    tcp_event_data = 3,
};

// A peer's whole address, IPv4 in its IPv4-mapped IPv6 form, so both kinds key alike; all zero
// when unknown.
struct tcp_peer_addr {
    uint8_t bytes[16] = {0};
    bool operator==(const tcp_peer_addr &o) const;
};
struct tcp_peer_addr_hash {
    size_t operator()(const tcp_peer_addr &a) const;
};
// Receiver of one server's connection events; called only on that server's dispatcher thread.
class tcp_handle {
public:
    virtual ~tcp_handle() {}
    virtual void on_accept(uint32_t conn_id, int local_port) = 0;
    virtual void on_close(uint32_t conn_id) = 0;
    virtual void on_recv(uint32_t conn_id, vexa::shared_buffer data) = 0;
};

// The server: sends may be called from any thread.
class tcp_service {
public:
    virtual ~tcp_service() {}
    virtual void set_handle(tcp_handle *handle) = 0;
    virtual bool start(int port1, int port2, bool ipv6) = 0;
    virtual void stop() = 0;
    virtual void send(uint32_t conn_id, const vexa::shared_buffer &buf) = 0;
    virtual void send_to_set(const std::set<uint32_t> &ids,
                             const void *p1, uint32_t n1, const void *p2 = nullptr, uint32_t n2 = 0,
                             const void *p3 = nullptr, uint32_t n3 = 0,
                             const void *p4 = nullptr, uint32_t n4 = 0) = 0;
    virtual void send_parts(uint32_t conn_id,
                            const void *p1, uint32_t n1, const void *p2 = nullptr, uint32_t n2 = 0,
                            const void *p3 = nullptr, uint32_t n3 = 0,
                            const void *p4 = nullptr, uint32_t n4 = 0) = 0;
    virtual void send_parts_close(uint32_t conn_id,
                                  const void *p1, uint32_t n1, const void *p2 = nullptr, uint32_t n2 = 0,
                                  const void *p3 = nullptr, uint32_t n3 = 0,
                                  const void *p4 = nullptr, uint32_t n4 = 0) = 0;
    virtual void close(uint32_t conn_id) = 0;
    virtual void close_all() = 0;
    // The connection ends ms from now unless a later call moves or clears (0) the time: how a
    // server bounds a request in progress or an idle connection.
    virtual void set_deadline(uint32_t conn_id, int64_t ms)
    {
        (void)conn_id;
        (void)ms;
    }
    // The handler gets an empty on_recv for the connection ms from now, on the dispatcher thread
    // like every event: how a server resumes a request it holds back without holding the thread.
    virtual void post_wake(uint32_t conn_id, int64_t ms)
    {
        (void)conn_id;
        (void)ms;
    }
    // The connection waits between requests (no request in progress, no stream, no session):
    // when the table is full, the one idle longest is closed to make room for a newcomer.
    virtual void set_idle(uint32_t conn_id, bool idle)
    {
        (void)conn_id;
        (void)idle;
    }
    // The whole address of the connection's peer (all zero when unknown).
    virtual tcp_peer_addr peer_address(uint32_t conn_id)
    {
        (void)conn_id;
        return tcp_peer_addr();
    }
};

// Back channel from a connection thread to its server.
class notify_service {
public:
    virtual ~notify_service() {}
    virtual void on_closed(uint32_t conn_id) = 0;
    virtual void on_data(uint32_t conn_id, vexa::shared_buffer data) = 0;
};

tcp_service *create_accept_service();

// Even ids from 100, one generator for every server of the process.
uint32_t next_conn_id();

// One buffer holding the pieces back to back; a piece with a null pointer adds nothing.
vexa::shared_buffer tcp_join_parts(const void *p1, uint32_t n1, const void *p2, uint32_t n2,
                                   const void *p3, uint32_t n3, const void *p4, uint32_t n4);

// Listening sockets (non-blocking, close-on-exec, backlog 128, SO_REUSEADDR only: another socket
// must never share the port). Descriptor or -1.
int tcp_listen_ipv4(const char *host, int port);
int tcp_listen_ipv6(int port);
// Peer IPv4 address as the socket API stores it (network order); the embedded address of an
// IPv4-mapped IPv6 peer; 0 when unknown.
uint32_t tcp_peer_ipv4(int fd);

tcp_peer_addr tcp_peer_addr_of(const struct sockaddr *sa);
tcp_peer_addr tcp_peer_address(int fd);
// 127.0.0.0/8 (also IPv4-mapped) and ::1: the device itself.
bool tcp_peer_is_loopback(const tcp_peer_addr &a);
// SO_KEEPALIVE with 60 s idle, probes 5 s apart, 2 probes.
void tcp_set_keepalive(int fd);
