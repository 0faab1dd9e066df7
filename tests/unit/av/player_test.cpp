// player_test.cpp - the window player over the fake kit: timeline across jumps and mode changes,
// frame-rate steps, source choice, key-frame wait and pause, statistics, the audio-only switch.
#include "player.h"
#include "config.h"
#include "fake_kit.h"
#include "monitor.h"
#include "player_test_util.h"
#include "venc.h"
#include "weblog.h"

#include <gtest/gtest.h>

using namespace ptest;

namespace {

int64_t fake_now = 1000;
int64_t fake_clock()
{
    return fake_now;
}

class player_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_path = dir.path + "/log";
        weblog_set_path(log_path.c_str());
        config_paths paths;
        paths.box = dir.path + "/box.ini";
        paths.factory = dir.path + "/factory.ini";
        config_set_paths(paths);
        soc::set_kit(&kit);
        monitor_init("1080P_60", "PAL", 1);
        monitor_openwnds(1, "1080P_60");
        protocol = ".qvb";
        protocol_jqv = "jqv";
        play_paused = 0;
        adv_cfg.audio_only = 0;
        fake_now = 1000;
        player::clock_s = fake_clock;
    }
    void TearDown() override
    {
        monitor_closewnds(1);
        soc::set_kit(nullptr);
        player::clock_s = saved_clock;
        play_paused = 0;
    }
    std::string log() { return read_file(log_path); }
    // An input the worker never manages to open, so the window stays open and quiet.
    std::string quiet_url() { return dir.path + "/absent.ts"; }

    temp_dir dir;
    std::string log_path;
    soc::fake_kit kit;
    int64_t (*saved_clock)() = player::clock_s;
};

} // namespace

TEST_F(player_test, timeline_is_continuous_across_jumps_modes_and_reopens)
{
    player p(0);
    struct step {
        const char *what;
        int64_t pts_ms; // -1: no timestamp
        bool video;
        int64_t out;
        const char *line;
    } steps[] = {
        {"first unit lands at 1", 10000, true, 1, "player pts base wnd:0 source:10000 output:1 mode:input"},
        {"audio keeps its offset to the base", 10020, false, 21, nullptr},
        {"video advances", 10040, true, 41, nullptr},
        {"+5000 advances", 15040, true, 5041, nullptr},
        {"+5001 continues at max+1", 20041, true, 5042, "player pts discontinuity wnd:0 media:video source:20041"},
        {"a repeated pts repeats", 20041, true, 5042, nullptr},
        {"-5000 is a reordered picture", 15041, true, 42, nullptr},
        {"audio -10 repeats the last", 10010, false, 21, nullptr},
        {"-5001 continues at max+1", 10040, true, 5043, "source:10040 last:20041 output:5043"},
        {"no timestamp: mode change", -1, false, 5044, "player pts mode change wnd:0 media:audio"},
        {"audio without pts steps 10 ms", -1, false, 5054, nullptr},
        {"even in a burst", -1, false, 5064, nullptr},
    };
    for (auto &s : steps) {
        int64_t out = p.normalize_pts(s.pts_ms < 0 ? -1 : s.pts_ms * 1000, s.video, 1920);
        EXPECT_EQ(out, s.out) << s.what;
        if (s.line) {
            EXPECT_NE(log().find(s.line), std::string::npos) << s.what;
        }
    }
    p.reset_pts();
    EXPECT_EQ(p.normalize_pts(0, true, 0), 5065);
    EXPECT_EQ(p.normalize_pts(5000, false, 1920), 5070); // 5 ms after the new base
}

TEST_F(player_test, reordered_pictures_keep_their_distance_on_the_timeline)
{
    player p(0);
    // Decode order of I P B B P B B with 40 ms pictures: presentation times go back and forth.
    const int64_t source[] = {1000, 1120, 1040, 1080, 1240, 1160, 1200, 1360, 1280, 1320};
    for (int64_t ms : source)
        EXPECT_EQ(p.normalize_pts(ms * 1000, true, 0), ms - 1000 + 1) << ms;
}

TEST_F(player_test, frame_rate_is_measured_over_a_second_and_rounded_up_to_a_step)
{
    struct rate_case {
        int frames;
        int64_t span_ms;
        int fps;
    } cases[] = {{60, 2000, 30}, {62, 2000, 35}, {5, 2000, 5}, {200, 2000, 60}, {56, 1000, 60}};
    for (auto &c : cases) {
        player p(0);
        fake_now = 5000;
        int r = 0;
        for (int i = 0; i < c.frames; ++i) {
            if (i == c.frames - 1)
                fake_now = 5002; // more than a second of wall clock at the last frame
            r = p.update_rate(c.span_ms * i / (c.frames - 1));
            if (i < c.frames - 1) {
                EXPECT_EQ(r, -1);
            }
        }
        EXPECT_EQ(r, c.fps) << c.frames << " frames over " << c.span_ms << " ms";
    }
}

TEST_F(player_test, source_choice_by_url)
{
    protocol_jqv = "udp2";
    struct url_case {
        const char *url;
        bool vorn, prefix, refused;
    } cases[] = {
        {"http://192.168.1.168/0.qvb", true, false, false},
        {"udp2://239.1.1.1:5000", false, true, false},
        {"ndi://studio", false, false, true},
        {"nd", false, false, false},
        {"rtsp://cam/live", false, false, false},
        {".qv", false, false, false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(player::match_protocol(c.url), c.vorn) << c.url;
        EXPECT_EQ(player::match_protocol_prefix(c.url), c.prefix) << c.url;
        EXPECT_EQ(player::is_refused_url(c.url), c.refused) << c.url;
    }

    player p(0);
    EXPECT_EQ(p.open_uri("ndi://studio", 1, 0, 0, 200), -1);
    EXPECT_NE(log().find("open uri wnd:0 url:ndi://studio backend:0 failed:-1"), std::string::npos);
    EXPECT_EQ(p.state(), player::state_idle);
    // the private stream reader gets the prefix as its own scheme
    EXPECT_EQ(p.open_uri("udp2://239.1.1.1:5000", 1, 0, 0, 200), 0);
    EXPECT_NE(log().find("libvorn open jqv://239.1.1.1:5000"), std::string::npos);
    EXPECT_EQ(p.close(), 0);
    EXPECT_EQ(p.open_uri("", 1, 0, 0, 200), -1);
    EXPECT_NE(log().find("open uri wnd:0 empty return"), std::string::npos);
    EXPECT_EQ(player_open_uri(1, "rtsp://x", 1, 0, 0, 200), -1); // there is only window 0
}

TEST_F(player_test, video_waits_for_a_key_unit_and_pause_mutes_both)
{
    player p(0);
    ASSERT_EQ(p.open_uri(quiet_url().c_str(), 1, 0, 0, 200), 0);
    EXPECT_EQ(p.state(), player::state_open);
    const uint8_t delta[] = {0, 0, 0, 1, 0x41, 1, 2, 3};
    const uint8_t key[] = {0, 0, 0, 1, 0x65, 4, 5, 6};
    kit.clear();
    EXPECT_EQ(p.on_video(100, delta, sizeof delta, 40000, 0, 320, 240, 0), 0);
    EXPECT_EQ(kit.count("av_put_buf"), 0u); // waits for a key unit
    EXPECT_EQ(p.on_video(100, key, sizeof key, 80000, 0, 320, 240, 1), 0);
    EXPECT_EQ(kit.last_put(soc::av_buf_video), std::vector<uint8_t>(key, key + sizeof key));
    EXPECT_EQ(p.on_video(100, delta, sizeof delta, 120000, 0, 320, 240, 0), 0);
    EXPECT_EQ(kit.count("av_put_buf"), 2u);

    std::vector<int16_t> pcm(960);
    for (int i = 0; i < 480; ++i) {
        pcm[i] = 1000;        // left
        pcm[480 + i] = -2000; // right
    }
    EXPECT_EQ(p.on_audio(0, pcm.data(), 1920, 100000, 0), 0);
    auto put = kit.last_put(soc::av_buf_audio);
    ASSERT_EQ(put.size(), 1920u);
    const int16_t *il = (const int16_t *)put.data();
    EXPECT_EQ(il[0], 1000);
    EXPECT_EQ(il[1], -2000);
    EXPECT_EQ(il[958], 1000);
    EXPECT_EQ(il[959], -2000);
    int level = -1;
    EXPECT_EQ(p.get_level(&level), 0);
    EXPECT_EQ(level, 3); // RMS of the left block: 1000 / 32767

    play_paused = 1;
    size_t puts = kit.count("av_put_buf");
    EXPECT_EQ(p.on_video(100, key, sizeof key, 160000, 0, 320, 240, 1), 0);
    EXPECT_EQ(kit.count("av_put_buf"), puts); // no picture while paused
    EXPECT_EQ(p.on_audio(0, pcm.data(), 1920, 120000, 0), 0);
    put = kit.last_put(soc::av_buf_audio);
    EXPECT_EQ(put, std::vector<uint8_t>(1920, 0)); // silence to the SoC
    play_paused = 0;
    puts = kit.count("av_put_buf");
    EXPECT_EQ(p.on_video(100, delta, sizeof delta, 200000, 0, 320, 240, 0), 0);
    EXPECT_EQ(kit.count("av_put_buf"), puts); // after the pause, the next key unit first
    EXPECT_EQ(p.on_video(100, key, sizeof key, 240000, 0, 320, 240, 1), 0);
    EXPECT_EQ(kit.count("av_put_buf"), puts + 1);

    int playing, fps, kbps, w, h, codec, field;
    ASSERT_EQ(p.get_info(&playing, &fps, &kbps, &w, &h, &codec, &field), 0);
    EXPECT_EQ(playing, 1);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(codec, 100);
    fake_now += no_media_timeout + 1; // no media for longer than the no-signal time-out
    ASSERT_EQ(p.get_info(&playing, &fps, &kbps, &w, &h, &codec, &field), 0);
    EXPECT_EQ(playing, 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(p.get_level(&level), 0);
    EXPECT_EQ(level, 0);

    // a new codec switches the SoC decoder
    kit.clear();
    EXPECT_EQ(p.on_video(101, key, sizeof key, 280000, 0, 320, 240, 1), 0);
    EXPECT_EQ(kit.last_vdec_attr().type, 36u);

    EXPECT_EQ(p.close(), 0);
    EXPECT_EQ(p.state(), player::state_idle);
    EXPECT_EQ(p.on_video(100, key, sizeof key, 320000, 0, 320, 240, 1), -1); // late callbacks refused
    EXPECT_EQ(p.get_info(&playing, &fps, &kbps, &w, &h, &codec, &field), -1);
}

TEST_F(player_test, full_soc_buffer_travels_back_and_statistics_skip_it)
{
    player p(0);
    ASSERT_EQ(p.open_uri(quiet_url().c_str(), 1, 0, 0, 200), 0);
    const uint8_t key[] = {0, 0, 0, 1, 0x65, 4, 5, 6};
    kit.fail("av_get_buf", soc::err_no_space);
    EXPECT_EQ(p.on_video(100, key, sizeof key, 40000, 0, 320, 240, 1), 1);
    int playing, fps, kbps, w, h, codec, field;
    ASSERT_EQ(p.get_info(&playing, &fps, &kbps, &w, &h, &codec, &field), 0);
    EXPECT_EQ(playing, 0); // nothing reached the SoC yet
    kit.fail("av_get_buf", 0);
    EXPECT_EQ(p.on_video(100, key, sizeof key, 40000, 0, 320, 240, 1), 0);
    p.close();
}

TEST_F(player_test, credentials_never_reach_the_log)
{
    player p(0);
    ASSERT_EQ(p.open_uri("rtsp://admin:s3cret@127.0.0.1:9/live", 1, 0, 0, 200), 0);
    ASSERT_TRUE(wait_for([&] { return log().find("avformat_open_input wnd:0") != std::string::npos; }));
    p.close();
    std::string text = log();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("admin:***@127.0.0.1"), std::string::npos);
}

TEST_F(player_test, an_input_without_video_switches_the_outputs_to_audio_only_once)
{
    player p(0);
    ASSERT_EQ(p.open_uri(quiet_url().c_str(), 1, 0, 0, 200), 0);
    std::string box = dir.path + "/box.ini";
    EXPECT_EQ(p.on_mediainfo(0, false, true), 0);
    EXPECT_EQ(adv_cfg.audio_only, 1u);
    EXPECT_NE(read_file(box).find("audio_only=1"), std::string::npos);
    unlink(box.c_str());
    EXPECT_EQ(p.on_mediainfo(0, false, true), 0); // same kind of input: nothing to change
    EXPECT_TRUE(read_file(box).empty());
    EXPECT_NE(log().find("on_mediainfo wnd 0 have_video:0 have_audio:1 end"), std::string::npos);
    EXPECT_EQ(p.on_mediainfo(0, true, true), 0);
    EXPECT_EQ(adv_cfg.audio_only, 0u);
    p.close();
    monitor_stopvencthread();
}
