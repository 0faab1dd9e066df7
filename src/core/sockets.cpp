// sockets.cpp - TCP connection, private stream UDP input and UDP socket over the BSD socket calls.
#include "sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

// getaddrinfo is thread-safe, unlike gethostbyname; first IPv4 address of the name.
static bool resolve_ipv4(const char *host, int socktype, struct in_addr *out)
{
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = socktype;
    // No service name is passed, so the result carries no port and only its address is used;
    // callers set the port themselves. The AF_INET hint is what makes the cast to sockaddr_in
    // valid.
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return false;
    *out = ((struct sockaddr_in *)res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// poll, unlike select, takes descriptors above 1024; true when readable within timeout_ms.
static bool poll_readable(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    // An error or hang-up also makes poll return above 0, so true means that the next receive will
    // not wait, not that it will bring data.
    return rc > 0;
}

tcp_socket::tcp_socket()
{
    // a send to a closed peer then fails with EPIPE instead of ending the process
    static const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
}

tcp_socket::~tcp_socket()
{
    closesocket();
}

// Switches the socket to non-blocking so that connect returns at once, then lets poll bound the
// wait. Returns 0 when connected, otherwise non-zero; the caller still owns fd in both cases.
static int connect_with_timeout(int fd, const struct sockaddr_in &addr, int timeout_ms)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, (const struct sockaddr *)&addr, sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        while ((rc = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
        }
        // A refused connection wakes poll just as a completed one does, so only SO_ERROR tells
        // them apart. A time-out leaves rc at 0, which has to become -1 here or it would pass for
        // success.
        int err = 0;
        socklen_t len = sizeof err;
        if (rc > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            rc = 0;
        else
            rc = -1;
    }
    // recv_all and send_all rely on blocking calls: on a non-blocking socket they would take
    // EAGAIN for a failure.
    fcntl(fd, F_SETFL, flags);
    return rc;
}

// Returns 1 when connected, else 0. The name is resolved before the old connection is closed, so a
// failed lookup leaves that connection in place, while a later failure leaves the object closed.
int tcp_socket::connect(const char *host, int port, int timeout_ms)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    if (!host || !resolve_ipv4(host, SOCK_STREAM, &addr.sin_addr))
        return 0;
    closesocket();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    if (connect_with_timeout(s, addr, timeout_ms) != 0) {
        ::close(s);
        return 0;
    }
    fd = s;
    return 1;
}

void tcp_socket::closesocket()
{
    if (fd < 0)
        return;
    // Shutdown acts on the connection itself, so a thread blocked in recv on it wakes up, which
    // close alone does not ensure.
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
    printf("closesocket %d\n", fd);
    fd = -1;
}

// TCP may deliver a message in pieces: for len 10, recv may give 4 and then 6. Returns 1 only once
// all len bytes are in buf; on 0 the peer closed or an error came, and buf may be partly filled.
int tcp_socket::recv_all(void *buf, int len)
{
    char *p = (char *)buf;
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        p += n;
        len -= (int)n;
    }
    return 1;
}

int tcp_socket::send_all(const void *buf, int len)
{
    const char *p = (const char *)buf;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        p += n;
        len -= (int)n;
    }
    return 1;
}

// Returns 0 when opened, 1 when the handle was already open (its old port and group stay), -1 on
// failure. The handle gets the descriptor only at the end, so a failed open leaves it closed.
int open_gudp(gudp_handle *h, const char *addr, int port)
{
    printf("open_gudp:%s:%d\n", addr, port);
    if (h->fd >= 0)
        return 1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("socket");
        return -1;
    }
    int rcvbuf = 0x100000;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
        perror("setsockopt error");
    // Has to be set before bind, which is where the address conflict is checked.
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        perror("Reusing ADDR failed");
        ::close(s);
        return -1;
    }
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons((uint16_t)port);
    if (bind(s, (struct sockaddr *)&local, sizeof local) != 0) {
        perror("bind");
        ::close(s);
        return -1;
    }
    // a unicast address fails to join, which is fine: the socket still receives on the port
    struct ip_mreq mreq = {};
    if (addr && inet_pton(AF_INET, addr, &mreq.imr_multiaddr) == 1) {
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    }
    h->fd = s;
    return 0;
}

// Returns the datagram's size, 0 at the time-out, or -1 when the handle is closed or the receive
// fails. A datagram longer than size is cut and its rest is lost.
int recv_gudp(gudp_handle *h, void *buf, int size, int timeout_sec)
{
    if (h->fd < 0)
        return -1;
    if (!poll_readable(h->fd, timeout_sec * 1000))
        return 0;
    return (int)recvfrom(h->fd, buf, size, 0, nullptr, nullptr);
}

int close_gudp(gudp_handle *h)
{
    puts("close_gudp");
    if (h->fd >= 0)
        ::close(h->fd);
    h->fd = -1;
    return 0;
}

udp_socket::~udp_socket()
{
    close();
}

// Here host names the local address to bind, not a peer; null or empty means all interfaces.
int udp_socket::open(const char *host, int port_no, bool reuse)
{
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons((uint16_t)port_no);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (host && *host && !resolve_ipv4(host, SOCK_DGRAM, &local.sin_addr))
        return 0;
    close();
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    if (reuse)
        set_reuseaddr();
    if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
        close();
        return 0;
    }
    return 1;
}

// Returns 0 without joining when no group is given, -1 for text that is no IPv4 address, else the
// result of the join. Both group and port are kept in network byte order.
int udp_socket::join_multicast(const char *group_addr, int port_no, int ttl)
{
    if (!group_addr || !*group_addr)
        return 0;
    struct ip_mreq mreq = {};
    if (inet_pton(AF_INET, group_addr, &mreq.imr_multiaddr) != 1)
        return -1;
    group = mreq.imr_multiaddr.s_addr;
    port = htons((uint16_t)port_no);
    // clamped, not wrapped: 256 would become 0 and keep every packet on the host
    unsigned char ttl_byte = (unsigned char)(ttl < 1 ? 1 : ttl > 255 ? 255 : ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl_byte, sizeof ttl_byte);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
}

int udp_socket::set_reuseaddr()
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int udp_socket::set_broadcast()
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

int udp_socket::set_buffer_size(int bytes)
{
    int a = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    int b = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return a == 0 && b == 0 ? 0 : -1;
}

bool udp_socket::send_to(const void *buf, int len, uint32_t addr, uint16_t port_no)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(addr);
    to.sin_port = htons(port_no);
    return sendto(fd, buf, len, MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof to) > 0;
}

bool udp_socket::recv_from(void *buf, int &len, uint32_t &addr, uint16_t &port_no)
{
    struct sockaddr_in from = {};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, len, 0, (struct sockaddr *)&from, &from_len);
    if (n <= 0)
        return false;
    len = (int)n;
    addr = ntohl(from.sin_addr.s_addr);
    port_no = ntohs(from.sin_port);
    return true;
}

bool udp_socket::wait_readable(int seconds)
{
    // poll ignores a negative descriptor and would sleep out the whole time, so a closed socket is
    // answered first.
    return fd >= 0 && poll_readable(fd, seconds * 1000);
}

void udp_socket::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool is_dotted_quad(const std::string &text)
{
    // Each part is limited to 0-255: in "256" no alternative takes all three digits, so the match
    // fails. Leading zeros as in "001" pass.
    static const std::regex pattern(
        "(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)");
    // The longest address has 15 characters; longer texts never reach the matcher.
    return text.size() <= 15 && std::regex_match(text, pattern);
}
