// tcp_service.cpp - connection ids, the listening and peer socket helpers of the framework, and
// the factory of its server.
#include "tcp_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "accept_service.h"

namespace {

class conn_id_generator {
public:
    int next()
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        if (counter < 100)
            counter = 100;
        return counter++;
    }
    std::recursive_mutex lock;

private:
    int counter = 100;
};

conn_id_generator &generator()
{
    static conn_id_generator g;
    return g;
}

int listen_on(int fd, const sockaddr *addr, socklen_t len)
{
    if (bind(fd, addr, len) != 0 || listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

uint32_t next_conn_id()
{
    conn_id_generator &g = generator();
    std::lock_guard<std::recursive_mutex> hold(g.lock);
    int id;
    do
        id = g.next();
    while (id & 1);
    return (uint32_t)id;
}

vexa::shared_buffer tcp_join_parts(const void *p1, uint32_t n1, const void *p2, uint32_t n2,
                                   const void *p3, uint32_t n3, const void *p4, uint32_t n4)
{
    vexa::shared_buffer b;
    const void *p[4] = {p1, p2, p3, p4};
    uint32_t n[4] = {p1 ? n1 : 0, p2 ? n2 : 0, p3 ? n3 : 0, p4 ? n4 : 0};
    b.resize(n[0] + n[1] + n[2] + n[3]);
    uint32_t at = 0;
    for (int i = 0; i < 4; i++) {
        if (n[i])
            memcpy(b.data() + at, p[i], n[i]);
        at += n[i];
    }
    return b;
}

int tcp_listen_ipv4(const char *host, int port)
{
    struct hostent *he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0])
        return -1;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    memcpy(&a.sin_addr, he->h_addr_list[0], sizeof a.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return listen_on(fd, (sockaddr *)&a, sizeof a);
}

int tcp_listen_ipv6(int port)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    a.sin6_addr = in6addr_any;
    return listen_on(fd, (sockaddr *)&a, sizeof a);
}

uint32_t tcp_peer_ipv4(int fd)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, (sockaddr *)&ss, &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ((sockaddr_in *)&ss)->sin_addr.s_addr;
    if (ss.ss_family == AF_INET6) {
        uint32_t v;
        memcpy(&v, ((sockaddr_in6 *)&ss)->sin6_addr.s6_addr + 12, 4);
        return v;
    }
    return 0;
}

bool tcp_peer_addr::operator==(const tcp_peer_addr &o) const
{
    return memcmp(bytes, o.bytes, sizeof bytes) == 0;
}

size_t tcp_peer_addr_hash::operator()(const tcp_peer_addr &a) const
{
    uint64_t h = 1469598103934665603ull;   // FNV-1a
    for (uint8_t b : a.bytes)
        h = (h ^ b) * 1099511628211ull;
    return (size_t)h;
}

tcp_peer_addr tcp_peer_addr_of(const sockaddr *sa)
{
    tcp_peer_addr a;
    if (!sa)
        return a;
    if (sa->sa_family == AF_INET) {
        a.bytes[10] = a.bytes[11] = 0xff;
        memcpy(a.bytes + 12, &((const sockaddr_in *)sa)->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        memcpy(a.bytes, &((const sockaddr_in6 *)sa)->sin6_addr, 16);
    }
    return a;
}

tcp_peer_addr tcp_peer_address(int fd)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, (sockaddr *)&ss, &len) != 0)
        return tcp_peer_addr();
    return tcp_peer_addr_of((const sockaddr *)&ss);
}

bool tcp_peer_is_loopback(const tcp_peer_addr &a)
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (memcmp(a.bytes, mapped, 12) == 0)
        return a.bytes[12] == 127;
    return memcmp(a.bytes, v6_loopback, 16) == 0;
}

void tcp_set_keepalive(int fd)
{
    int one = 1, idle = 60, intvl = 5, cnt = 2;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

tcp_service *create_accept_service()
{
    return new accept_service();
}
