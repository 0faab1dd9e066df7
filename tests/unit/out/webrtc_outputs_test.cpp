// The WebRTC outputs over a fake library: the HTTP viewers' limit, late answers, the key-frame
// gate, a full queue that still takes a disconnect, client ids; the WebSocket and WHIP outputs'
// URL defaults and sends before they are connected; the WHIP retries' log lines; UUIDs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "media_route.h"
#include "test_util.h"
#include "weblog.h"
#include "muxer_manager.h"
#include "webrtc_p2p_http_muxer.h"
#include "webrtc_p2p_ws_muxer.h"
#include "whip_muxer.h"

namespace {

// State the fake library's functions share with the tests. A test sets the knobs (offer_delay_ms,
// hold_sends, ready), drives a muxer, then reads what the f_ functions counted or stored here. The
// counters are atomic because tests poll them while library calls may be running on other threads;
// the vector, the URL and the token flag need the lock instead.
struct fake_state {
    std::mutex lock;
    std::atomic<int> offers{0};
    std::atomic<int> p2p_creates{0}, p2p_destroys{0};
    std::atomic<int> offer_delay_ms{0};
    std::atomic<int> next_client{0};
    std::atomic<int> ready{0};
    std::atomic<int> videos{0};
    std::atomic<int> audios{0};
    std::atomic<bool> hold_sends{false};
    std::vector<int> disconnected;    // protected by lock
    std::string url;                  // protected by lock
    bool token_null = false;          // protected by lock
    webrtc_event_fn fn = nullptr;
    // The callback context from the last f_p2p_create. Tests hand it back to webrtc_p2p_http_event
    // to play the library's events, so a muxer must have been opened first.
    void *user = nullptr;
} fake;

int f_init(int) { return 0; }
void f_cleanup() {}
void f_set_log(int, webrtc_log_fn) {}
const char *f_version() { return "fake"; }
const char *f_error(int) { return "fake error"; }
void f_free(char *t) { free(t); }
// The handle 7 given out here is the one the tests pass as the first argument of
// webrtc_p2p_http_event.
int f_p2p_create(const webrtc_p2p_config *c, int *h)
{
    fake.fn = c->media.on_event;
    fake.user = c->media.user;
    fake.p2p_creates++;
    *h = 7;
    return 0;
}
// The call is counted before the sleep and the client number is taken after it, so a slow offer
// gets its number only once its answer is ready. The answer comes from strdup because f_free hands
// it to free().
int f_offer(int, const char *, const char *, char **answer, int *client)
{
    fake.offers++;
    std::this_thread::sleep_for(std::chrono::milliseconds(fake.offer_delay_ms.load()));
    *answer = strdup("v=0\r\nanswer\r\n");
    *client = ++fake.next_client;
    return 0;
}
int f_ready(int, int) { return fake.ready.load(); }
int f_video(int, const uint8_t *, int, int64_t)
{
    // While hold_sends is set the calling thread stays in this loop, which lets a test fill the
    // queue behind it. The frame counts only once it is released.
    while (fake.hold_sends)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fake.videos++;
    return 0;
}
int f_audio(int, const uint8_t *, int, int64_t)
{
    fake.audios++;
    return 0;
}
int f_disconnect(int, int c)
{
    std::lock_guard<std::mutex> g(fake.lock);
    fake.disconnected.push_back(c);
    return 0;
}
int f_destroy(int)
{
    fake.p2p_destroys++;
    return 0;
}
int f_sig_create(const webrtc_signaling_config *c, int *h)
{
    std::lock_guard<std::mutex> g(fake.lock);
    fake.url = c->url;
    // Stored as a flag so that a test can tell a null token from one that was passed on.
    fake.token_null = c->token == nullptr;
    *h = 8;
    return 0;
}
int f_handle(int) { return 0; }
int f_count(int) { return 1; }
// A non-zero value makes f_whip_create return it before it touches the URL, the token flag or the
// handle.
std::atomic<int> whip_create_result{0};
int f_whip_create(const webrtc_whip_config *c, int *h)
{
    if (int r = whip_create_result.load())
        return r;
    std::lock_guard<std::mutex> g(fake.lock);
    fake.url = c->url;
    fake.token_null = c->token == nullptr;
    *h = 9;
    return 0;
}

// Filled by position, so the order must follow the fields of webrtc_api. f_video and f_audio each
// stand in three slots, so the videos and audios counters add up the sends of every kind of
// output.
const webrtc_api fake_api = {f_init,        f_cleanup,   f_set_log,    f_version,   f_error,     f_free,
                             f_p2p_create,  f_offer,     f_ready,      f_video,     f_audio,     f_disconnect,
                             f_destroy,     f_sig_create, f_handle,    f_handle,    f_video,     f_audio,
                             f_count,       f_handle,    f_whip_create, f_handle,   f_handle,    f_video,
                             f_audio,       f_handle};

class webrtc_outputs : public ::testing::Test {
protected:
    // next_client, p2p_creates and p2p_destroys are not reset and run on from test to test, so
    // tests compare them with a value read earlier instead of a fixed number.
    void SetUp() override
    {
        webrtc_lib_set_for_test(&fake_api);
        fake.offers = 0;
        fake.offer_delay_ms = 0;
        fake.ready = 0;
        fake.videos = 0;
        fake.audios = 0;
        fake.hold_sends = false;
        std::lock_guard<std::mutex> g(fake.lock);
        fake.disconnected.clear();
    }
    void TearDown() override
    {
        // Released first, or a thread still looping in f_video would never come back. The cleanup
        // then runs while the fake table is still installed.
        fake.hold_sends = false;
        webrtc_runtime_cleanup();
        webrtc_lib_set_for_test(nullptr);
    }
    // Only the client limit varies. The 4 is the codec number that push_video must be given as
    // well: the media test gets -1 for 36.
    int open(webrtc_p2p_http_muxer &m, int max)
    {
        return m.open(0, 4, 1280, 720, 25, 2000, 8, 48000, 2, 128, max);
    }
    static void connected(const std::string &id)
    {
        // Event 1 names the viewer by the id that offer returned and leaves the client number at
        // 0. The disconnect events in the tests do the reverse: number set, id null.
        webrtc_p2p_event e{1, 0, id.c_str(), 0, nullptr};
        webrtc_p2p_http_event(7, &e, fake.user);
    }
    // The limit only catches a hang: the machine may be busy.
    static bool wait_until(const std::function<bool()> &f, int ms = 60000)
    {
        for (int i = 0; i < ms; i++) {
            if (f())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One last look, so a change during the final sleep still counts. The condition may take
        // fake.lock itself, so the caller must not hold it.
        return f();
    }
};

TEST_F(webrtc_outputs, full_house_refuses_without_asking_the_library_and_ids_are_random)
{
    webrtc_p2p_http_muxer m;
    ASSERT_EQ(0, open(m, 16));
    EXPECT_EQ(&m, webrtc_p2p_http_get(0));
    std::set<std::string> ids;
    for (int i = 0; i < 16; i++) {
        std::string answer, id;
        ASSERT_EQ(0, m.offer("v=0 offer", answer, id));
        EXPECT_EQ("v=0\r\nanswer\r\n", answer);
        // 24 hex digits carry 96 bits; the set below then shows that none of the 16 ids repeats.
        EXPECT_EQ(24u, id.size());
        EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef"));
        ids.insert(id);
    }
    EXPECT_EQ(16u, ids.size());
    std::string answer, id;
    // The 17th offer gets -2 and offers stays at 16, so the limit is checked before the library is
    // called.
    EXPECT_EQ(-2, m.offer("v=0 offer", answer, id));
    EXPECT_EQ(16, fake.offers.load());
    // The house is still full here, yet the result is -1 and not -2: an empty offer or one of
    // 65537 bytes is turned down before the limit is looked at.
    EXPECT_EQ(-1, m.offer("", answer, id));
    EXPECT_EQ(-1, m.offer(std::string(65537, 'x'), answer, id));
    m.close();
    EXPECT_EQ(nullptr, webrtc_p2p_http_get(0));
}

TEST_F(webrtc_outputs, a_late_answer_times_out_and_its_client_is_disconnected)
{
    webrtc_p2p_http_muxer m;
    ASSERT_EQ(0, open(m, 2));
    std::string answer, id, first;
    ASSERT_EQ(0, m.offer("v=0 offer", answer, first));    // a viewer already watching
    connected(first);
    // f_offer numbers clients in the order their answers are ready, so the late one will be
    // watching + 1.
    int watching = fake.next_client.load();
    // The offer gives up with -3 after about 200 ms while f_offer sleeps on until 600 ms. Only
    // then does a client number exist that can be disconnected, hence the wait below.
    m.set_offer_wait_ms(200);
    fake.offer_delay_ms = 600;
    EXPECT_EQ(-3, m.offer("v=0 offer", answer, id));
    EXPECT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> g(fake.lock);
        return fake.disconnected.size() == 1;
    }));
    {
        std::lock_guard<std::mutex> g(fake.lock);
        EXPECT_EQ(std::vector<int>{watching + 1}, fake.disconnected);    // the late one, not the watching one
    }
    // The one that expired takes nothing from the others: the watching viewer is still served,
    // and its place is free again.
    EXPECT_EQ(1, m.mapped_clients());
    EXPECT_EQ(1, m.client_count());
    const uint8_t key[] = {0, 0, 0, 1, 0x65, 1};
    EXPECT_EQ(0, m.push_video(4, key, sizeof key, 1, 40));
    EXPECT_TRUE(wait_until([] { return fake.videos.load() == 1; }));
    fake.offer_delay_ms = 0;
    // With a limit of 2, the watching viewer and this one fill the house. This offer could not
    // succeed if the expired one still held its place.
    ASSERT_EQ(0, m.offer("v=0 offer", answer, id));
    EXPECT_EQ(2, m.mapped_clients());
    std::string third;
    EXPECT_EQ(-2, m.offer("v=0 offer", answer, third));    // full again
    // The newest client number belongs to the viewer just admitted, so the one watching from the
    // start remains.
    webrtc_p2p_event gone{2, fake.next_client.load(), nullptr, 0, nullptr};
    webrtc_p2p_http_event(7, &gone, fake.user);
    EXPECT_EQ(1, m.mapped_clients());

    // The page's way: the answer comes later, once, and the dispatcher never waits: the call
    // returns before the library has answered (a 2.5 s answer against a 1.5 s wait here).
    m.set_offer_wait_ms(1500);
    fake.offer_delay_ms = 2500;
    // status starts at 1, which is neither of the results expected later (-3 and 0), so an unset
    // value cannot pass for an answer.
    std::atomic<int> calls{0}, status{1};
    auto t0 = std::chrono::steady_clock::now();
    // The callback holds references to calls and status, so the test must not end before it has
    // run. It sets status before it raises calls, so whoever sees the new count also sees the
    // matching status.
    EXPECT_EQ(0, m.offer_async("v=0 offer", [&](int s, const std::string &, const std::string &) {
        status = s;
        calls++;
    }));
    EXPECT_EQ(0, calls.load());
    // 1000 ms lies below both the 1500 ms wait and the 2500 ms answer, so a call that blocked for
    // either would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_TRUE(wait_until([&] { return calls.load() == 1; }));
    EXPECT_EQ(-3, status.load());
    fake.offer_delay_ms = 0;
    // Waits until the late client has been given up too. The list then holds the two expired
    // clients; the viewer removed by event 2 is not in it, since the library itself reported that
    // one gone.
    EXPECT_TRUE(wait_until([&] {
        if (m.mapped_clients() != 1)
            return false;
        std::lock_guard<std::mutex> g(fake.lock);
        return fake.disconnected.size() == 2;
    }));
    EXPECT_EQ(0, m.offer_async("v=0 offer", [&](int s, const std::string &, const std::string &) {
        status = s;
        calls++;
    }));
    EXPECT_TRUE(wait_until([&] { return calls.load() == 2; }));
    EXPECT_EQ(0, status.load());
    // A second callback that must not come cannot be waited for, so it gets 300 ms in which to
    // show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(2, calls.load());
}

TEST_F(webrtc_outputs, media_waits_for_a_client_and_starts_at_a_key_frame)
{
    webrtc_p2p_http_muxer m;
    ASSERT_EQ(0, open(m, 4));
    // The same bytes serve as key frame, ordinary frame and parameter sets: the muxer goes by the
    // fourth argument of push_video (1, 0 or 2), not by the payload.
    const uint8_t f[] = {0, 0, 0, 1, 0x41, 1};
    // With no viewer connected, media is dropped but still returns 0. The totals further down show
    // that neither of these two reached the library.
    EXPECT_EQ(0, m.push_video(4, f, sizeof f, 1, 40));
    EXPECT_EQ(0, m.push_audio(f, sizeof f, 40));
    EXPECT_EQ(-1, m.push_video(36, f, sizeof f, 1, 40));   // not the configured codec
    std::string answer, id;
    ASSERT_EQ(0, m.offer("v=0 offer", answer, id));
    // An accepted offer only maps the viewer; it counts as a client once event 1 arrives.
    EXPECT_FALSE(m.has_clients());
    connected(id);
    EXPECT_EQ(1, m.client_count());
    connected(id);                                          // counted once
    EXPECT_EQ(1, m.client_count());
    EXPECT_EQ(0, m.push_video(4, f, sizeof f, 0, 80));     // dropped until a key frame
    EXPECT_EQ(0, m.push_video(4, f, sizeof f, 2, 80));     // parameter sets alone never go
    EXPECT_EQ(0, m.push_video(4, f, sizeof f, 1, 120));
    EXPECT_EQ(0, m.push_video(4, f, sizeof f, 0, 160));
    EXPECT_EQ(0, m.push_audio(f, sizeof f, 160));
    // Of all the pushes, the key frame at 120 and the frame at 160 make two videos, and the audio
    // at 160 makes one. Everything at 40 came before the viewer, and both frames at 80 were held
    // back by the gate.
    EXPECT_TRUE(wait_until([] { return fake.videos.load() == 2 && fake.audios.load() == 1; }));
    // A key frame request closes the gate again.
    webrtc_p2p_event k{6, 0, nullptr, 0, nullptr};
    webrtc_p2p_http_event(7, &k, fake.user);
    EXPECT_EQ(0, m.push_video(4, f, sizeof f, 0, 200));
    // The frame at 200 must not arrive, so the test leaves it time to do so before it checks that
    // the count is still 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(2, fake.videos.load());
    // Disconnected by the library: gone from the map and the count.
    webrtc_p2p_event d{2, fake.next_client.load(), nullptr, 0, nullptr};
    // Event 2 finds the viewer by its client number; the one offer of this test took the newest.
    webrtc_p2p_http_event(7, &d, fake.user);
    EXPECT_EQ(0, m.client_count());
    EXPECT_EQ(0, m.mapped_clients());
}

TEST_F(webrtc_outputs, a_queue_full_of_media_still_takes_a_disconnect)
{
    webrtc_p2p_http_muxer m;
    ASSERT_EQ(0, open(m, 4));
    std::string answer, id;
    ASSERT_EQ(0, m.offer("v=0 offer", answer, id));
    connected(id);
    const uint8_t f[] = {0, 0, 0, 1, 0x65, 1};
    // Set before the first push, so whichever thread sends that frame gets stuck in f_video and
    // the queue is no longer drained.
    fake.hold_sends = true;
    ASSERT_EQ(0, m.push_video(4, f, sizeof f, 1, 0));
    ASSERT_TRUE(wait_until([] { return true; }, 20));
    int refused = 0;
    for (int i = 0; i < 80; i++)
        refused += m.push_video(4, f, sizeof f, 0, i) != 0;
    // While sending is blocked at most queue_bound frames find room, so at least the rest of the
    // 80 are refused. More may be, if the first frame still takes up a place.
    EXPECT_GE(refused, 80 - webrtc_p2p_http_muxer::queue_bound);
    EXPECT_EQ(0, m.disconnect(id));
    // An unknown id of 64 characters is accepted, because only the length is judged here: 65
    // characters or none give -1.
    EXPECT_EQ(0, m.disconnect(std::string(64, 'a')));
    EXPECT_EQ(-1, m.disconnect(std::string(65, 'a')));
    EXPECT_EQ(-1, m.disconnect(""));
    fake.hold_sends = false;
    EXPECT_TRUE(wait_until([&] { return m.client_count() == 0; }));
    // Two disconnects were accepted but just one names a real viewer, so the library is called
    // once.
    EXPECT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> g(fake.lock);
        return fake.disconnected.size() == 1;
    }));
}

TEST_F(webrtc_outputs, scheme_defaults_and_sends_before_the_connection)
{
    struct c {
        const char *given;
        const char *ws;
        const char *whip;
    } cases[] = {
        {"sig.example/ws", "wss://sig.example/ws", "https://sig.example/ws"},
        {"ws://10.0.0.2:8443/x", "ws://10.0.0.2:8443/x", "ws://10.0.0.2:8443/x"},
        {"http://10.0.0.2/whip", "http://10.0.0.2/whip", "http://10.0.0.2/whip"},
    };
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    for (const c &k : cases) {
        webrtc_p2p_ws_muxer ws;
        ASSERT_EQ(0, ws.open(0, k.given, uuid, "", 4, 1280, 720, 25, 2000, 8, 48000, 2, 128, 4)) << k.given;
        {
            std::lock_guard<std::mutex> g(fake.lock);
            EXPECT_EQ(k.ws, fake.url);
            // An empty token reaches the library as a null pointer, while the WHIP output's
            // "secret" below arrives as a real string.
            EXPECT_TRUE(fake.token_null);
        }
        ws.close();
        whip_muxer w;
        ASSERT_EQ(0, w.open(0, k.given, "secret", 4, 1280, 720, 25, 2000, 8, 48000, 2, 128)) << k.given;
        {
            std::lock_guard<std::mutex> g(fake.lock);
            EXPECT_EQ(k.whip, fake.url);
            EXPECT_FALSE(fake.token_null);
        }
        w.close();
    }
    webrtc_p2p_ws_muxer ws;
    EXPECT_EQ(-1, ws.open(0, "wss://x", "not-a-uuid", "", 4, 0, 0, 0, 0, 8, 48000, 2, 128, 4));
    EXPECT_EQ(-1, ws.open(0, "", uuid, "", 4, 0, 0, 0, 0, 8, 48000, 2, 128, 4));

    // Before "registered" nothing goes out, even with viewers counted.
    ASSERT_EQ(0, ws.open(0, "wss://x", uuid, "t", 4, 0, 0, 0, 0, 8, 48000, 2, 128, 4));
    const uint8_t f[] = {0, 0, 0, 1, 0x65, 1};
    webrtc_signaling_event joined{5, 0, nullptr, 0, nullptr};
    // Event 5 reports a viewer who joined; the count of 1 after the poll matches what f_count
    // returns.
    webrtc_p2p_ws_event(8, &joined, &ws);
    ws.poll_viewers();
    EXPECT_EQ(1, ws.viewer_count());
    fake.videos = 0;
    // A frame held back before registration still returns 0, so the counter has to show that
    // nothing was sent.
    EXPECT_EQ(0, ws.send_video(4, f, sizeof f, 1, 0));
    EXPECT_EQ(0, fake.videos.load());
    webrtc_signaling_event reg{2, 0, nullptr, 0, nullptr};
    // Event 2 is the registration. From here frames may go out, beginning with a key frame: the
    // one at 40 is dropped, the one at 80 is the single video counted.
    webrtc_p2p_ws_event(8, &reg, &ws);
    EXPECT_EQ(0, ws.send_video(4, f, sizeof f, 0, 40));     // after a viewer joins: a key frame first
    EXPECT_EQ(0, ws.send_video(4, f, sizeof f, 1, 80));
    EXPECT_EQ(1, fake.videos.load());
    webrtc_signaling_event down{1, 0, nullptr, 0, nullptr};
    webrtc_p2p_ws_event(8, &down, &ws);
    EXPECT_EQ(0, ws.viewer_count());                        // at once, not at the next poll
    ws.poll_viewers();
    // f_count would still answer 1, so staying at 0 shows that a poll does not bring viewers back
    // once the connection is down.
    EXPECT_EQ(0, ws.viewer_count());

    whip_muxer w;
    ASSERT_EQ(0, w.open(0, "https://x/whip", "", 4, 0, 0, 0, 0, 8, 48000, 2, 128));
    // Unlike the WebSocket output, an unconnected WHIP output refuses media with -1. Parameter
    // sets alone (2) still return 0.
    EXPECT_EQ(-1, w.send_video(4, f, sizeof f, 1, 0));
    EXPECT_EQ(-1, w.send_audio(f, sizeof f, 0));
    EXPECT_EQ(0, w.send_video(4, f, sizeof f, 2, 0));
    webrtc_whip_event up{3, 0, nullptr};
    // Event 3 marks the publisher as connected. whip_connected then returns 0 for the output until
    // close() turns it back to -1.
    whip_event(9, &up, &w);
    EXPECT_EQ(0, whip_connected(0));
    EXPECT_EQ(0, w.send_video(4, f, sizeof f, 0, 0));       // skipped until a key frame
    EXPECT_EQ(0, w.send_video(4, f, sizeof f, 1, 0));
    EXPECT_EQ(0, w.send_audio(f, sizeof f, 0));
    w.close();
    EXPECT_EQ(-1, whip_connected(0));
}

// Counts matches by searching on from one character past the last hit, so overlapping ones count
// too: "aa" is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The hub's worker opens a publisher that cannot work every 3 s, for days: each outcome is
// written once while it stays the same, again when it changes or after a connection.
TEST_F(webrtc_outputs, whip_retries_log_each_outcome_once_until_it_changes)
{
    test_util::temp_dir dir{"whip_log"};
    const std::string log = dir.path + "/log";
    weblog_set_path(log.c_str());
    whip_muxer w;
    // Six attempts with four different bad URLs make a single log line, because the outcome is the
    // same each time.
    for (const char *bad : {"", "", "http://", "https://:8080/whip", "", "http://a b/whip"})
        EXPECT_EQ(-1, w.open(0, bad, "", 4, 0, 0, 0, 0, 8, 48000, 2, 128)) << bad;
    whip_create_result = -8;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(-1, w.open(0, "http://10.0.0.2/whip", "", 4, 0, 0, 0, 0, 8, 48000, 2, 128));
    whip_create_result = 0;
    // A server that never answers: opened and closed again and again.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, w.open(0, "http://10.0.0.2/whip", "", 4, 0, 0, 0, 0, 8, 48000, 2, 128));
        w.close();
    }
    // Once it connected, the next try is news again.
    ASSERT_EQ(0, w.open(0, "http://10.0.0.2/whip", "", 4, 0, 0, 0, 0, 8, 48000, 2, 128));
    webrtc_whip_event up{3, 0, nullptr};
    // The connection is what resets the memory of logged outcomes: without it the next open would
    // repeat a known result and stay silent.
    whip_event(9, &up, &w);
    w.close();
    ASSERT_EQ(0, w.open(0, "http://10.0.0.2/whip", "", 4, 0, 0, 0, 0, 8, 48000, 2, 128));
    w.close();
    std::string text = test_util::read_file(log);
    EXPECT_EQ(1u, count_of(text, "WHIP[0]: invalid URL")) << text;
    EXPECT_EQ(1u, count_of(text, "WHIP[0]: create failed: -8")) << text;
    // Five opens succeed. The first is logged, the next three repeat it, and the one after the
    // connection is logged again.
    EXPECT_EQ(2u, count_of(text, "WHIP[0]: connecting to http://10.0.0.2/whip")) << text;
    // Five closes leave three lines: one for the three in the loop, one for the session that had
    // connected and one for the last try.
    EXPECT_EQ(3u, count_of(text, "WHIP[0]: closed")) << text;

    // Without the library, one line of each kind however often the outputs try.
    webrtc_runtime_cleanup();
    // The fake is taken away only after the cleanup has used it. The path then names a file that
    // does not exist, so each open runs into a failed load.
    webrtc_lib_set_for_test(nullptr);
    webrtc_lib_set_path(dir.path + "/no-libwebrtc.so");
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(-1, w.open(0, "http://10.0.0.2/whip", "", 4, 0, 0, 0, 0, 8, 48000, 2, 128));
    // The path outlives this test, so it is set back for whatever runs next in the process.
    webrtc_lib_set_path("./lib/libwebrtc.so");
    text = test_util::read_file(log);
    EXPECT_EQ(1u, count_of(text, "WebRTC: cannot load")) << text;
    EXPECT_EQ(1u, count_of(text, "WebRTC: global init failed: -1 (library not loaded)")) << text;
    // The log setting is process-wide too and must stop pointing into the temporary directory.
    weblog_set_path("/dev/null");
}

// The hub's rows: a WebRTC-only reconfigure reopens the viewers, Opus and video reach them through
// the routing glue, and a WebSocket output without a UUID gets one, written to the settings file.
TEST_F(webrtc_outputs, hub_rows_reconfigure_route_opus_and_store_a_fresh_uuid)
{
    char dir[] = "/tmp/webrtc_hub_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    config_paths paths = config_get_paths();
    config_paths mine = paths;
    mine.box = std::string(dir) + "/box.ini";
    mine.factory = std::string(dir) + "/factory.ini";
    // Changed before anything is written: the generated UUID is saved to the settings file, which
    // must be the one in the temporary directory. The old paths are put back at the end.
    config_set_paths(mine);
    default_config();
    // Sound is on with these two settings; turning video_only back on later is enough to stop the
    // Opus frames.
    adv_cfg.video_only = 0;
    window_cfg[0].audio_enable = 1;
    output_config &o = input_cfg[0].outputs[0];
    o.venc_codec = 4;
    o.targets = output_targets();
    o.targets.webrtc_p2p_http_enable = 1;
    o.targets.webrtc_p2p_http_max_clients = 2;
    o.targets.webrtc_p2p_ws_enable = 1;
    o.targets.webrtc_p2p_ws_url = "sig.example/ws";
    o.targets.webrtc_p2p_ws_uuid = "";

    // Until the manager has been started there is nothing to reconfigure, and the call returns -1.
    EXPECT_EQ(-1, muxer_manager_reconfigure(0, 1));
    muxer_manager_start();
    ASSERT_NE(nullptr, webrtc_p2p_http_get(0));
    std::string answer, id;
    ASSERT_EQ(0, webrtc_p2p_http_get(0)->offer("v=0 offer", answer, id));    // a viewer before
    // Both counters carry over from earlier tests, so only their growth says anything.
    int creates = fake.p2p_creates.load(), destroys = fake.p2p_destroys.load();
    // A WebRTC-only change: the viewers go down and up again under the new settings.
    o.targets.webrtc_p2p_http_max_clients = 3;
    EXPECT_EQ(0, muxer_manager_reconfigure(0, 0));
    // One more create and one more destroy mean exactly one restart. The WebSocket output does not
    // show up here, since it is opened through f_sig_create.
    EXPECT_EQ(creates + 1, fake.p2p_creates.load());
    EXPECT_EQ(destroys + 1, fake.p2p_destroys.load());
    // Looked up again after the restart instead of relying on a pointer from before it.
    webrtc_p2p_http_muxer *http = webrtc_p2p_http_get(0);
    ASSERT_NE(nullptr, http);
    EXPECT_TRUE(http->is_open());
    EXPECT_EQ(0, http->mapped_clients());    // the viewer from before went with the old session
    std::vector<std::string> ids;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(0, http->offer("v=0 offer", answer, id)) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(-2, http->offer("v=0 offer", answer, id));    // the new limit, not the old one of 2
    // offer writes to id on each call, so the first viewer's id is taken from the saved list.
    id = ids[0];
    ASSERT_NE(nullptr, webrtc_p2p_ws_get(0));
    std::string uuid = config_snapshot(o.targets.webrtc_p2p_ws_uuid);
    EXPECT_TRUE(webrtc_uuid_valid(uuid)) << uuid;
    // The whole file is read as text and searched for the key with the value now in memory, so
    // both must hold the same UUID.
    std::ifstream f(mine.box);
    std::stringstream saved;
    saved << f.rdbuf();
    EXPECT_NE(std::string::npos, saved.str().find("webrtc_p2p_ws_uuid=" + uuid));

    // Just one of the three mapped viewers connects, and each frame routed below is counted once.
    connected(id);
    const uint8_t key[] = {0, 0, 0, 1, 0x65, 1};
    const uint8_t opus[] = {0xfc, 1, 2};
    route_video_frame(0, 4, key, sizeof key, 1, 40);
    route_opus_frame(0, opus, sizeof opus, 40);
    // The WebSocket output was never registered in this test, so it adds nothing to these counts.
    EXPECT_TRUE(wait_until([] { return fake.videos.load() == 1 && fake.audios.load() == 1; }));
    // Sound off: Opus no longer goes out.
    adv_cfg.video_only = 1;
    route_opus_frame(0, opus, sizeof opus, 60);
    route_video_frame(0, 4, key, sizeof key, 1, 80);    // goes out behind where the sound would
    EXPECT_TRUE(wait_until([] { return fake.videos.load() == 2; }));
    // Opus was routed before the second video, so by the time that video is counted a queued Opus
    // frame would have been counted as well.
    EXPECT_EQ(1, fake.audios.load());
    adv_cfg.video_only = 0;

    // Stopping also unregisters both outputs, so their lookups return null afterwards.
    muxer_manager_stop();
    EXPECT_EQ(nullptr, webrtc_p2p_http_get(0));
    EXPECT_EQ(nullptr, webrtc_p2p_ws_get(0));
    config_set_paths(paths);
    default_config();
    // rmdir only removes an empty directory, so the settings file has to go first.
    unlink(mine.box.c_str());
    rmdir(dir);
}

TEST_F(webrtc_outputs, uuids)
{
    EXPECT_TRUE(webrtc_uuid_valid("0f8fad5b-d9cb-469f-a165-70867728950e"));
    // Each bad value breaks one rule: 35 characters instead of 36, an x at index 8 where a hyphen
    // belongs, and a final g that is no hex digit.
    EXPECT_FALSE(webrtc_uuid_valid("0f8fad5b-d9cb-469f-a165-70867728950"));
    EXPECT_FALSE(webrtc_uuid_valid("0f8fad5bxd9cb-469f-a165-70867728950e"));
    EXPECT_FALSE(webrtc_uuid_valid("0f8fad5b-d9cb-469f-a165-70867728950g"));
    std::string u = webrtc_make_uuid(0);
    EXPECT_TRUE(webrtc_uuid_valid(u)) << u;
    // Index 14 is where the third group starts, after 8 digits, a hyphen, 4 digits and another
    // hyphen. With the argument 0 that group reads 0000, and the validity check accepts it.
    EXPECT_EQ("0000", u.substr(14, 4));
    // The same argument must still give a new value each time, so the other groups have to vary.
    EXPECT_NE(u, webrtc_make_uuid(0));
}

} // namespace
