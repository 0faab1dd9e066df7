// The TCP framework over loopback: event order, ids, chunking, close-after-send, slow peers
// dropped without slowing others, the connection cap, and nothing left behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "accept_service.h"
#include "test_util.h"

namespace {

using namespace std::chrono;
using test_util::connect_loopback;

// Runs real servers on loopback sockets and checks what their handler is told and what the peers
// receive. The recorder is that handler: service threads append events to it, and tests block in
// wait() until the events they need are there. The tcp_test fixture starts a service on a free
// port with its recorder attached, and plain sockets from connect_to() play the clients. A
// recorder has to outlive every service that calls it. Some tests count the descriptors and
// threads of the whole process under /proc/self, so nothing else may open or start any meanwhile.
struct event {
    char kind;   // 'a' accept, 'r' data, 'c' close
    uint32_t id;
    int port;
    std::string bytes;
    uint32_t peer;
};

class recorder : public tcp_handle {
public:
    void on_accept(uint32_t id, int port) override { add({'a', id, port, "", 0}); }
    void on_close(uint32_t id) override { add({'c', id, 0, "", 0}); }
    void on_recv(uint32_t id, vexa::shared_buffer d) override
    {
        add({'r', id, 0, std::string((const char *)d.data(), d.size()), (uint32_t)d.words[tcp_word_peer]});
    }
    // Waits until pred holds over the events, at most bound (a hang; the machine may be busy).
    template <class P> bool wait(P pred, milliseconds bound = seconds(60))
    {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, bound, [&] { return pred(events); });
    }
    // True when data (or a wake: no bytes) came for the id.
    static bool received(const std::vector<event> &ev, uint32_t id)
    {
        for (auto &e : ev)
            if (e.kind == 'r' && e.id == id)
                return true;
        return false;
    }
    static int count(const std::vector<event> &ev, char kind)
    {
        int n = 0;
        for (auto &e : ev)
            n += e.kind == kind;
        return n;
    }
    std::vector<event> copy()
    {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }

private:
    void add(const event &e)
    {
        {
            // The inner scope ends before notify_all(), so a woken waiter does not run straight
            // into a lock that is still held.
            std::lock_guard<std::mutex> g(lock);
            events.push_back(e);
        }
        cv.notify_all();
    }
    std::mutex lock;
    std::condition_variable cv;
    std::vector<event> events;
};

// Views the service through its tcp_service base, the same type a handler such as greeter below
// sends through.
tcp_service &svc(accept_service &s)
{
    return s;
}

// Reads until EOF, until at least want bytes came (0: no such end), or the time-out; the bytes
// read. *eof tells whether the peer ended the stream.
std::string read_all(int fd, int timeout_ms, bool *eof = nullptr, size_t want = 0)
{
    std::string r;
    if (eof)
        *eof = false;
    auto end = steady_clock::now() + milliseconds(timeout_ms);
    char buf[65536];
    while (steady_clock::now() < end && (want == 0 || r.size() < want)) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (eof)
                *eof = true;
            break;
        }
        r.append(buf, (size_t)n);
    }
    return r;
}

bool readable(int fd, int timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// What the peer sends until it ends the stream (a hang bound only); eof says whether it did.
std::string read_to_end(int fd, bool *eof)
{
    return read_all(fd, 60000, eof);
}

// The first n bytes the peer sends (fewer only after a hang bound or an early end).
std::string read_bytes(int fd, size_t n)
{
    return read_all(fd, 60000, nullptr, n);
}

// Entries starting with a dot are skipped. For /proc/self/fd the count includes the descriptor
// opendir() itself holds; it is in every count, so comparing two counts still works.
int count_entries(const char *dir)
{
    int n = 0;
    DIR *d = opendir(dir);
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A closing connection reports its end just before its descriptor count settles: give it a moment.
bool settles(int expected, const char *dir)
{
    for (int i = 0; i < 6000; i++) {
        if (count_entries(dir) == expected)
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// The recorder belongs to the fixture and the services are locals of the test bodies, so the
// services are destroyed first and cannot call a dead handler.
class tcp_test : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, read back with bound_port(1). The handler is set
    // before start(), so no accept can be missed. A failed ASSERT here leaves this helper only;
    // the test body goes on.
    void start(accept_service &s)
    {
        s.set_handle(&rec);
        ASSERT_TRUE(s.start(0, 0, false));
        port = s.bound_port(1);
        ASSERT_GT(port, 0);
    }
    // Id of the nth accepted connection, counted from 0 over all accepts the recorder has seen, so
    // accepted_id(1) is the second. Waits for it to arrive and returns 0 on time-out, which no
    // real connection has, as ids start at 100.
    uint32_t accepted_id(int nth = 0)
    {
        rec.wait([&](const std::vector<event> &ev) { return recorder::count(ev, 'a') > nth; });
        int seen = 0;
        for (auto &e : rec.copy())
            if (e.kind == 'a' && seen++ == nth)
                return e.id;
        return 0;
    }
    recorder rec;
    int port = 0;
};

TEST_F(tcp_test, accept_data_close_in_order_with_peer_address)
{
    accept_service s;
    start(s);
    int c = connect_loopback(port);
    ASSERT_GE(c, 0);
    ASSERT_EQ(3, send(c, "abc", 3, 0));
    close(c);
    ASSERT_TRUE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'c') == 1; }));
    std::vector<event> ev = rec.copy();
    ASSERT_EQ(3u, ev.size());
    EXPECT_EQ('a', ev[0].kind);
    EXPECT_EQ(port, ev[0].port);
    EXPECT_EQ('r', ev[1].kind);
    EXPECT_EQ("abc", ev[1].bytes);
    EXPECT_EQ(0x7f000001u, ev[1].peer);
    EXPECT_EQ('c', ev[2].kind);
    EXPECT_EQ(ev[0].id, ev[1].id);
    EXPECT_EQ(ev[0].id, ev[2].id);
    EXPECT_EQ(0u, ev[0].id % 2);
    EXPECT_GE(ev[0].id, 100u);
}

TEST_F(tcp_test, ids_are_even_and_shared_by_all_servers)
{
    uint32_t a = next_conn_id(), b = next_conn_id();
    EXPECT_EQ(0u, a % 2);
    EXPECT_EQ(a + 2, b);
    recorder rec2;   // outlives the services that call it
    accept_service s1, s2;
    start(s1);
    s2.set_handle(&rec2);
    ASSERT_TRUE(s2.start(0, 0, false));
    int c1 = connect_loopback(port);
    uint32_t id1 = accepted_id();
    int c2 = connect_loopback(s2.bound_port(1));
    rec2.wait([](const std::vector<event> &ev) { return !ev.empty(); });
    EXPECT_EQ(id1 + 2, rec2.copy()[0].id);
    EXPECT_EQ(b + 2, id1);
    close(c1);
    close(c2);
}

TEST_F(tcp_test, large_request_arrives_in_chunks_of_at_most_10240)
{
    accept_service s;
    start(s);
    int c = connect_loopback(port);
    std::string big(25000, 'x');
    ASSERT_EQ(25000, send(c, big.data(), big.size(), 0));
    size_t total = 0;
    rec.wait([&](const std::vector<event> &ev) {
        total = 0;
        for (auto &e : ev)
            total += e.bytes.size();
        return total == 25000;
    });
    EXPECT_EQ(25000u, total);
    int chunks = 0;
    for (auto &e : rec.copy()) {
        if (e.kind == 'r') {
            EXPECT_LE(e.bytes.size(), 10240u);
            chunks++;
        }
    }
    EXPECT_GE(chunks, 3);
    close(c);
}

TEST_F(tcp_test, parts_are_joined_and_unknown_ids_ignored)
{
    vexa::shared_buffer b = tcp_join_parts("0123456789", 10, "abcde", 5, nullptr, 0, nullptr, 0);
    EXPECT_EQ("0123456789abcde", std::string((const char *)b.data(), b.size()));
    accept_service s;
    start(s);
    int c = connect_loopback(port);
    uint32_t id = accepted_id();
    svc(s).send_parts(id + 1000, "lost", 4);
    svc(s).send_parts(id, "head ", 5, "body", 4, nullptr, 7);
    EXPECT_EQ("head body", read_bytes(c, 9));
    close(c);
}

TEST(tcp_accept, reply_queued_from_on_accept_is_sent)
{
    struct greeter : tcp_handle {
        tcp_service *svc = nullptr;
        void on_accept(uint32_t id, int) override { svc->send_parts(id, "hello", 5); }
        void on_close(uint32_t) override {}
        void on_recv(uint32_t, vexa::shared_buffer) override {}
    } g;
    accept_service s;
    g.svc = &s;
    s.set_handle(&g);
    ASSERT_TRUE(s.start(0, 0, false));
    for (int i = 0; i < 5; i++) {
        int c = connect_loopback(s.bound_port(1));
        EXPECT_EQ("hello", read_bytes(c, 5)) << i;
        close(c);
    }
}

TEST_F(tcp_test, close_after_send_ends_the_connection)
{
    accept_service s;
    start(s);
    int c = connect_loopback(port);
    uint32_t id = accepted_id();
    svc(s).send_parts_close(id, "bye", 3);
    svc(s).send_parts(id, "never", 5);
    bool eof = false;
    EXPECT_EQ("bye", read_to_end(c, &eof));   // nothing after the closing buffer
    EXPECT_TRUE(eof);
    EXPECT_TRUE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'c') == 1; }));
    close(c);
}

// A peer that reads nothing is dropped once its queue passes the cap, while the producer goes on
// unhindered and a peer that reads gets every byte. The time bound is set far beyond the test, so
// a producer that waited on the stalled socket would hang there (caught by the bound below)
// rather than be let go after a short lag. The producer keeps within 1 MiB of what the reading
// peer got, so a busy machine cannot make that one lag.
TEST_F(tcp_test, slow_peer_is_dropped_and_others_keep_up)
{
    buffer_tcp_limits limits;
    limits.max_lag_ms = 600000;
    limits.max_queued_bytes = 2u << 20;
    limits.first_deadline_ms = 0;
    accept_service s(256, limits);
    start(s);
    int slow = connect_loopback(port, 4096);
    uint32_t slow_id = accepted_id(0);
    int fast = connect_loopback(port);
    uint32_t fast_id = accepted_id(1);

    std::atomic<size_t> fast_got{0};
    std::atomic<bool> fast_ended{false};
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        // a hang bound: a minute without bytes
        while (readable(fast, 60000) && (n = recv(fast, buf, sizeof buf, 0)) > 0)
            fast_got += (size_t)n;
        fast_ended = true;
    });
    std::string piece(16384, 'v');
    size_t pushed = 0;
    for (int i = 0; i < 400; i++) {
        test_util::wait_until([&] { return pushed <= fast_got + (1u << 20); });
        auto t = steady_clock::now();
        svc(s).send_to_set({slow_id, fast_id}, piece.data(), (uint32_t)piece.size());
        EXPECT_LT(steady_clock::now() - t, seconds(10)) << "held up by the stalled peer at piece " << i;
        pushed += piece.size();
    }
    EXPECT_TRUE(rec.wait([&](const std::vector<event> &ev) {
        for (auto &e : ev)
            if (e.kind == 'c' && e.id == slow_id)
                return true;
        return false;
    }));
    // the reading peer has all of it (a hang bound only), then its end
    test_util::wait_until([&] { return fast_got >= pushed; });
    EXPECT_EQ(pushed, fast_got.load());
    s.close(fast_id);
    reader.join();
    EXPECT_TRUE(fast_ended);
    EXPECT_EQ(pushed, fast_got.load());
    close(slow);
    close(fast);
}

// A stalled peer goes on either bound alone: no progress inside one large buffer with nothing
// sent after it, or the queued bytes over the cap while the time bound is far away.
TEST_F(tcp_test, stalled_peer_is_dropped_by_each_bound_on_its_own)
{
    const struct {
        const char *what;
        int64_t max_lag_ms;
        uint64_t max_queued_bytes;
        size_t piece, pieces;
    } cases[] = {
        {"no progress in one buffer", 300, 64u << 20, 8u << 20, 1},
        {"queued-bytes cap", 60000, 1u << 20, 256u << 10, 32},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        buffer_tcp_limits limits;
        limits.max_lag_ms = c.max_lag_ms;
        limits.max_queued_bytes = c.max_queued_bytes;
        limits.first_deadline_ms = 0;
        accept_service s(256, limits);
        start(s);
        int peer = connect_loopback(port, 4096);    // reads nothing
        uint32_t id = accepted_id(n++);
        std::string piece(c.piece, 'v');
        for (size_t i = 0; i < c.pieces; i++)
            svc(s).send_to_set({id}, piece.data(), (uint32_t)piece.size());
        EXPECT_TRUE(rec.wait([&](const std::vector<event> &ev) {
            for (auto &e : ev)
                if (e.kind == 'c' && e.id == id)
                    return true;
            return false;
        }));
        close(peer);
        s.stop();
    }
}

// Pieces go straight to the socket while the peer keeps up and are queued when it does not;
// whichever way each one went, the peer reads them whole and in order.
TEST_F(tcp_test, bytes_keep_their_order_when_the_peer_lags_now_and_then)
{
    // lags of a busy machine are not what this is about: no peer is dropped here
    buffer_tcp_limits limits;
    limits.max_lag_ms = 600000;
    limits.first_deadline_ms = 0;
    accept_service s(256, limits);
    start(s);
    int fd = connect_loopback(port, 4096);
    uint32_t id = accepted_id();
    std::string expected;
    std::thread producer([&] {
        for (int i = 0; i < 400; i++) {
            // sizes from a few bytes to more than the socket takes at once
            std::string piece((size_t)(i % 7 == 0 ? 200000 : 1 + i * 37 % 3000), (char)('a' + i % 26));
            piece[0] = (char)i;
            expected += piece;
            svc(s).send_parts(id, piece.data(), (uint32_t)piece.size());
            if (i % 50 == 0)
                std::this_thread::sleep_for(milliseconds(20));
        }
        svc(s).send_parts_close(id, "end", 3);
    });
    std::string got;
    char buf[8192];
    auto end = steady_clock::now() + seconds(120);    // a hang bound: it stops at the end
    for (int round = 0; steady_clock::now() < end; round++) {
        if (round % 20 == 0)
            std::this_thread::sleep_for(milliseconds(30));   // falls behind for a moment
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    producer.join();
    EXPECT_EQ(expected.size() + 3, got.size());
    EXPECT_TRUE(got == expected + "end");
    close(fd);
}

TEST_F(tcp_test, connections_are_capped)
{
    accept_service s(2);
    start(s);
    int a = connect_loopback(port), b = connect_loopback(port), c = connect_loopback(port);
    accepted_id(1);
    // the third stays in the backlog: no accept comes for it within the bound
    EXPECT_FALSE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'a') > 2; }, milliseconds(300)));
    EXPECT_EQ(2, recorder::count(rec.copy(), 'a'));
    close(a);
    EXPECT_TRUE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'a') == 3; }));
    close(b);
    close(c);
}

TEST_F(tcp_test, threads_and_descriptors_return_after_churn)
{
    int fds0 = count_entries("/proc/self/fd"), tasks0 = test_util::thread_count_baseline();
    {
        accept_service s;
        start(s);
        for (int i = 0; i < 40; i++) {
            int c = connect_loopback(port);
            send(c, "x", 1, 0);
            close(c);
        }
        std::vector<int> many;
        for (int i = 0; i < 40; i++)
            many.push_back(connect_loopback(port));
        rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'a') == 80; });
        // Connections take no thread of their own: accept, poller and dispatcher serve them all.
        EXPECT_EQ(tasks0 + 3, count_entries("/proc/self/task"));
        for (int c : many)
            close(c);
        EXPECT_TRUE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'c') == 80; }));
        // The service's own threads and sockets stay while it runs; the connections' went.
        EXPECT_TRUE(settles(fds0 + 3, "/proc/self/fd"));   // listener, poller epoll and wake-up
        EXPECT_TRUE(settles(tasks0 + 3, "/proc/self/task"));
        EXPECT_EQ(0u, s.connection_count());
        int open_one = connect_loopback(port);
        accepted_id(80);
        s.stop();   // ends open connections too
        close(open_one);
    }
    EXPECT_EQ(fds0, count_entries("/proc/self/fd"));
    // stop joined every thread; a joined thread's task entry may outlive the join a moment
    EXPECT_TRUE(settles(tasks0, "/proc/self/task"));
}

// User and system time of all threads of the process, so a busy accept thread shows up even while
// the test thread sleeps.
double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(tcp_test, accept_backs_off_when_descriptors_run_out)
{
    accept_service s;
    start(s);
    // Created while descriptors are still available; once the fillers hold the rest, socket()
    // would fail.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    // A margin of 8 above the current count keeps the number of fillers small.
    low.rlim_cur = (rlim_t)count_entries("/proc/self/fd") + 8;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;   // take every descriptor left below the limit
    // dup() hands out the lowest free descriptor each time, so the loop runs until the limit is
    // reached. It relies on descriptor 0 being open, otherwise it would end at once.
    for (int fd; (fd = dup(0)) >= 0;)
        fillers.push_back(fd);
    double cpu0 = cpu_seconds();
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(c, (sockaddr *)&a, sizeof a));   // completes in the listen backlog
    std::this_thread::sleep_for(milliseconds(800));
    double spent = cpu_seconds() - cpu0;
    // Gives the descriptors back before the pending connection is expected to be accepted.
    for (int fd : fillers)
        close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    EXPECT_LT(spent, 0.2);   // a retry at once would burn the whole 0.8 s
    EXPECT_EQ(0, recorder::count(rec.copy(), 'a'));
    EXPECT_NE(0u, accepted_id());   // taken once descriptors are back
    close(c);
}

TEST(tcp_listen, two_ports_and_ipv6_dual_stack)
{
    recorder rec;
    accept_service s;
    s.set_handle(&rec);
    ASSERT_TRUE(s.start(0, 0, true));
    int c = connect_loopback(s.bound_port(1));   // an IPv4 client on the IPv6 socket
    ASSERT_GE(c, 0);
    send(c, "q", 1, 0);
    ASSERT_TRUE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'r') == 1; }));
    EXPECT_EQ(0x7f000001u, rec.copy()[1].peer);
    close(c);
    // A port that is taken makes start fail.
    accept_service other;
    EXPECT_FALSE(other.start(s.bound_port(1), 0, false));
}

} // namespace

TEST_F(tcp_test, a_connection_ends_at_its_deadline_unless_the_server_moves_it)
{
    buffer_tcp_limits l;
    l.first_deadline_ms = 200;
    accept_service s(256, l);
    start(s);
    auto t0 = steady_clock::now();
    int idle = connect_loopback(port);
    bool eof = false;
    EXPECT_EQ("", read_to_end(idle, &eof));
    EXPECT_TRUE(eof);    // the server closed it, not before its deadline
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 200);
    close(idle);

    // A deadline set by the server replaces the first one; 0 clears it.
    int kept = connect_loopback(port);
    uint32_t id = accepted_id(1);
    s.set_deadline(id, 0);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(1, send(kept, "x", 1, 0));
    EXPECT_TRUE(rec.wait([&](const std::vector<event> &ev) { return recorder::received(ev, id); }));
    s.set_deadline(id, 100);
    EXPECT_TRUE(rec.wait([&](const std::vector<event> &ev) { return recorder::count(ev, 'c') == 2; }));
    close(kept);
}

TEST_F(tcp_test, one_address_holds_at_most_its_share_of_the_table)
{
    accept_service s(256, buffer_tcp_limits(), 2, false);
    start(s);
    int a = connect_loopback(port), b = connect_loopback(port);
    accepted_id(1);
    int c = connect_loopback(port);
    bool eof = false;
    EXPECT_EQ("", read_to_end(c, &eof));   // refused: closed without a word
    EXPECT_TRUE(eof);
    EXPECT_EQ(2, recorder::count(rec.copy(), 'a'));
    close(c);
    close(a);
    ASSERT_TRUE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'c') == 1; }));
    int d = connect_loopback(port);
    EXPECT_TRUE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'a') == 3; }));
    close(b);
    close(d);
}

TEST(tcp_peer, keyed_on_the_whole_address_and_only_loopback_is_the_device)
{
    auto v6 = [](const char *text) {
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a.sin6_addr);
        return tcp_peer_addr_of((sockaddr *)&a);
    };
    auto v4 = [](const char *text) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sin_addr);
        return tcp_peer_addr_of((sockaddr *)&a);
    };
    struct loop_case {
        tcp_peer_addr addr;
        bool loopback;
        const char *why;
    } cases[] = {
        {v4("127.0.0.1"), true, "IPv4 loopback"},
        {v4("127.9.8.7"), true, "all of 127/8"},
        {v6("::ffff:127.0.0.1"), true, "IPv4-mapped loopback"},
        {v6("::1"), true, "IPv6 loopback"},
        {v6("fe80::7f00:1"), false, "a lan host whose low bits read 127.0.0.1"},
        {v6("::7f00:1"), false, "IPv4-compatible form is no loopback"},
        {v4("192.168.1.77"), false, "a lan host"},
        {v6("::2"), false, "not ::1"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.loopback, tcp_peer_is_loopback(c.addr)) << c.why;
    // An IPv4 peer keys alike over an IPv4 or a dual-stack socket; IPv6 peers that share their
    // low 32 bits are different peers.
    EXPECT_TRUE(v4("192.168.1.1") == v6("::ffff:192.168.1.1"));
    EXPECT_FALSE(v6("fe80::1:c0a8:101") == v6("fe80::2:c0a8:101"));
    EXPECT_FALSE(v6("fe80::c0a8:101") == v4("192.168.1.1"));
    tcp_peer_addr_hash h;
    EXPECT_NE(h(v6("fe80::1:c0a8:101")), h(v6("fe80::2:c0a8:101")));
}

TEST_F(tcp_test, a_full_table_makes_room_by_closing_the_connection_idle_longest)
{
    accept_service s(3);
    start(s);
    int busy = connect_loopback(port, 4096), first = connect_loopback(port), second = connect_loopback(port);
    uint32_t busy_id = accepted_id(0), first_id = accepted_id(1), second_id = accepted_id(2);
    s.set_idle(first_id, true);
    std::this_thread::sleep_for(milliseconds(20));
    s.set_idle(second_id, true);
    // idle too, but its answer is still going out to a peer that does not read: in progress
    s.set_idle(busy_id, true);
    std::this_thread::sleep_for(milliseconds(20));
    vexa::shared_buffer big;
    big.resize(8u << 20);
    s.send(busy_id, big);

    int newcomer = connect_loopback(port);
    EXPECT_EQ("", read_all(first, 3000));   // the one idle longest was closed for it
    EXPECT_TRUE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'a') == 4; }));
    s.set_idle(second_id, false);   // a request came in meanwhile: no longer idle
    int late = connect_loopback(port);
    // nobody may be closed now: the late one waits in the backlog
    EXPECT_FALSE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'a') > 4; }, milliseconds(500)));
    EXPECT_EQ(1, recorder::count(rec.copy(), 'c'));
    s.set_idle(second_id, true);
    EXPECT_TRUE(rec.wait([](const std::vector<event> &ev) { return recorder::count(ev, 'a') == 5; }));
    EXPECT_EQ("", read_all(second, 3000));
    for (int fd : {busy, first, second, newcomer, late})
        close(fd);
}

TEST_F(tcp_test, a_wake_comes_back_as_an_empty_receive_on_the_dispatcher)
{
    accept_service s;
    start(s);
    int c = connect_loopback(port);
    uint32_t id = accepted_id();
    auto t0 = steady_clock::now();
    s.post_wake(id, 150);
    s.post_wake(id + 1000, 10);   // no such connection: nothing comes
    ASSERT_TRUE(rec.wait([&](const std::vector<event> &ev) { return recorder::received(ev, id); }));
    // not before its time (less the millisecond the server's clock may have been rounded down)
    EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 149);
    int wakes = 0;
    for (auto &e : rec.copy())
        wakes += e.kind == 'r' && e.bytes.empty();
    EXPECT_EQ(1, wakes);
    close(c);
}
