// muxer_manager_test.cpp - the hub with real muxers: push queue bounds while the target is away,
// a push stuck in the network that costs the other outputs nothing, the multicast output in its
// modes, a clamped ts_once, and stop/start cycles that leave no thread or descriptor behind.
#include "config.h"
#include "muxer_manager.h"
#include "out_fixture.h"
#include "test_util.h"
#include "thread_registry.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int count_entries(const char *dir)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

int count_registered(const std::string &name)
{
    std::string xml = thread_registry_xml();
    int n = 0;
    for (size_t at = xml.find(name); at != std::string::npos; at = xml.find(name, at + 1))
        n++;
    return n;
}

// Loopback UDP receiver standing in for the multicast group's listeners.
struct udp_receiver {
    int fd = -1;
    int port = 0;
    udp_receiver()
    {
        fd = bind_loopback(SOCK_DGRAM, port);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~udp_receiver() { close(fd); }
    std::vector<std::vector<uint8_t>> drain()
    {
        std::vector<std::vector<uint8_t>> got;
        pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, 50) > 0) {
            std::vector<uint8_t> b(65536);
            ssize_t n = recv(fd, b.data(), b.size(), 0);
            if (n <= 0)
                break;
            b.resize(n);
            got.push_back(b);
        }
        return got;
    }
};

// PES packets of the audio streams (ids 0xC0 to 0xDF) that start in the TS datagrams.
int count_audio_pes(const std::vector<std::vector<uint8_t>> &datagrams)
{
    int n = 0;
    for (const auto &d : datagrams)
        for (size_t off = 0; off + 188 <= d.size(); off += 188) {
            const uint8_t *p = d.data() + off;
            if (p[0] != 0x47 || !(p[1] & 0x40) || !(p[3] & 0x10))
                continue;
            size_t at = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
            if (at + 4 <= 188 && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && (p[at + 3] & 0xe0) == 0xc0)
                n++;
        }
    return n;
}

// A push muxer whose open hangs like a server that takes the connection and never answers: it
// holds until the slot is interrupted or the test lets it go. Every other slot gets the real one.
struct hung_push {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
} hung;

class hung_push_muxer : public i_muxer {
public:
    explicit hung_push_muxer(const std::atomic<bool> *abort) : abort(abort) {}
    int open(muxer_param) override
    {
        std::unique_lock<std::mutex> g(hung.m);
        hung.entered = true;
        hung.cv.notify_all();
        while (!hung.released && !abort->load())
            hung.cv.wait_for(g, std::chrono::milliseconds(20));
        return -1;
    }
    int write_video(const uint8_t *, int, int, int64_t) override { return -1; }
    int write_audio(const uint8_t *, int, int, int64_t) override { return -1; }
    int write_ts(const uint8_t *, int) override { return -1; }
    int flush() override { return 0; }

private:
    const std::atomic<bool> *abort;
};

i_muxer *make_hung_push(const muxer_param &param, const std::atomic<bool> *abort)
{
    if (param.type == muxer_type_rtmp_push)
        return new hung_push_muxer(abort);
    return muxer_slot_make_ffmpeg(param, abort);
}

struct hub_test : ::testing::Test {
    static std::vector<out_unit> clip;
    static void SetUpTestSuite() { clip = make_h264_clip(50, 320, 240, 25, 25); }

    void SetUp() override
    {
        ASSERT_FALSE(clip.empty()) << "libx264 missing";
        default_config();
        adv_cfg.audio_only = 0;
        adv_cfg.video_only = 0;
        output_config &o = input_cfg[0].outputs[0];
        o.venc_codec = 4;
        o.venc_prefer_width = 320;
        o.venc_prefer_height = 240;
        o.venc_prefer_framerate = 25;
        o.venc_bitrate = 500;
        input_cfg[0].audio_sample_rate = 48000;
        input_cfg[0].audio_bitrate = 128000;
        window_cfg[0].audio_enable = 1;
        o.targets = output_targets();
    }
    void TearDown() override
    {
        muxer_manager_stop();
        muxer_probe_set_uptime_offset(0);
    }
    output_targets &t() { return input_cfg[0].outputs[0].targets; }

    void play(int from = 0, int count = -1)
    {
        std::vector<uint8_t> adts = make_adts_frame();
        int end = count < 0 ? (int)clip.size() : std::min((int)clip.size(), from + count);
        for (int i = from; i < end; i++) {
            const out_unit &u = clip[i];
            muxer_manager_pushvideo(0, 4, u.bytes.data(), (int)u.bytes.size(), u.kind, u.pts + 1000);
            if (u.kind != 2)
                muxer_manager_pushaac(0, adts.data(), (int)adts.size(), u.pts + 1000);
        }
    }
};
std::vector<out_unit> hub_test::clip;

} // namespace

TEST_F(hub_test, push_queue_holds_its_bounds_while_the_target_is_away)
{
    t().rtmp_publish_enable = 1;
    t().rtmp_publish_uri = "rtmp://127.0.0.1:1/live/x";    // probe in the first 14 s says no
    muxer_manager_start();
    EXPECT_EQ(-1, muxer_manager_rtmp_status(0));
    std::vector<uint8_t> v(100, 1), a(20, 2);
    for (int i = 0; i < 700; i++)
        muxer_manager_pushaac(0, a.data(), (int)a.size(), i);
    EXPECT_EQ(600u, muxer_manager::instance().rtmp_queue_size());
    for (int i = 0; i < 1200; i++)
        muxer_manager_pushvideo(0, 4, v.data(), (int)v.size(), 0, i);
    EXPECT_EQ(1000u, muxer_manager::instance().rtmp_queue_size());
    muxer_manager_pushaac(0, a.data(), (int)a.size(), 0);
    EXPECT_EQ(1000u, muxer_manager::instance().rtmp_queue_size());
    EXPECT_EQ(-1, muxer_manager_rtmp_status(0));
    muxer_manager_stop();
    EXPECT_EQ(0u, muxer_manager::instance().rtmp_queue_size());
}

TEST_F(hub_test, a_push_stuck_in_the_network_costs_no_other_output_its_sound)
{
    silent_listener server;    // the probe's connect succeeds
    t().rtmp_publish_enable = 1;
    t().rtmp_publish_uri = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/live/x";
    udp_receiver rx;
    adv_cfg.rtp_multicast = 0;
    t().multicast_enable = 1;
    t().multicast_ip = "127.0.0.1";
    t().multicast_port = rx.port;
    muxer_probe_set_uptime_offset(100);
    muxer_slot_set_factory(make_hung_push);
    muxer_manager_start();
    play(0, 2);    // parameter sets and key frame: the push worker starts its open
    {
        std::unique_lock<std::mutex> g(hung.m);
        EXPECT_TRUE(hung.cv.wait_for(g, std::chrono::seconds(60), [] { return hung.entered; }))
            << "the push worker never opened";
    }
    // While the open hangs, the producer feeds the rest of the clip with its sound.
    std::mutex done_lock;
    std::condition_variable done_cv;
    bool done = false;
    std::thread producer([&] {
        play(2);
        std::lock_guard<std::mutex> g(done_lock);
        done = true;
        done_cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(done_lock);
        EXPECT_TRUE(done_cv.wait_for(g, std::chrono::seconds(60), [&] { return done; }))
            << "the producer waited on the hung push";
    }
    bool still_hung;
    {
        std::lock_guard<std::mutex> g(hung.m);
        still_hung = !hung.released;
        hung.released = true;
        hung.cv.notify_all();
    }
    producer.join();
    EXPECT_TRUE(still_hung);
    muxer_manager_stop();
    muxer_slot_set_factory(nullptr);
    // The sound fed while the push hung went out on the multicast TS.
    EXPECT_GT(count_audio_pes(rx.drain()), 0);
    adv_cfg.rtp_multicast = 0;
}

TEST_F(hub_test, multicast_carries_what_rtp_multicast_selects)
{
    struct row {
        unsigned mode;
        bool expect_ts, expect_rtp;
    } rows[] = {{0, true, false}, {1, false, true}, {2, false, false}};
    for (const row &r : rows) {
        udp_receiver rx;
        adv_cfg.rtp_multicast = r.mode;
        t().multicast_enable = 1;
        t().multicast_ip = "127.0.0.1";
        t().multicast_port = rx.port;
        muxer_manager_start();
        play();
        muxer_manager_stop();
        auto got = rx.drain();
        if (!r.expect_ts && !r.expect_rtp) {
            EXPECT_TRUE(got.empty()) << r.mode;
            continue;
        }
        ASSERT_GT(got.size(), 10u) << r.mode;
        for (size_t i = 0; i + 1 < got.size(); i++) {
            if (r.expect_ts) {
                ASSERT_EQ(1316u, got[i].size());
                EXPECT_EQ(0x47, got[i][0]);
            } else {
                EXPECT_EQ(0x80, got[i][0] & 0xC0);    // RTP version 2
                if (got[i][1] >= 200 && got[i][1] <= 204)
                    continue;                         // the muxer's RTCP sender reports
                EXPECT_EQ(33, got[i][1] & 0x7f);      // MP2T
                EXPECT_EQ(0x47, got[i][12]);
            }
        }
    }
    adv_cfg.rtp_multicast = 0;
}

TEST_F(hub_test, ts_once_out_of_range_is_clamped)
{
    struct row {
        unsigned ts_once;
        size_t chunk;
    } rows[] = {{0, 7 * 188}, {100, 43 * 188}, {3, 3 * 188}};
    for (const row &r : rows) {
        udp_receiver rx;
        adv_cfg.rtp_multicast = 0;
        adv_cfg.ts_once = r.ts_once;
        t().multicast_enable = 1;
        t().multicast_ip = "127.0.0.1";
        t().multicast_port = rx.port;
        muxer_manager_start();
        play();
        muxer_manager_stop();
        auto got = rx.drain();
        ASSERT_GT(got.size(), 2u) << r.ts_once;
        EXPECT_EQ(r.chunk, got[0].size()) << r.ts_once;
    }
    adv_cfg.ts_once = 7;
}

TEST_F(hub_test, fifty_cycles_with_every_output_leave_nothing_behind)
{
    udp_receiver rx;
    adv_cfg.rtp_multicast = 1;
    t().http_ts_enable = 1;
    t().http_flv_enable = 1;
    t().http_hls_enable = 1;
    t().rtsp_enable = 1;
    t().rtmp_enable = 1;
    t().rtmp_publish_enable = 1;
    // The push server takes the connection and then never answers: the push hangs in its
    // handshake until stop interrupts it.
    silent_listener server;
    fcntl(server.fd, F_SETFL, fcntl(server.fd, F_GETFL) | O_NONBLOCK);
    std::vector<int> held;    // connections taken from the server's queue, kept silent
    auto connections = [&] {
        for (int c; (c = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            held.push_back(c);
        return held.size();
    };
    t().rtmp_publish_uri = "rtmp://127.0.0.1:" + std::to_string(server.port) + "/live/x";
    t().multicast_enable = 1;
    t().multicast_ip = "127.0.0.1";
    t().multicast_port = rx.port;
    muxer_probe_set_uptime_offset(100);    // the probe runs
    // A first cycle loads what stays loaded (FFmpeg's tables, the registry's map).
    muxer_manager_start();
    play(0, 30);
    muxer_manager_stop();
    int threads = test_util::thread_count_baseline();
    int fds = count_entries("/proc/self/fd");
    for (int i = 0; i < 50; i++) {
        size_t at_start = connections();    // before the push's worker can probe
        muxer_manager_start();
        test_util::wait_until([] { return count_registered("rtmp0") != 0; });
        EXPECT_EQ(1, count_registered("rtmp0"));
        play(i % 2 ? 0 : 25, 8);
        if (i % 10 == 0) {
            // the probe's connection, then, with parameter sets after it, the push's, which hangs
            // in its handshake until the stop (a slow machine may have made both already)
            EXPECT_TRUE(test_util::wait_until([&] { return connections() >= at_start + 1; })) << "cycle " << i;
            play(0, 8);
            EXPECT_TRUE(test_util::wait_until([&] { return connections() >= at_start + 2; })) << "cycle " << i;
        }
        muxer_manager_stop();
        EXPECT_EQ(0, count_registered("rtmp0"));
        EXPECT_EQ(0, count_registered("udp_sender"));
    }
    for (int c : held)
        close(c);
    // A worker that has been told to stop may still be on its way out: bounded wait.
    test_util::wait_until([&] { return count_entries("/proc/self/task") == threads; });
    EXPECT_EQ(threads, count_entries("/proc/self/task"));
    EXPECT_EQ(fds, count_entries("/proc/self/fd"));
    EXPECT_FALSE(rx.drain().empty());
    adv_cfg.rtp_multicast = 0;
}

TEST_F(hub_test, reconfigure_leaves_the_running_outputs_alone)
{
    EXPECT_EQ(-1, muxer_manager_reconfigure(0, 1));
    EXPECT_EQ(-1, muxer_manager_reconfigure(1, 0));
    EXPECT_EQ(0, muxer_manager_reconfigure(0, 0));    // stopped: the next start takes the settings
    udp_receiver rx;
    t().multicast_enable = 1;
    t().multicast_ip = "127.0.0.1";
    t().multicast_port = rx.port;
    muxer_manager_start();
    play(0, 25);
    EXPECT_EQ(0, muxer_manager_reconfigure(0, 0));
    play(25);
    muxer_manager_stop();
    // One TS muxer from start to stop: the continuity counter of every PID runs on unbroken.
    std::map<int, int> last;
    size_t packets = 0;
    for (const auto &d : rx.drain())
        for (size_t off = 0; off + 188 <= d.size(); off += 188, packets++) {
            const uint8_t *p = d.data() + off;
            ASSERT_EQ(0x47, p[0]);
            int pid = ((p[1] & 0x1f) << 8) | p[2], cc = p[3] & 0x0f;
            if (!(p[3] & 0x10) || pid == 0x1fff)
                continue;    // no payload: the counter stays
            if (last.count(pid))
                EXPECT_EQ((last[pid] + 1) & 0x0f, cc) << "pid " << pid;
            last[pid] = cc;
        }
    EXPECT_GT(packets, 100u);
}
