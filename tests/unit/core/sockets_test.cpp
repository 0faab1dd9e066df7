// sockets_test.cpp - the socket helpers against real peers on loopback.
#include "sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A listening TCP socket on an ephemeral loopback port.
struct listener {
    int fd = -1;
    int port = 0;
    explicit listener(int backlog = 8)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (struct sockaddr *)&a, sizeof a);
        listen(fd, backlog);
        // The socket was bound to port 0, so only getsockname can tell which port the kernel
        // chose. Tests use that number to connect.
        socklen_t len = sizeof a;
        getsockname(fd, (struct sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~listener() { close(fd); }
    // The accepted descriptor belongs to the caller; the destructor closes the listening socket
    // only.
    int accept_one() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// Port 0 lets the kernel choose, and local_port tells which one it took. Without reuse the port
// stays exclusive to this socket, which the bind failure tests build on. The caller closes the
// descriptor.
int bound_udp(int port, bool reuse)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (reuse)
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bind(s, (struct sockaddr *)&a, sizeof a);
    return s;
}

int local_port(int fd)
{
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

void send_udp(int port, const void *data, size_t len)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    sendto(s, data, len, 0, (struct sockaddr *)&a, sizeof a);
    close(s);
}

bool cloexec(int fd)
{
    // F_GETFD reads the flags of the descriptor itself; F_GETFL would give the file status flags,
    // where close-on-exec does not appear.
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs body with descriptor 0 free, so the next socket gets 0; restores stdin afterwards.
template <class F> void with_stdin_closed(F body)
{
    // The minimum of 3 keeps the saved copy clear of the standard descriptors, above all of 0,
    // which has to become free.
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    // A new descriptor gets the lowest free number, so whatever body opens first becomes 0.
    close(0);
    body();
    // dup2 first closes whatever body may have left on 0, so stdin comes back even after a failed
    // test body.
    dup2(saved, 0);
    close(saved);
}

} // namespace

TEST(tcp_socket, closed_port_then_live_server_with_the_same_object)
{
    int dead_port;
    {
        // Leaving the inner scope closes the listener, so its port is one that existed a moment
        // ago and now refuses connections.
        listener gone;
        dead_port = gone.port;
    }
    tcp_socket s;
    // connect gives 1 for success and 0 for failure. A failure leaves fd at -1, and the same
    // object can then be used for the next attempt.
    EXPECT_EQ(0, s.connect("127.0.0.1", dead_port));
    EXPECT_EQ(-1, s.fd);

    listener l;
    ASSERT_EQ(1, s.connect("localhost", l.port));
    EXPECT_GE(s.fd, 0);
    EXPECT_TRUE(cloexec(s.fd));
    int peer = l.accept_one();
    EXPECT_EQ(1, s.send_all("ping", 4));
    char b[4];
    // MSG_WAITALL keeps the check from failing if the four bytes should arrive in pieces.
    EXPECT_EQ(4, recv(peer, b, 4, MSG_WAITALL));
    close(peer);
}

TEST(tcp_socket, unresolvable_name_fails_without_a_descriptor)
{
    tcp_socket s;
    // The empty label between the two dots makes this an invalid host name, so the failure does
    // not hang on what a name server answers. A null host fails the same way.
    EXPECT_EQ(0, s.connect("a..invalid", 80));
    EXPECT_EQ(0, s.connect(nullptr, 80));
    EXPECT_EQ(-1, s.fd);
}

// With the accept queue full the server drops the SYN: connect must give up at its time-out.
TEST(tcp_socket, connect_gives_up_after_its_time_out)
{
    // A backlog of 0 still leaves the kernel some room in the queue, so several connections are
    // made below to use it up. Nobody accepts them.
    listener l(0);
    std::vector<int> fill;
    for (int i = 0; i < 4; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)l.port);
        // The socket is non-blocking, so this returns before the handshake is done. The result
        // does not matter; the attempt only has to take up room in the queue.
        connect(c, (struct sockaddr *)&a, sizeof a);
        fill.push_back(c);
    }
    usleep(50000);
    tcp_socket s;
    auto t0 = std::chrono::steady_clock::now();
    int rc = s.connect("127.0.0.1", l.port, 300);
    double took = seconds_since(t0);
    for (int c : fill)
        close(c);
    if (rc == 1)
        GTEST_SKIP() << "this kernel accepted past a full queue; no way to stall a loopback connect";
    EXPECT_EQ(-1, s.fd);
    // The time-out passed is 300 ms. The limit of 3 s leaves room for a slow machine but is far
    // below the kernel's own connect time-out.
    EXPECT_LT(took, 3.0);
}

TEST(tcp_socket, recv_all_fails_when_the_peer_closes_after_half)
{
    listener l;
    tcp_socket s;
    ASSERT_EQ(1, s.connect("127.0.0.1", l.port));
    int peer = l.accept_one();
    ASSERT_EQ(5, send(peer, "12345", 5, 0));
    close(peer);
    char b[10];
    // A length of 0 succeeds without touching the stream. The next call takes "12" and leaves
    // "345", too few for the 6 bytes asked for last.
    EXPECT_EQ(1, s.recv_all(b, 0));
    EXPECT_EQ(1, s.recv_all(b, 2));
    EXPECT_EQ(0, s.recv_all(b, 6));    // 3 more arrive, then end of stream
}

TEST(tcp_socket, send_all_to_a_reset_peer_returns_0_and_the_process_lives)
{
    listener l;
    tcp_socket s;
    ASSERT_EQ(1, s.connect("127.0.0.1", l.port));
    int peer = l.accept_one();
    // Linger switched on with a time of 0 makes close drop the connection with a reset instead of
    // the usual orderly end.
    struct linger lg = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);    // RST
    usleep(20000);
    std::vector<char> big(1 << 20, 'x');
    int rc = 1;
    // The loop allows for early sends that still succeed and stops at the first failure. Writing
    // to a reset connection can raise SIGPIPE, which ends a process by default, so getting past
    // the loop is part of the test.
    for (int i = 0; i < 5 && rc == 1; i++)
        rc = s.send_all(big.data(), (int)big.size());
    EXPECT_EQ(0, rc);
}

TEST(tcp_socket, descriptor_0_is_a_socket_like_any_other)
{
    listener l;
    // A failed ASSERT inside the lambda returns from the lambda only, so with_stdin_closed still
    // gets to restore stdin.
    with_stdin_closed([&] {
        tcp_socket s;
        ASSERT_EQ(1, s.connect("127.0.0.1", l.port));
        ASSERT_EQ(0, s.fd);
        s.closesocket();
        EXPECT_EQ(-1, s.fd);
        EXPECT_EQ(-1, fcntl(0, F_GETFD));    // really closed, not leaked
    });
}

TEST(gudp, silent_socket_times_out_and_a_datagram_is_read_cut_to_the_buffer)
{
    // open_gudp gets its port from the caller, so a probe socket finds a free one and lets go of
    // it first.
    int probe = bound_udp(0, false);
    int port = local_port(probe);
    close(probe);

    gudp_handle h;
    ASSERT_EQ(0, open_gudp(&h, "127.0.0.1", port));    // unicast: the join fails, the open does not
    ASSERT_GE(h.fd, 0);
    EXPECT_TRUE(cloexec(h.fd));
    int fd = h.fd;
    // Opening an open handle gives 1 and keeps the descriptor. Opening a second one would leak the
    // first.
    EXPECT_EQ(1, open_gudp(&h, "127.0.0.1", port));
    EXPECT_EQ(fd, h.fd);

    char buf[8];
    auto t0 = std::chrono::steady_clock::now();
    // The last argument is a wait in seconds, and 0 means that it passed in silence. The check on
    // 0.9 s leaves some tolerance for the timer.
    EXPECT_EQ(0, recv_gudp(&h, buf, sizeof buf, 1));
    EXPECT_GE(seconds_since(t0), 0.9);

    send_udp(port, "0123456789", 10);
    // A datagram is read in one piece: of the 10 bytes 8 fit the buffer, and the other 2 are
    // discarded, not kept for the next read.
    EXPECT_EQ(8, recv_gudp(&h, buf, sizeof buf, 1));
    EXPECT_EQ(0, memcmp(buf, "01234567", 8));

    EXPECT_EQ(0, close_gudp(&h));
    EXPECT_EQ(-1, h.fd);
    // A closed handle gives -1, which a reading loop can tell from the 0 of a silent second.
    EXPECT_EQ(-1, recv_gudp(&h, buf, sizeof buf, 1));
}

TEST(gudp, bind_failure_is_reported_and_leaves_the_handle_closed)
{
    int holder = bound_udp(0, false);    // no SO_REUSEADDR: a second bind is refused
    int port = local_port(holder);
    gudp_handle h;
    EXPECT_EQ(-1, open_gudp(&h, "127.0.0.1", port));
    EXPECT_EQ(-1, h.fd);
    char b[4];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, recv_gudp(&h, b, sizeof b, 1));
    // The handle never opened, so the error has to come at once and not after the one second wait.
    EXPECT_LT(seconds_since(t0), 0.5);
    close(holder);
}

TEST(gudp, descriptor_0_is_an_open_handle)
{
    with_stdin_closed([&] {
        gudp_handle h;
        ASSERT_EQ(0, open_gudp(&h, "0.0.0.0", 0));
        ASSERT_EQ(0, h.fd);
        // 0 is a valid descriptor and only -1 means closed. A test such as fd > 0 would take this
        // handle for closed and open another socket.
        EXPECT_EQ(1, open_gudp(&h, "0.0.0.0", 0));
        close_gudp(&h);
        EXPECT_EQ(-1, fcntl(0, F_GETFD));
    });
}

TEST(udp_socket, send_receive_and_silent_wait)
{
    udp_socket a, b;
    ASSERT_EQ(1, a.open("127.0.0.1", 0, false));
    ASSERT_EQ(1, b.open(nullptr, 0, true));
    EXPECT_TRUE(cloexec(a.fd));
    int bport = local_port(b.fd);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(b.wait_readable(1));
    EXPECT_GE(seconds_since(t0), 0.9);

    // send_to takes the address and the port in host byte order: INADDR_LOOPBACK is 0x7f000001 and
    // is passed without htonl. recv_from reports the sender in the same order.
    ASSERT_TRUE(a.send_to("hello", 5, INADDR_LOOPBACK, (uint16_t)bport));
    ASSERT_TRUE(b.wait_readable(1));
    char buf[16];
    // len carries the buffer size in and the datagram size out, here 16 and then 5, so it must be
    // set again before another receive.
    int len = sizeof buf;
    uint32_t from = 0;
    uint16_t from_port = 0;
    ASSERT_TRUE(b.recv_from(buf, len, from, from_port));
    EXPECT_EQ(5, len);
    EXPECT_EQ((uint32_t)INADDR_LOOPBACK, from);
    EXPECT_EQ(local_port(a.fd), from_port);
    EXPECT_EQ(0, b.set_broadcast());
}

TEST(udp_socket, bind_failure_closes_and_a_later_open_works)
{
    int holder = bound_udp(0, false);
    udp_socket s;
    EXPECT_EQ(0, s.open("127.0.0.1", local_port(holder), false));
    EXPECT_EQ(-1, s.fd);
    // A name that cannot be resolved fails like a refused bind, and neither keeps the next open
    // from working.
    EXPECT_EQ(0, s.open("a..invalid", 0, false));
    EXPECT_EQ(1, s.open("127.0.0.1", 0, false));
    close(holder);
}

// The join happens in a private network namespace whose multicast route is on lo, so neither the
// IGMP report nor the datagram can leave this machine.
TEST(udp_socket, multicast_join_receives_the_group)
{
    // unshare changes the network of the calling process for good, so it is done in a child and
    // the other tests keep theirs.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first form needs privileges. The second creates a user namespace as well, in which
        // an ordinary user may own the new network. Exit code 77 tells the parent to skip; 2 to 6
        // name the step that failed, since a failed expectation in the child would not reach the
        // parent's test result.
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            _exit(77);
        // A new network namespace starts with lo down and no routes, so both have to be set up
        // before a join or a send can work.
        if (system("ip link set lo up && ip link set lo multicast on && "
                   "ip route add 224.0.0.0/4 dev lo") != 0)
            _exit(77);
        udp_socket rx, tx;
        if (rx.open(nullptr, 1234, true) != 1 || rx.join_multicast("238.0.0.1", 1234, 1) != 0)
            _exit(2);
        // The members keep the group and port in network byte order, although join_multicast takes
        // the port in host order.
        if (rx.group != inet_addr("238.0.0.1") || rx.port != htons(1234))
            _exit(3);
        // inet_addr returns network order while send_to expects host order, hence the ntohl.
        if (tx.open(nullptr, 0, false) != 1 || !tx.send_to("mc", 2, ntohl(inet_addr("238.0.0.1")), 1234))
            _exit(4);
        if (!rx.wait_readable(1))
            _exit(5);
        char b[8];
        int len = sizeof b;
        uint32_t from;
        uint16_t port;
        _exit(rx.recv_from(b, len, from, port) && len == 2 ? 0 : 6);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit code, so this has to be known before the code is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private network namespace with a multicast route on lo here";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(udp_socket, no_group_is_nothing_to_join)
{
    udp_socket s;
    ASSERT_EQ(1, s.open(nullptr, 0, false));
    // A null group counts as success, so a caller can pass an optional group on without testing
    // it. group stays 0, which marks that nothing was joined.
    EXPECT_EQ(0, s.join_multicast(nullptr, 1234, 1));
    EXPECT_EQ(0u, s.group);
}
