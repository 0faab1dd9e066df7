// srt_output_test.cpp - the hub's SRT outputs on their workers: a busy listener port costs the
// producer nothing and is retried, one client leaving leaves the other served, the publisher
// reconnects to a restarted server sending only what came after the connect, stops at once while
// connecting, and the hub's two rows start and stop cleanly.
#include "config.h"
#include "muxer_manager.h"
#include "out_fixture.h"
#include "srt_output.h"
#include "srt_peer.h"
#include "test_util.h"
#include "thread_registry.h"
#include "weblog.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Ignores the settings, so these rows count as enabled whatever the targets hold.
bool always_on(const output_targets &) { return true; }
// The numbers bound the queues. The tests feed 2000 chunks against the listener's 1000 and 400
// against the publisher's 300 to go past them.
const hub_row listen_row = {"srt_listen", always_on, nullptr, 1000, srt_listen_output_create, nullptr};
const hub_row publish_row = {"srt", always_on, nullptr, 300, srt_publish_output_create, nullptr};

// Most tests here build an output directly and hand it its own output_config, without the hub.
// start leaves the opening to a worker thread, so a test waits for port, clients, status or a log
// line before it relies on the connection. The SRT library is brought up once for the suite.
struct srt_output_test : ::testing::Test {
    test_util::temp_dir dir{"srt_output"};
    static void SetUpTestSuite() { srt_muxer_init(true); }
    static void TearDownTestSuite() { srt_muxer_init(false); }
    void SetUp() override
    {
        default_config();
        weblog_set_path((dir.path + "/log").c_str());
    }
    void TearDown() override { weblog_set_path("/dev/null"); }

    static muxer_param enabled()
    {
        muxer_param p;
        p.enable = 1;
        p.id = 0;
        return p;
    }
    // With port 0 the system picks a free one, which out.port() reports once the worker has opened
    // the listener; until then it is 0.
    static void start_listen(srt_listen_output &out, int port)
    {
        output_config o;
        o.targets.srt_port = port;
        out.start(enabled(), o);
    }
    static void start_publish(srt_publish_output &out, const std::string &url)
    {
        output_config o;
        o.targets.srt_publish_uri = url;
        out.start(enabled(), o);
    }
};

// Exactly one SRT message long, so a chunk arrives whole or not at all, and its first byte tells
// which one it was.
std::vector<uint8_t> chunk_of(uint8_t tag)
{
    return std::vector<uint8_t>(1316, tag);
}

// Feeds tagged chunks until the receiver has one with tag, or ms pass.
bool feed_until_received(const std::function<void(const std::vector<uint8_t> &)> &feed,
                         const std::function<std::vector<uint8_t>()> &receive, uint8_t tag, int ms)
{
    // Feeds again in each round because a chunk sent before the connection carries data may be
    // lost. Everything waiting is then drained, and messages with an older tag are thrown away, so
    // a caller needs a tag it has not used before.
    return srt_wait_until([&] {
        feed(chunk_of(tag));
        for (std::vector<uint8_t> got = receive(); !got.empty(); got = receive())
            if (got.size() == 1316 && got[0] == tag)
                return true;
        return false;
    }, ms);
}

// A UDP socket on every address of a free port, as another program holding the SRT port.
int hold_udp_port(int &port)
{
    // SRT runs over UDP, so a plain datagram socket is enough to keep the port busy. Bound to all
    // addresses, it collides with a listener on any of them.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t n = sizeof a;
    // The order matters: the port is chosen by the bind and can be read back after it.
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &n) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return fd;
}

} // namespace

TEST_F(srt_output_test, busy_port_costs_the_producer_nothing_and_is_retried_by_the_worker)
{
    int port = 0;
    int blocker = hold_udp_port(port);
    ASSERT_GE(blocker, 0);
    srt_listen_output out(listen_row);
    start_listen(out, port);
    const std::string log_path = dir.path + "/log";
    // The log line proves that the worker has tried and failed, so what follows is measured with
    // the port really busy.
    ASSERT_TRUE(srt_wait_until([&] {
        return test_util::read_file(log_path).find("SRT[0]: listener on port " + std::to_string(port) + " not open") !=
               std::string::npos;
    }));
    std::vector<uint8_t> chunk = chunk_of(1);
    auto t0 = clock_type::now();
    // Twice the queue's bound, so ts has to return promptly even when the worker cannot send
    // anything.
    for (int i = 0; i < 2000; i++)
        out.ts(0, chunk.data(), (int)chunk.size());
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(1)) << "no open on the producer's thread";
    EXPECT_EQ(0, out.port());

    close(blocker);
    // The test calls nothing that opens the port; the worker's own retry has to find it free.
    ASSERT_TRUE(srt_wait_until([&] { return out.port() == port; })) << "reopened by the worker";
    srt_test_client c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_TRUE(srt_wait_until([&] { return out.clients() == 1; }));
    // Tag 7 sets these chunks apart from the 2000 fed earlier with tag 1.
    EXPECT_TRUE(feed_until_received([&](const std::vector<uint8_t> &b) { out.ts(0, b.data(), (int)b.size()); },
                                    [&] { return c.receive(20); }, 7, 60000));
    out.stop();
    EXPECT_EQ(0, out.port());
}

TEST_F(srt_output_test, one_client_leaving_leaves_the_other_served)
{
    srt_listen_output out(listen_row);
    start_listen(out, 0);
    ASSERT_TRUE(srt_wait_until([&] { return out.port() > 0; }));
    srt_test_client a, b;
    ASSERT_TRUE(a.connect(out.port()));
    ASSERT_TRUE(b.connect(out.port()));
    ASSERT_TRUE(srt_wait_until([&] { return out.clients() == 2; }));
    auto feed = [&](const std::vector<uint8_t> &x) { out.ts(0, x.data(), (int)x.size()); };
    ASSERT_TRUE(feed_until_received(feed, [&] { return a.receive(20); }, 1, 60000));
    a.close();
    // A client that left is noticed when a send to it fails, so the loop has to keep feeding.
    ASSERT_TRUE(srt_wait_until([&] {
        feed(chunk_of(2));
        return out.clients() == 1;
    }));
    EXPECT_NE(0, out.port()) << "the listener stays open for the others";
    EXPECT_TRUE(feed_until_received(feed, [&] { return b.receive(20); }, 3, 60000));
}

TEST_F(srt_output_test, publisher_connects_by_itself_and_reconnects_to_a_restarted_server)
{
    srt_test_server server;
    ASSERT_TRUE(server.listen());
    const int port = server.port;
    srt_publish_output out(publish_row);
    EXPECT_EQ(-1, out.status());
    auto feed = [&](const std::vector<uint8_t> &x) { out.ts(0, x.data(), (int)x.size()); };
    for (int i = 0; i < 400; i++)
        feed(chunk_of(9));    // old by the time the caller connects: never sent
    start_publish(out, "srt://127.0.0.1:" + std::to_string(port) + "?streamid=cam1");
    // The publisher connects on its own while the test keeps feeding and accepts in slices of 20
    // ms. The peer is checked first so that a connection already accepted is not waited for again.
    ASSERT_TRUE(srt_wait_until([&] {
        feed(chunk_of(0));
        return server.peer != SRT_INVALID_SOCK || server.accept(20);
    }));
    EXPECT_EQ("cam1", server.stream_id());
    std::vector<std::vector<uint8_t>> got;
    // Wraps the receive to keep a copy of each message, since feed_until_received throws away
    // those with another tag and the check below needs them all.
    ASSERT_TRUE(feed_until_received(feed, [&] {
        std::vector<uint8_t> b = server.receive(20);
        if (!b.empty())
            got.push_back(b);
        return b;
    }, 1, 60000));
    for (const auto &b : got)
        ASSERT_NE(9, b[0]) << "a chunk queued before the connect went out";
    EXPECT_EQ(0, out.status());

    server.close();
    // The status turns to -1 when a send fails, so without feeding the loss would go unnoticed.
    ASSERT_TRUE(srt_wait_until([&] {
        feed(chunk_of(0));
        return out.status() == -1;
    })) << "a failed send reports the caller down";
    // The same port again, because the publisher keeps the address it was started with.
    ASSERT_TRUE(server.listen("", port));
    ASSERT_TRUE(srt_wait_until([&] {
        feed(chunk_of(0));
        return server.peer != SRT_INVALID_SOCK || server.accept(20);
    })) << "reconnected";
    EXPECT_TRUE(feed_until_received(feed, [&] { return server.receive(20); }, 2, 60000));
    EXPECT_TRUE(srt_wait_until([&] { return out.status() == 0; }));
}

TEST_F(srt_output_test, publisher_stops_at_once_while_its_connect_waits)
{
    int port = 0;
    int quiet = bind_loopback(SOCK_DGRAM, port);    // takes the datagrams, never answers
    ASSERT_GE(quiet, 0);
    srt_publish_output out(publish_row);
    // Set before the start, so that the worker's first connect already uses it.
    srt_muxer::set_connect_timeout_ms(60000);    // a stop that waited for it would show
    start_publish(out, "srt://127.0.0.1:" + std::to_string(port));
    std::vector<uint8_t> chunk = chunk_of(1);
    for (int i = 0; i < 400; i++)
        out.ts(0, chunk.data(), (int)chunk.size());
    // Of the 400 chunks 300 remain. The exact number also shows that the worker takes nothing from
    // the queue while it connects.
    EXPECT_EQ(publish_row.queue_bound, out.queued()) << "bounded while the worker connects";
    // Let the worker reach its connect: the first datagram arrives at the quiet port.
    pollfd p = {quiet, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 60000));
    auto t0 = clock_type::now();
    out.stop();
    // A stop that sat out the connect would need about a minute, so 20 seconds tells the two apart
    // even on a slow machine.
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(-1, out.status());
    srt_muxer::set_connect_timeout_ms(0);
    close(quiet);
}

// A connect that runs out of time fails that open alone: the publisher tries again a second
// later, and a listener's client is served all the while.
TEST_F(srt_output_test, a_timed_out_connect_is_tried_again_and_the_listener_serves_on)
{
    srt_muxer::set_connect_timeout_ms(300);
    int port = 0;
    int quiet = bind_loopback(SOCK_DGRAM, port);    // takes the datagrams, never answers
    ASSERT_GE(quiet, 0);
    srt_listen_output listen(listen_row);
    start_listen(listen, 0);
    ASSERT_TRUE(srt_wait_until([&] { return listen.port() > 0; }));
    srt_test_client client;
    ASSERT_TRUE(client.connect(listen.port()));
    ASSERT_TRUE(srt_wait_until([&] { return listen.clients() == 1; }));

    // Capturing starts after the listener is up and before the publisher exists, so the first
    // connect attempt cannot be missed.
    test_util::stdout_capture printed;
    srt_publish_output publish(publish_row);
    start_publish(publish, "srt://127.0.0.1:" + std::to_string(port));
    // Counts the failed connects in the printed text. Those reported as interrupted are left out,
    // as they come from a stop and not from the timeout; 20 is the length of "connect:
    // interrupted".
    auto timed_out = [&] {
        std::string text = printed.text();
        int n = 0;
        for (size_t at = text.find("connect: "); at != std::string::npos; at = text.find("connect: ", at + 1))
            n += text.compare(at, 20, "connect: interrupted") != 0;
        return n;
    };
    uint8_t tag = 0;
    auto feed_both = [&] {
        // The tags stay between 10 and 209, also when the counter wraps: 199 gives 209, 200 gives
        // 10, 255 gives 65. They never meet the tags 5 and 6 that the test looks for.
        std::vector<uint8_t> c = chunk_of(++tag % 200 + 10);
        publish.ts(0, c.data(), (int)c.size());
        listen.ts(0, c.data(), (int)c.size());
    };
    auto t0 = clock_type::now();
    ASSERT_TRUE(srt_wait_until([&] {
        feed_both();
        return timed_out() >= 1;
    }));
    auto first = clock_type::now();
    // the listener's client got what was fed meanwhile
    EXPECT_TRUE(feed_until_received([&](const std::vector<uint8_t> &b) { listen.ts(0, b.data(), (int)b.size()); },
                                    [&] { return client.receive(20); }, 5, 60000));
    ASSERT_TRUE(srt_wait_until([&] {
        feed_both();
        return timed_out() >= 2;
    }));
    // each attempt waited its 300 ms; between them the 1 s pause
    EXPECT_GE(first - t0, std::chrono::milliseconds(250));
    // Pause and second timeout add up to about 1300 ms; the margin covers the moment between the
    // first failure and its discovery here.
    EXPECT_GE(clock_type::now() - first, std::chrono::milliseconds(1000));
    EXPECT_EQ(-1, publish.status());
    EXPECT_LE(publish.queued(), (size_t)publish_row.queue_bound);
    EXPECT_TRUE(feed_until_received([&](const std::vector<uint8_t> &b) { listen.ts(0, b.data(), (int)b.size()); },
                                    [&] { return client.receive(20); }, 6, 60000));
    // The publisher's failures ran alongside, and the listener has still not lost its client.
    EXPECT_EQ(1, listen.clients());
    publish.stop();
    listen.stop();
    srt_muxer::set_connect_timeout_ms(0);
    close(quiet);
}

TEST_F(srt_output_test, a_refused_pass_phrase_starts_neither_output)
{
    output_config o;
    o.targets.srt_key_enable = 1;
    // Nine characters, one below the shortest phrase accepted.
    o.targets.srt_key = "123456789";
    srt_listen_output listen(listen_row);
    srt_publish_output publish(publish_row);
    listen.start(enabled(), o);
    o.targets.srt_publish_uri = "srt://127.0.0.1:9";
    publish.start(enabled(), o);
    std::vector<uint8_t> chunk = chunk_of(1);
    publish.ts(0, chunk.data(), (int)chunk.size());
    // This wait is expected to run out: for 300 ms the listener must not open a port.
    EXPECT_FALSE(srt_wait_until([&] { return listen.port() != 0; }, 300));
    EXPECT_EQ(1u, publish.queued()) << "nothing takes from the queue";
    std::string log = test_util::read_file(dir.path + "/log");
    EXPECT_NE(std::string::npos, log.find("SRT[0]: pass phrase refused (9 characters, needs 10 to 79)"));
}

TEST_F(srt_output_test, the_hub_feeds_both_rows_and_its_stop_leaves_no_srt_thread)
{
    srt_test_server server;
    ASSERT_TRUE(server.listen());
    // The hub reads the global settings, so the targets are filled in there before it starts.
    output_targets &t = input_cfg[0].outputs[0].targets;
    t.srt_enable = 1;
    t.srt_port = 0;
    t.srt_publish_enable = 1;
    t.srt_publish_uri = "srt://127.0.0.1:" + std::to_string(server.port);
    muxer_manager &hub = muxer_manager::instance();
    // The hub keeps its output objects over a stop and a new start, so this pointer serves both
    // rounds.
    auto *listen = static_cast<srt_listen_output *>(hub.output("srt_listen"));
    ASSERT_NE(nullptr, listen);
    auto feed = [&](const std::vector<uint8_t> &x) { muxer_manager_pushts(0, x.data(), (int)x.size()); };
    // The second round shows that a stopped hub can be started again and serves new connections.
    for (int round = 0; round < 2; round++) {
        muxer_manager_start();
        ASSERT_TRUE(srt_wait_until([&] { return listen->port() > 0; }));
        srt_test_client client;
        ASSERT_TRUE(client.connect(listen->port()));
        ASSERT_TRUE(srt_wait_until([&] { return listen->clients() == 1; }));
        EXPECT_TRUE(feed_until_received(feed, [&] { return client.receive(20); }, 1, 60000));
        ASSERT_TRUE(srt_wait_until([&] {
            feed(chunk_of(0));
            return server.peer != SRT_INVALID_SOCK || server.accept(20);
        }));
        EXPECT_TRUE(feed_until_received(feed, [&] { return server.receive(20); }, 2, 60000));
        EXPECT_EQ(0, muxer_manager_srt_status(0));
        muxer_manager_stop();
        // After the stop the publisher reports itself down, though the server is still there.
        EXPECT_EQ(-1, muxer_manager_srt_status(0));
        std::string threads = thread_registry_xml();
        // The worker names are the row's name followed by the channel number. They are looked up
        // right after the stop, which therefore has to wait for its threads to end.
        for (const char *name : {"srt_listen0", "srt0", "srt_accept"})
            EXPECT_EQ(std::string::npos, threads.find(name)) << name;
        server.close();
        ASSERT_TRUE(server.listen());
        // The server came back on a newly chosen port, so the address must follow before the next
        // start reads it.
        t.srt_publish_uri = "srt://127.0.0.1:" + std::to_string(server.port);
    }
    // The SRT targets were enabled in settings shared by the whole process; a later test that
    // starts the hub would otherwise inherit them.
    default_config();
}
