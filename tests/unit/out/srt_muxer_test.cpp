// srt_muxer_test.cpp - the SRT output against real libsrt peers on loopback: caller URLs, message
// cutting and their time to live, listener clients that leave or fail, the client bound, pass
// phrases, refused options.
#include "config.h"
#include "srt_muxer.h"
#include "srt_peer.h"
#include "test_util.h"
#include "thread_registry.h"
#include "weblog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives each test default settings and a log of its own. A test changes the global settings first
// and opens its muxer afterwards, then checks return codes, what a real peer received, or the text
// in the log. TearDown points the log away while the temporary directory still exists, because
// members are destroyed after it.
struct srt_test : ::testing::Test {
    test_util::temp_dir dir{"srt_test"};
    std::string log_path;

    // The library is started once for the whole suite, before the first peer or muxer makes a
    // socket, and shut down after the last test.
    static void SetUpTestSuite() { srt_muxer_init(true); }
    static void TearDownTestSuite() { srt_muxer_init(false); }

    void SetUp() override
    {
        // Tests change the global settings without putting them back; this reset keeps one test's
        // key or latency from reaching the next.
        default_config();
        log_path = dir.path + "/log";
        weblog_set_path(log_path.c_str());
    }
    void TearDown() override { weblog_set_path("/dev/null"); }

    output_targets &targets() { return input_cfg[0].outputs[0].targets; }
    // Call it before open, which is where an enabled key is checked and can be refused.
    void set_key(bool enable, const std::string &key)
    {
        targets().srt_key_enable = enable ? 1 : 0;
        targets().srt_key = key;
    }
    std::string log() { return test_util::read_file(log_path); }
};

// Counts up from first and wraps after 255. Chunks that start at different values can be told from
// each other and from the warm-up data when they arrive.
std::vector<uint8_t> bytes(int n, uint8_t first = 0)
{
    std::vector<uint8_t> b(n);
    for (int i = 0; i < n; i++)
        b[i] = (uint8_t)(first + i);
    return b;
}

// Fails every send to the client at one peer port, as a client whose connection is gone would.
struct failing_muxer : srt_muxer {
    // No port equals -1, so sends go through normally until a test picks its victim.
    int bad_peer_port = -1;
    int send_message(SRTSOCKET s, const char *data, int len, int ttl_ms) override
    {
        sockaddr_in peer;
        int plen = sizeof peer;
        // The peer port comes in network byte order. If the peer cannot be looked up, the message
        // takes the normal path.
        if (srt_getpeername(s, (sockaddr *)&peer, &plen) == 0 && ntohs(peer.sin_port) == bad_peer_port)
            return SRT_ERROR;
        return srt_muxer::send_message(s, data, len, ttl_ms);
    }
};

// Records the time to live each message is sent with.
struct ttl_recording_muxer : srt_muxer {
    // None of the expected values is -2, so a write that reached no client at all fails the
    // comparison instead of passing by luck.
    std::atomic<int> last_ttl{-2};
    int send_message(SRTSOCKET s, const char *data, int len, int ttl_ms) override
    {
        last_ttl = ttl_ms;
        return srt_muxer::send_message(s, data, len, ttl_ms);
    }
};

// On loopback the client's own port is the very port the listener sees as its peer, which is how
// failing_muxer recognises one client among several.
int local_port_of(SRTSOCKET s)
{
    sockaddr_in a;
    int len = sizeof a;
    srt_getsockname(s, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

} // namespace

TEST(srt_url, caller_urls)
{
    // Host and port are both required and the scheme has to be srt. A user part before the @ is
    // skipped. The stream id is everything after "streamid=", including "&x=1", so it is not split
    // like an ordinary query; a query without it leaves the id empty.
    struct {
        const char *url;
        bool ok;
        const char *host, *port, *stream_id;
    } cases[] = {
        {"srt://10.0.0.5:9000?streamid=live/abc&x=1", true, "10.0.0.5", "9000", "live/abc&x=1"},
        {"srt://user@10.0.0.5:9000?streamid=live/abc&x=1", true, "10.0.0.5", "9000", "live/abc&x=1"},
        {"srt://10.0.0.5:9000", true, "10.0.0.5", "9000", ""},
        {"srt://host.lan:7001/path?latency=200", true, "host.lan", "7001", ""},
        {"srt://10.0.0.5", false, "", "", ""},
        {"srt://10.0.0.5:", false, "", "", ""},
        {"srt://:9000", false, "", "", ""},
        {"udp://10.0.0.5:9000", false, "", "", ""},
        {"", false, "", "", ""},
        {nullptr, false, "", "", ""},
    };
    for (const auto &c : cases) {
        srt_caller_target t;
        SCOPED_TRACE(c.url ? c.url : "(null)");
        EXPECT_EQ(c.ok, srt_parse_caller_url(c.url, t));
        if (c.ok) {
            EXPECT_EQ(c.host, t.host);
            EXPECT_EQ(c.port, t.port);
            EXPECT_EQ(c.stream_id, t.stream_id);
        }
    }
}

TEST(srt_url, key_lengths_the_library_takes)
{
    // Both limits are tested from each side: 9 fails and 10 passes, 79 passes and 80 fails.
    EXPECT_FALSE(srt_key_valid(""));
    EXPECT_FALSE(srt_key_valid(std::string(9, 'k')));
    EXPECT_TRUE(srt_key_valid(std::string(10, 'k')));
    EXPECT_TRUE(srt_key_valid(std::string(79, 'k')));
    EXPECT_FALSE(srt_key_valid(std::string(80, 'k')));
}

TEST_F(srt_test, listener_cuts_chunks_into_live_messages_and_serves_every_client)
{
    srt_muxer m;
    // A muxer that is not open answers -2, unlike an open listener without clients, which answers
    // 0 and drops the chunk.
    EXPECT_EQ(-2, m.write(bytes(188).data(), 188));
    ASSERT_EQ(0, m.open(srt_muxer::mode_listener, 0, nullptr, 0));
    ASSERT_GT(m.local_port(), 0);
    EXPECT_EQ(0, m.write(bytes(188).data(), 188));    // nobody yet

    srt_test_client a, b;
    ASSERT_TRUE(a.connect(m.local_port()));
    ASSERT_TRUE(b.connect(m.local_port()));
    // connect succeeds on the client's side before the accept thread has necessarily counted it,
    // so the count has to be waited for.
    ASSERT_TRUE(srt_wait_until([&] { return m.client_count() == 2; }));

    std::vector<uint8_t> warm = bytes(srt_warm_up_bytes);
    // The receives below expect the test chunk to be the very next message, so the connections
    // must be carrying data, with the warm-up drained, before it is written.
    ASSERT_TRUE(srt_warm_up([&] { m.write(warm.data(), (int)warm.size()); }, {a.sock, b.sock}));
    std::vector<uint8_t> chunk = bytes(1400, 7);
    EXPECT_EQ(0, m.write(chunk.data(), 0));            // an empty chunk sends nothing
    EXPECT_EQ(0, m.write(chunk.data(), (int)chunk.size()));
    for (srt_test_client *c : {&a, &b}) {
        std::vector<uint8_t> first = c->receive(), second = c->receive();
        // The 1400 bytes leave as 1316, which is seven TS packets of 188, and the remaining 84.
        // The cut goes by size, so the last message need not hold whole packets. Had the empty
        // chunk above sent anything, it would turn up here first.
        ASSERT_EQ(1316u, first.size());
        ASSERT_EQ(84u, second.size());
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(chunk, first);
    }
    m.close();
    EXPECT_EQ(0u, m.client_count());
    EXPECT_EQ(-2, m.write(chunk.data(), (int)chunk.size()));
}

TEST_F(srt_test, a_client_that_fails_or_leaves_is_dropped_alone)
{
    failing_muxer m;
    ASSERT_EQ(0, m.open(srt_muxer::mode_listener, 0, nullptr, 0));
    srt_test_client failing, gone, stays;
    for (srt_test_client *c : {&failing, &gone, &stays})
        ASSERT_TRUE(c->connect(m.local_port()));
    ASSERT_TRUE(srt_wait_until([&] { return m.client_count() == 3; }));
    std::vector<uint8_t> warm = bytes(srt_warm_up_bytes);
    ASSERT_TRUE(srt_warm_up([&] { m.write(warm.data(), (int)warm.size()); }, {failing.sock, gone.sock, stays.sock}));
    // Set after the warm-up, which needs all three clients to receive.
    m.bad_peer_port = local_port_of(failing.sock);

    std::vector<uint8_t> chunk = bytes(1316, 3);
    EXPECT_EQ(0, m.write(chunk.data(), (int)chunk.size())) << "one failed client is no listener failure";
    // No wait here: the client is dropped within the same write whose send failed.
    EXPECT_EQ(2u, m.client_count());
    EXPECT_EQ(chunk, gone.receive());
    EXPECT_EQ(chunk, stays.receive());

    gone.close();
    std::vector<uint8_t> next = bytes(1316, 4);
    // The library needs time to notice the closed peer, so the write is repeated until a send
    // fails. Several copies of next may then be waiting for the remaining client, but they are
    // identical and checking the first is enough.
    ASSERT_TRUE(srt_wait_until([&] {
        m.write(next.data(), (int)next.size());
        return m.client_count() == 1;
    })) << "a client that went away is pruned on a later write";
    EXPECT_EQ(next, stays.receive());
}

TEST_F(srt_test, a_message_lives_at_least_as_long_as_the_latency)
{
    // The expected time to live is the larger of udp_ttl and the latency: 64 and 150 give 150, 255
    // and 150 give 255, 64 and 40 give 64. The latency would mean little if messages expired
    // before it had passed.
    struct {
        unsigned udp_ttl;
        int latency, ttl;
    } rows[] = {{64, 150, 150}, {255, 150, 255}, {64, 40, 64}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.udp_ttl);
        adv_cfg.udp_ttl = r.udp_ttl;
        adv_cfg.srt_latency = r.latency;
        srt_test_server s;
        ASSERT_TRUE(s.listen());
        ttl_recording_muxer caller;
        // The server does not call accept in this test. libsrt completes the handshake while the
        // connection waits in the backlog, so the open succeeds anyway.
        ASSERT_EQ(0, caller.open(srt_muxer::mode_caller, 0, ("srt://127.0.0.1:" + std::to_string(s.port)).c_str(), 0));
        ASSERT_EQ(0, caller.write(bytes(188).data(), 188));
        EXPECT_EQ(r.ttl, caller.last_ttl.load()) << "caller";

        ttl_recording_muxer listener;
        ASSERT_EQ(0, listener.open(srt_muxer::mode_listener, 0, nullptr, 0));
        srt_test_client c;
        ASSERT_TRUE(c.connect(listener.local_port()));
        // Without a counted client the write would send nothing and last_ttl would stay at -2.
        ASSERT_TRUE(srt_wait_until([&] { return listener.client_count() == 1; }, 20000));
        ASSERT_EQ(0, listener.write(bytes(188).data(), 188));
        EXPECT_EQ(r.ttl, listener.last_ttl.load()) << "listener";
    }
}

TEST_F(srt_test, a_client_above_the_bound_is_refused_with_a_log_line)
{
    srt_muxer m;
    ASSERT_EQ(0, m.open(srt_muxer::mode_listener, 0, nullptr, 0));
    // One client more than the bound; the last one is the client to be refused.
    std::vector<srt_test_client> clients(srt_muxer::max_clients + 1);
    for (size_t i = 0; i < srt_muxer::max_clients; i++)
        ASSERT_TRUE(clients[i].connect(m.local_port(), "", 20000)) << i;
    ASSERT_TRUE(srt_wait_until([&] { return m.client_count() == srt_muxer::max_clients; }, 20000));
    srt_test_client &extra = clients.back();
    extra.connect(m.local_port(), "", 20000);    // the handshake may finish before the refusal
    ASSERT_TRUE(srt_wait_until([&] { return log().find("refused") != std::string::npos; }, 20000));
    EXPECT_NE(std::string::npos, log().find("SRT[0]: client 127.0.0.1:"));
    EXPECT_NE(std::string::npos, log().find("refused, 16 clients already"));
    EXPECT_EQ(srt_muxer::max_clients, m.client_count());
    // The library numbers its states so that broken, closing, closed and nonexistent all come
    // after connected; any of them will do.
    EXPECT_TRUE(srt_wait_until([&] { return srt_getsockstate(extra.sock) > SRTS_CONNECTED; }, 20000))
        << "the refused client's connection is closed";

    // A client that leaves makes room once a write has pruned it.
    clients[0].close();
    std::vector<uint8_t> chunk = bytes(188);
    // The count falls when a write finds the client gone, not when the client closes, so the loop
    // has to keep writing.
    ASSERT_TRUE(srt_wait_until([&] {
        m.write(chunk.data(), (int)chunk.size());
        return m.client_count() == srt_muxer::max_clients - 1;
    }, 20000));
    srt_test_client late;
    ASSERT_TRUE(late.connect(m.local_port(), "", 20000));
    EXPECT_TRUE(srt_wait_until([&] { return m.client_count() == srt_muxer::max_clients; }, 20000));
}

TEST_F(srt_test, pass_phrase_right_connects_wrong_or_none_is_refused)
{
    const std::string key = "right-pass-phrase";
    // The key has to be in place before the open, as the listener takes it over there.
    set_key(true, key);
    srt_muxer m;
    ASSERT_EQ(0, m.open(srt_muxer::mode_listener, 0, nullptr, 0));
    srt_test_client wrong, none, right;
    EXPECT_FALSE(wrong.connect(m.local_port(), "wrong-pass-phrase", 1500));
    EXPECT_FALSE(none.connect(m.local_port(), "", 1500));
    ASSERT_TRUE(right.connect(m.local_port(), key));
    // Exactly one client: neither refused connection was counted.
    ASSERT_TRUE(srt_wait_until([&] { return m.client_count() == 1; }));
    std::vector<uint8_t> warm = bytes(srt_warm_up_bytes);
    ASSERT_TRUE(srt_warm_up([&] { m.write(warm.data(), (int)warm.size()); }, {right.sock}));
    std::vector<uint8_t> chunk = bytes(1316, 9);
    ASSERT_EQ(0, m.write(chunk.data(), (int)chunk.size()));
    EXPECT_EQ(chunk, right.receive());
}

TEST_F(srt_test, key_stays_unused_until_enabled_and_a_refused_key_opens_nothing)
{
    // A phrase of 5 characters would be refused, yet the open succeeds, so the length is checked
    // just when the key is enabled.
    set_key(false, "short");
    {
        srt_muxer m;
        ASSERT_EQ(0, m.open(srt_muxer::mode_listener, 0, nullptr, 0));
        srt_test_client plain;
        EXPECT_TRUE(plain.connect(m.local_port())) << "no encryption unless srt_key_enable";
    }
    for (const std::string &key : {std::string("short"), std::string(80, 'k')}) {
        set_key(true, key);
        srt_muxer m;
        EXPECT_EQ(-1, m.open(srt_muxer::mode_listener, 0, nullptr, 0));
        EXPECT_FALSE(m.is_open());
        EXPECT_EQ(-2, m.write(bytes(188).data(), 188));
        srt_test_server s;
        // A server is listening, so the failed caller open comes from the key and not from an
        // empty port.
        ASSERT_TRUE(s.listen());
        EXPECT_EQ(-1, m.open(srt_muxer::mode_caller, 0, ("srt://127.0.0.1:" + std::to_string(s.port)).c_str(), 0));
    }
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("SRT[0]: pass phrase refused (5 characters, needs 10 to 79)"));
    EXPECT_NE(std::string::npos, text.find("SRT[0]: pass phrase refused (80 characters"));
    // The search covers the whole log, so a message that used the word "short" for its own
    // purposes would fail this check too.
    EXPECT_EQ(std::string::npos, text.find("short")) << "the key itself is never logged";
}

TEST_F(srt_test, caller_sends_stream_id_and_reports_its_state)
{
    srt_test_server s;
    ASSERT_TRUE(s.listen());
    srt_muxer m;
    EXPECT_EQ(-1, m.state());
    EXPECT_EQ(-2, m.write(bytes(188).data(), 188));
    std::string url = "srt://someone@127.0.0.1:" + std::to_string(s.port) + "?streamid=live/abc&x=1";
    ASSERT_EQ(0, m.open(srt_muxer::mode_caller, 0, url.c_str(), 0));
    EXPECT_EQ(0, m.state());
    // Accepted after the open has returned; the stream id and the received data are read from the
    // accepted peer socket.
    ASSERT_TRUE(s.accept());
    EXPECT_EQ("live/abc&x=1", s.stream_id());
    std::vector<uint8_t> warm = bytes(srt_warm_up_bytes);
    ASSERT_TRUE(srt_warm_up([&] { m.write(warm.data(), (int)warm.size()); }, {s.peer}));
    // Twice 1316, so two full messages. Joining them in order of arrival also checks that the
    // order was kept.
    std::vector<uint8_t> chunk = bytes(2632, 1);
    ASSERT_EQ(0, m.write(chunk.data(), (int)chunk.size()));
    std::vector<uint8_t> got = s.receive(), second = s.receive();
    got.insert(got.end(), second.begin(), second.end());
    EXPECT_EQ(chunk, got);
    m.close();
    EXPECT_EQ(-1, m.state());
}

// The caller's enabled key: with the server's phrase it connects and what it sends arrives.
TEST_F(srt_test, caller_with_the_servers_key_connects_and_sends)
{
    srt_test_server s;
    ASSERT_TRUE(s.listen("the-servers-phrase"));
    set_key(true, "the-servers-phrase");
    srt_muxer m;
    ASSERT_EQ(0, m.open(srt_muxer::mode_caller, 0, ("srt://127.0.0.1:" + std::to_string(s.port)).c_str(), 0));
    EXPECT_EQ(0, m.state());
    ASSERT_TRUE(s.accept(60000));
    std::vector<uint8_t> warm = bytes(srt_warm_up_bytes);
    ASSERT_TRUE(srt_warm_up([&] { m.write(warm.data(), (int)warm.size()); }, {s.peer}));
    std::vector<uint8_t> chunk = bytes(1316, 5);
    ASSERT_EQ(0, m.write(chunk.data(), (int)chunk.size()));
    EXPECT_EQ(chunk, s.receive(60000));
}

TEST_F(srt_test, caller_with_the_wrong_key_or_nobody_there_fails_and_an_interrupt_ends_the_wait)
{
    srt_test_server s;
    ASSERT_TRUE(s.listen("the-servers-phrase"));
    // At 14 characters this phrase passes the length check, so the open fails in the handshake
    // with the server, which holds another one.
    set_key(true, "another-phrase");
    srt_muxer m;
    std::string url = "srt://127.0.0.1:" + std::to_string(s.port);
    EXPECT_EQ(-1, m.open(srt_muxer::mode_caller, 0, url.c_str(), 0));
    EXPECT_EQ(-1, m.state());
    EXPECT_FALSE(m.is_open());

    // Nobody at the port: the connect waits out its time (a minute here) unless interrupted.
    set_key(false, "");
    int port = s.port;
    s.close();
    // The timeout is static and applies to every muxer in the process, which is why it is set back
    // at the end.
    srt_muxer::set_connect_timeout_ms(60000);
    // The pause lets the open reach its wait. An interrupt that came earlier would still count,
    // because it stays set until it is cleared.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m.interrupt();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, m.open(srt_muxer::mode_caller, 0, ("srt://127.0.0.1:" + std::to_string(port)).c_str(), 0));
    auto waited = std::chrono::steady_clock::now() - t0;
    stopper.join();
    // Far below the minute the connect would otherwise take, yet wide enough for a slow machine.
    EXPECT_LT(waited, std::chrono::seconds(20));
    // Still interrupted: a later open gives up at once, until the owner starts again.
    EXPECT_EQ(-1, m.open(srt_muxer::mode_caller, 0, ("srt://127.0.0.1:" + std::to_string(port)).c_str(), 0));
    m.interrupt(false);
    srt_muxer::set_connect_timeout_ms(0);
}

TEST_F(srt_test, a_refused_option_fails_the_open_with_its_name)
{
    srt_test_server s;
    ASSERT_TRUE(s.listen());
    srt_muxer m;
    // libsrt takes stream ids of at most 512 bytes.
    std::string url = "srt://127.0.0.1:" + std::to_string(s.port) + "?streamid=" + std::string(600, 'x');
    EXPECT_EQ(-1, m.open(srt_muxer::mode_caller, 0, url.c_str(), 0));
    EXPECT_FALSE(m.is_open());
    EXPECT_NE(std::string::npos, log().find("SRT[0]: option SRTO_STREAMID refused"));

    // A hop count has one byte, so 300 cannot fit. The same muxer is used again after its failed
    // open, this time as a listener.
    adv_cfg.udp_ttl = 300;    // not an IP hop count
    EXPECT_EQ(-1, m.open(srt_muxer::mode_listener, 0, nullptr, 0));
    EXPECT_NE(std::string::npos, log().find("SRT[0]: option SRTO_IPTTL refused"));
}

TEST_F(srt_test, the_accept_thread_is_named_and_ends_with_close)
{
    srt_muxer m;
    ASSERT_EQ(0, m.open(srt_muxer::mode_listener, 3, nullptr, 0));
    // The new thread may not have registered its name yet when open returns.
    ASSERT_TRUE(srt_wait_until([] { return thread_registry_xml().find("srt_accept") != std::string::npos; }));
    m.close();
    // Checked without waiting: close has to return after the thread has ended, not merely ask it
    // to stop.
    EXPECT_EQ(std::string::npos, thread_registry_xml().find("srt_accept"));
    m.close();    // twice is harmless
}
