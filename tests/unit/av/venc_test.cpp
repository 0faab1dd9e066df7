// venc_test.cpp - the encoder pull thread over the recording kit: grouping of parameter sets and
// key frames for H.264 and H.265, dropped unit types, 64-bit timestamps, and no busy loop when the
// encoder fails.
#include "config.h"
#include "fake_kit.h"
#include "media_route.h"
#include "monitor.h"
#include "venc.h"
#include "weblog.h"
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <set>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One record for each call of the observer. A test queues units in the fake kit, the encoder
// thread pulls them and routes them, and observe() copies what arrives into such a record, so the
// bytes stay valid after the callback has returned.
struct routed {
    int codec, kind;
    std::vector<uint8_t> bytes;
    int64_t pts;
};

// Guards routed_frames, which the encoder thread appends to through observe() and the test body
// reads.
std::mutex routed_lock;
std::vector<routed> routed_frames;

void observe(int window, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    std::lock_guard<std::mutex> g(routed_lock);
    routed_frames.push_back({codec, kind, std::vector<uint8_t>(data, data + len), pts});
}

// Builds a six-byte unit: a four-byte start code, the header byte that carries the unit type, and
// a tag that makes each unit distinct, so a byte comparison shows which units were joined and in
// which order.
std::vector<uint8_t> nal(uint8_t header, uint8_t tag)
{
    return {0, 0, 0, 1, header, tag};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class venc_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        weblog_set_path("/dev/null");
        soc::set_kit(&kit);
        output_config &o = input_cfg[0].outputs[0];
        o.venc_codec = 4;
        o.venc_prefer_width = 1280;
        o.venc_prefer_height = 720;
        o.venc_prefer_framerate = 25;
        o.venc_bitrate = 3200;
        o.venc_gop = 25;
        monitor_openwnds(1, "1080P_60");
        routed_frames.clear();
        route_set_video_observer(observe);
    }
    void TearDown() override
    {
        monitor_stopvencthread();
        route_set_video_observer(nullptr);
        monitor_closevencs(1);
        monitor_closewnds(1);
        soc::set_kit(nullptr);
    }
    // Runs the thread until the kit has handed out every queued unit.
    void drain()
    {
        monitor_startvencthread();
        for (int i = 0; i < 4000 && (kit.streams_left() || kit.streams_held()); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        monitor_stopvencthread();
    }
    soc::fake_kit kit;
};

TEST_F(venc_test, h264_key_frame_goes_out_as_parameter_sets_then_with_its_slice)
{
    monitor_openvencs(1);
    // The low five bits of an H.264 header are the unit type, which is also the first argument of
    // queue_stream below: 0x67 gives 7, 0x68 gives 8, 0x65 gives 5 and 0x41 gives 1.
    auto sps = nal(0x67, 1), pps = nal(0x68, 2), sei = nal(0x06, 3), idr = nal(0x65, 4), p = nal(0x41, 5);
    auto aud = nal(0x09, 6);
    kit.queue_stream(6, sei, 40);
    kit.queue_stream(7, sps, 80);
    kit.queue_stream(8, pps, 80);
    kit.queue_stream(5, idr, 80);
    kit.queue_stream(1, p, 120);
    kit.queue_stream(9, aud, 160);
    kit.queue_stream(7, sps, 200);
    kit.queue_stream(8, pps, 200);
    kit.queue_stream(5, idr, 200);
    drain();

    std::lock_guard<std::mutex> g(routed_lock);
    ASSERT_EQ(5u, routed_frames.size());
    // Nine units go in and five frames come out: kind 2 for the parameter sets, 1 for the key
    // frame and 0 for the P slice, then 2 and 1 again. The SEI and the access unit delimiter
    // produce nothing.
    int kinds[5] = {2, 1, 0, 2, 1};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(kinds[i], routed_frames[i].kind) << i;
        EXPECT_EQ(4, routed_frames[i].codec);
    }
    EXPECT_EQ(cat({sps, pps}), routed_frames[0].bytes);
    EXPECT_EQ(cat({sps, pps, idr}), routed_frames[1].bytes);
    EXPECT_EQ(p, routed_frames[2].bytes);
    EXPECT_EQ(120, routed_frames[2].pts);
    EXPECT_EQ(cat({sps, pps, idr}), routed_frames[4].bytes); // the buffer started over at the SPS
    // Dropped units have to be released to the kit as well, not just the routed ones.
    EXPECT_EQ(0u, kit.streams_held());
}

TEST_F(venc_test, h265_groups_vps_sps_sei_pps_before_the_i_slice)
{
    input_cfg[0].outputs[0].venc_codec = 36;
    monitor_openvencs(1);
    // Saved after the open: the running encoder still speaks H.265.
    input_cfg[0].outputs[0].venc_codec = 4;
    // In H.265 the type sits in bits 1 to 6 of the first header byte: 0x40 gives 32, 0x42 gives
    // 33, 0x26 gives 19. Unlike in the H.264 test, the numbers passed to queue_stream are not
    // these types.
    auto vps = nal(0x40, 1), sps = nal(0x42, 2), pps = nal(0x44, 3), sei = nal(0x4e, 4);
    auto islice = nal(0x26, 5), pslice = nal(0x02, 6), other = nal(0x46, 7);
    kit.queue_stream(3, vps, 0);
    kit.queue_stream(4, sps, 0);
    kit.queue_stream(6, sei, 0);
    kit.queue_stream(5, pps, 0);
    kit.queue_stream(2, islice, 0);
    kit.queue_stream(1, pslice, 40);
    kit.queue_stream(0, other, 40);
    drain();

    std::lock_guard<std::mutex> g(routed_lock);
    ASSERT_EQ(3u, routed_frames.size());
    EXPECT_EQ(2, routed_frames[0].kind);
    // The group keeps the order of arrival, and here the SEI is part of it, whereas the H.264 test
    // expects it to be dropped.
    EXPECT_EQ(cat({vps, sps, sei, pps}), routed_frames[0].bytes);
    EXPECT_EQ(1, routed_frames[1].kind);
    EXPECT_EQ(cat({vps, sps, sei, pps, islice}), routed_frames[1].bytes);
    EXPECT_EQ(0, routed_frames[2].kind);
    for (auto &f : routed_frames)
        EXPECT_EQ(36, f.codec);
}

TEST_F(venc_test, timestamps_keep_counting_past_the_32_bit_wrap)
{
    monitor_openvencs(1);
    kit.queue_stream(1, nal(0x41, 1), 0xFFFFFFF0u);
    // From 0xFFFFFFF0 to the wrap is 0x10, plus 0x18 makes a step of 0x28, or 40, the same as the
    // next step. The upper half must therefore go up by one here and stay there for the third
    // unit.
    kit.queue_stream(1, nal(0x41, 2), 0x00000018u);
    kit.queue_stream(1, nal(0x41, 3), 0x00000040u);
    drain();
    std::lock_guard<std::mutex> g(routed_lock);
    ASSERT_EQ(3u, routed_frames.size());
    EXPECT_EQ(0xFFFFFFF0ll, routed_frames[0].pts);
    EXPECT_EQ(0x100000018ll, routed_frames[1].pts);
    EXPECT_EQ(0x100000040ll, routed_frames[2].pts);
}

std::atomic<int64_t> idle_when_routed{-1};
void observe_idle(int, int, const uint8_t *, int, int, int64_t)
{
    idle_when_routed = media_idle_seconds();
}

TEST_F(venc_test, routed_frames_stamp_the_media_time)
{
    // The media clock starts with the process: let it show a second of idleness first, so the
    // frame's stamp is what brings it back to 0.
    for (int i = 0; i < 1000 && media_idle_seconds() < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(media_idle_seconds(), 1);
    route_set_video_observer(observe_idle);
    monitor_openvencs(1);
    kit.queue_stream(1, nal(0x41, 1), 10);
    drain();
    EXPECT_EQ(0, idle_when_routed.load());
}

std::set<int> task_ids()
{
    std::set<int> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

// The times one thread of this process lost the processor without asking to.
long forced_switches_of(int tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0)
            return atol(line.c_str() + 27);
    return -1;
}

TEST_F(venc_test, failing_encoder_does_not_make_the_thread_spin)
{
    kit.fail("venc_create", soc::err_invalid_param);
    monitor_openvencs(1);
    kit.fail("venc_acquire", soc::err_invalid_handle); // answers at once, as a dead channel may
    std::thread([] {}).join();    // ThreadSanitizer's runtime adds a thread of its own with the first one
    std::set<int> before = task_ids();
    auto t0 = std::chrono::steady_clock::now();
    monitor_startvencthread();
    for (int i = 0; i < 2000 && kit.count("venc_acquire") <= 20; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<int> started;
    for (int id : task_ids())
        if (!before.count(id))
            started.push_back(id);
    ASSERT_EQ(1u, started.size());
    size_t polls = kit.count("venc_acquire");
    long forced = forced_switches_of(started[0]);
    long ran_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    monitor_stopvencthread();
    // A failed pass that came back at once waits 10 ms; one held up for a millisecond (the
    // machine took the processor away, or this test held the kit's lock) goes on at once. So at
    // most one poll per 10 ms, plus one per such hold-up, whatever the machine's load.
    EXPECT_GT(polls, 20u);
    ASSERT_GE(forced, 0);
    EXPECT_LE((long)polls, ran_ms / 10 + forced + ran_ms / 10 + 2) << ran_ms << " ms, " << forced << " forced switches";
    EXPECT_EQ(0u, kit.count("venc_release"));
}

TEST_F(venc_test, stop_joins_and_start_again_works)
{
    monitor_openvencs(1);
    EXPECT_EQ(0, monitor_stopvencthread()); // never started
    monitor_startvencthread();
    monitor_startvencthread(); // already running: no second thread
    monitor_stopvencthread();
    // Queued while no thread runs, so the frame can only arrive if drain() manages to start the
    // thread again.
    kit.queue_stream(1, nal(0x41, 1), 5);
    drain();
    std::lock_guard<std::mutex> g(routed_lock);
    EXPECT_EQ(1u, routed_frames.size());
}

} // namespace
