// sockets.h - thin IPv4 socket wrappers shared by the servers, the private stream reader and the
// outputs: a TCP connection, the reader's UDP input handle, and a bound UDP socket.
#pragma once

#include <cstdint>
#include <string>

// A TCP client or accepted connection. fd -1 when closed (0 is a valid descriptor).
class tcp_socket {
public:
    static constexpr int default_connect_timeout_ms = 5000;

    tcp_socket();
    ~tcp_socket();
    tcp_socket(const tcp_socket &) = delete;
    tcp_socket &operator=(const tcp_socket &) = delete;

    // 1 when connected within the time-out; 0 otherwise (fd stays -1).
    int connect(const char *host, int port, int timeout_ms = default_connect_timeout_ms);
    void closesocket();
    // 1 when exactly len bytes arrived; 0 on an error or when the peer closed first.
    int recv_all(void *buf, int len);
    // 1 when every byte went out; 0 on an error (a peer that went away does not end the process).
    int send_all(const void *buf, int len);

    int fd = -1;
};

// The private stream reader's UDP input. fd -1 when closed.
struct gudp_handle {
    int fd = -1;
};

// 0 when opened (joining the group when it is a multicast address), 1 when it was open already,
// -1 on failure with the handle left closed.
int open_gudp(gudp_handle *h, const char *addr, int port);
// -1 when closed, 0 when nothing arrived within timeout_sec, else the bytes of one datagram.
int recv_gudp(gudp_handle *h, void *buf, int size, int timeout_sec);
int close_gudp(gudp_handle *h);

// A bound UDP socket with multicast, broadcast and timed receive. fd -1 when closed.
class udp_socket {
public:
    udp_socket() {}
    ~udp_socket();
    udp_socket(const udp_socket &) = delete;
    udp_socket &operator=(const udp_socket &) = delete;

    // Binds to host (any address when null or empty) and port; 1 on success, 0 on failure.
    int open(const char *host, int port, bool reuse);
    // Joins the group on any interface with the ttl; 0 when joined, -1 on failure, 0 for no group.
    int join_multicast(const char *group_addr, int port, int ttl);
    int set_reuseaddr();
    int set_broadcast();
    int set_buffer_size(int bytes);
    // addr in host order.
    bool send_to(const void *buf, int len, uint32_t addr, uint16_t port);
    // len in: room, out: datagram size; addr and port of the sender in host order.
    bool recv_from(void *buf, int &len, uint32_t &addr, uint16_t &port);
    bool wait_readable(int seconds);
    void close();

    int fd = -1;
    uint32_t group = 0;    // network order, 0 when none joined
    uint16_t port = 0;     // network order
};

// A dotted-quad IPv4 address as the settings take it (each part 0 to 255, leading zeros allowed).
bool is_dotted_quad(const std::string &text);
