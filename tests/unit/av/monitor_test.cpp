// monitor_test.cpp - the AV pipeline wrapper over the recording kit: bring-up order and failure
// lines, format names, pushes, windows, HDMI hot plug and the encoder attributes.
#include "config.h"
#include "fake_kit.h"
#include "monitor.h"
#include "shell.h"
#include "test_util.h"
#include "weblog.h"
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// The source line of the first call of a kit method in src/monitor.cpp.
int monitor_line_of(const std::string &needle)
{
    // The path is built from this file's own path, cut at its last "/tests/", so the source tree
    // has to be present when the test runs.
    std::string src = __FILE__;
    src = src.substr(0, src.rfind("/tests/")) + "/src/av/monitor.cpp";
    std::ifstream f(src);
    std::string line;
    // Counted from 1, as __LINE__ counts, so that the result can be compared with the line in a
    // log message.
    for (int n = 1; std::getline(f, line); n++)
        if (line.find(needle) != std::string::npos)
            return n;
    // Reached when the file can't be opened or the text isn't in it; the caller asserts a positive
    // line, so both show up as a failure there.
    return -1;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Moves on by one character after each match, so overlapping matches count as well.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

// Fixture that puts a recording kit under the pipeline wrapper. Calls land in the kit's list,
// where the cases read names and arguments, and the log goes to a new directory, so counts of log
// lines start at zero. The settings are globals that outlive a case, which is why SetUp writes
// each one the cases rely on.
class monitor_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_path = dir.path + "/log";
        weblog_set_path(log_path.c_str());
        soc::set_kit(&kit);
        low_delay = 0;
        hdmi_vo = "1080P_60";
        output_config &o = input_cfg[0].outputs[0];
        o.venc_codec = 4;
        o.venc_prefer_width = 1280;
        o.venc_prefer_height = 720;
        o.venc_prefer_framerate = 25;
        o.venc_bitrate = 3200;
        o.venc_gop = 25;
        o.venc_profile = 0;
    }
    void TearDown() override
    {
        // Closed while the kit is still set, since closing calls into it. Cases that opened no
        // window come through here too, so closing nothing has to be harmless.
        monitor_closewnds(1);
        soc::set_kit(nullptr);
    }
    std::string log() { return test_util::read_file(log_path); }

    soc::fake_kit kit;
    test_util::temp_dir dir{"monitor_test"};
    std::string log_path;
};

TEST_F(monitor_test, bring_up_runs_every_step_and_logs_one_line_per_failed_call)
{
    // The named call now returns this code; setting 0 later takes the failure off again. Bring-up
    // still returns 0, because one failed step doesn't stop the others.
    kit.fail("snd_open", 0x80320007);
    EXPECT_EQ(0, monitor_init("720P_50", "PAL", 1));

    std::string text = log();
    // Looked up in the source instead of written here, so that edits above the call in monitor.cpp
    // don't break the test.
    int line = monitor_line_of("kit.snd_open(");
    ASSERT_GT(line, 0);
    char expected[96];
    // The code is printed in hex without a prefix: 0x80320007 becomes "Code:80320007".
    snprintf(expected, sizeof expected, "Failed File:src/monitor Line:%d Code:80320007", line);
    EXPECT_EQ(1u, count_of(text, expected)) << text;
    // Counting the bare prefix as well shows that no other step logged a failure.
    EXPECT_EQ(1u, count_of(text, "Failed File:"));

    // The steps after the failure still ran, in order.
    std::vector<std::string> names = kit.call_names();
    // Index of the first call with that name. A name that never came gives the length of the list.
    auto pos = [&](const std::string &n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(pos("sys_init"), pos("register_audio_lib"));
    EXPECT_LT(pos("snd_open"), pos("disp_attach_intf"));
    EXPECT_LT(pos("disp_open"), pos("disp_set_virtual_screen"));
    EXPECT_LT(pos("hdmi_reg_callback"), pos("hdmi_start"));
    EXPECT_LT(pos("hdmi_start"), pos("av_init"));
    EXPECT_LT(pos("av_init"), pos("venc_init"));
    EXPECT_EQ(17u, kit.count("register_audio_lib"));
    // First of the 17 libraries, which are registered in a fixed order.
    EXPECT_EQ("libHA.AUDIO.AMRWB.codec.so", kit.calls()[pos("register_audio_lib")].text);

    // SD display 0 runs PAL (11) and mirrors HD display 1, which runs 720P_50 (8).
    ASSERT_EQ(1u, kit.count("snd_open"));
    // Two flags, because the formats of the two displays may be set in either order.
    bool sd = false, hd = false;
    for (auto &r : kit.calls()) {
        if (r.name == "disp_set_format" && r.args == std::vector<uint64_t>{0, 11})
            sd = true;
        if (r.name == "disp_set_format" && r.args == std::vector<uint64_t>{1, 8})
            hd = true;
        if (r.name == "snd_open") {
            EXPECT_EQ((std::vector<uint64_t>{0, 2, soc::snd_port_hdmi, soc::snd_port_i2s, 48000}), r.args);
        }
    }
    EXPECT_TRUE(sd && hd);
}

TEST_F(monitor_test, unguarded_failures_leave_no_line)
{
    // Unlike snd_open in the case above, these two calls have results that aren't reported, so a
    // failure here leaves neither a log line nor a different return value.
    kit.fail("sys_init", 1);
    kit.fail("vo_init", 2);
    EXPECT_EQ(0, monitor_init("1080P_60", "PAL", 1));
    EXPECT_EQ(0u, count_of(log(), "Failed File:"));
}

TEST_F(monitor_test, virtual_screen_is_capped_at_1080p)
{
    monitor_init("4096X2160_60", "PAL", 1);
    // The name stands for 4096x2160, yet display 1 gets a virtual screen of 1920x1080.
    ASSERT_EQ(1u, kit.count("disp_set_virtual_screen"));
    for (auto &r : kit.calls()) {
        if (r.name == "disp_set_virtual_screen") {
            EXPECT_EQ((std::vector<uint64_t>{1, 1920, 1080}), r.args);
        }
    }
}

TEST(monitor_names, format_names_give_values_and_sizes)
{
    // Names are matched with their case: "1080P_60" is known and "1080p_60" is not. A name that
    // isn't found gives -1, but still value 0 and 1920x1080, so a caller that ignores the result
    // gets a usable format.
    struct {
        const char *name;
        int ret;
        uint32_t value;
        int w, h;
    } cases[] = {
        {"1080P_60", 0, 0, 1920, 1080},       {"720P_50", 0, 8, 1280, 720},
        {"VESA_1280X720_60", 0, 25, 1280, 720}, {"480P_60", 0, 10, 640, 480},
        {"NTSC", 0, 14, 720, 480},            {"PAL", 0, 11, 720, 576},
        {"4096X2160_60", 0, 73, 4096, 2160},  {"VESA_2560X1600_60_RB", 0, 42, 2560, 1600},
        {"1080i_59_94", 0, 80, 1920, 1080},   {"BUTT", 0, 81, 1920, 1080},
        {"1080p_60", -1, 0, 1920, 1080},      {"", -1, 0, 1920, 1080},
    };
    for (auto &c : cases) {
        // A value no row expects, so a 0 in the result must have been written by name2vo.
        uint32_t value = 99;
        EXPECT_EQ(c.ret, name2vo(c.name, &value)) << c.name;
        EXPECT_EQ(c.value, value) << c.name;
        int w = 0, h = 0;
        name2size(c.name, &w, &h);
        EXPECT_EQ(c.w, w) << c.name;
        EXPECT_EQ(c.h, h) << c.name;
    }
}

TEST_F(monitor_test, unknown_output_name_is_logged_and_gives_1080p)
{
    // monitor_getvosize reads this global. The log shows the name with the driver's prefix in
    // front of it.
    hdmi_vo = "SOMETHING";
    int w = 0, h = 0;
    monitor_getvosize(&w, &h);
    EXPECT_EQ(1920, w);
    EXPECT_EQ(1080, h);
    EXPECT_NE(std::string::npos, log().find("name2vo HI_UNF_ENC_FMT_SOMETHING failed"));
}

TEST_F(monitor_test, pushes_refuse_bad_arguments_without_touching_the_kit)
{
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(-1, monitor_pushvideo(0, data, 8, 0)); // no window yet
    monitor_openwnds(1, "1080P_60");
    // Drops the calls made by opening the window, so the empty list at the end speaks for the five
    // refused pushes: two wrong channels, no data, and lengths of zero and below.
    kit.clear();
    EXPECT_EQ(-1, monitor_pushvideo(1, data, 8, 0));
    EXPECT_EQ(-1, monitor_pushvideo(-1, data, 8, 0));
    EXPECT_EQ(-1, monitor_pushvideo(0, nullptr, 8, 0));
    EXPECT_EQ(-1, monitor_pushaudio(0, data, 0, 0));
    EXPECT_EQ(-1, monitor_pushaudio(0, data, -4, 0));
    EXPECT_TRUE(kit.calls().empty());
}

TEST_F(monitor_test, push_copies_the_unit_with_the_low_32_bits_of_the_pts)
{
    monitor_openwnds(1, "1080P_60");
    const uint8_t data[5] = {0, 0, 1, 0x65, 9};
    // The high word is 3 and the low word 1234. The kit takes 32 bits, so 1234 is what has to
    // arrive.
    int64_t pts = (int64_t(3) << 32) + 1234;
    EXPECT_EQ(0, monitor_pushvideo(0, data, 5, pts));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 5), kit.last_put(soc::av_buf_video));
    EXPECT_EQ(1234u, kit.last_put_pts(soc::av_buf_video));
    EXPECT_EQ(0, monitor_pushaudio(0, data, 4, 77));
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4), kit.last_put(soc::av_buf_audio));
}

TEST_F(monitor_test, full_buffer_gives_1_oversized_unit_and_failed_put_give_minus_1)
{
    monitor_openwnds(1, "1080P_60");
    const uint8_t data[4] = {1, 2, 3, 4};
    // A full buffer gives 1, which a caller can tell from the -1 of a real failure and push the
    // same unit again later.
    kit.fail("av_get_buf", soc::err_no_space);
    EXPECT_EQ(1, monitor_pushvideo(0, data, 4, 0));
    kit.fail("av_get_buf", 0);
    EXPECT_EQ(0, monitor_pushvideo(0, data, 4, 0));

    // Trying again can't help a unit that is too large, so this gives -1 and not the 1 of a full
    // buffer.
    kit.fail("av_get_buf", soc::err_too_large);
    EXPECT_EQ(-1, monitor_pushvideo(0, data, 4, 0));
    kit.fail("av_get_buf", 0);

    // The buffer was granted but handing it back failed; the unit counts as lost and the code goes
    // to the log in hex.
    kit.fail("av_put_buf", 0x12345678);
    EXPECT_EQ(-1, monitor_pushaudio(0, data, 4, 0));
    EXPECT_NE(std::string::npos, log().find("monitor_pushaudio chn:0 put buffer failed:12345678"));
}

TEST_F(monitor_test, window_count_is_clamped_to_the_tables)
{
    // Four are asked for and one is made, with two picture windows. Closing nine likewise destroys
    // just the one that exists.
    monitor_openwnds(4, "1080P_60");
    EXPECT_EQ(1u, kit.count("av_create"));
    EXPECT_EQ(2u, kit.count("win_create"));
    monitor_closewnds(9);
    EXPECT_EQ(1u, kit.count("av_destroy"));
}

TEST_F(monitor_test, window_bring_up_sets_sync_sound_decoder_and_windows)
{
    // Set before the window is created, because it is read then: it shows up both as quick output
    // in the sync attributes and as the 1 passed to av_set_low_delay.
    low_delay = 1;
    monitor_createwnd(0, 0, 0, 0, 0, soc::vdec_h264);
    soc::av_sync_attr sync = kit.last_sync_attr();
    EXPECT_EQ(soc::av_sync_audio, sync.ref);
    EXPECT_TRUE(sync.quick_output);
    soc::av_adec_attr adec = kit.last_adec_attr();
    EXPECT_EQ(soc::adec_pcm, adec.codec);
    EXPECT_EQ(2u, adec.channels);
    EXPECT_EQ(48000u, adec.sample_rate);
    EXPECT_EQ(soc::vdec_h264, kit.last_vdec_attr().type);
    std::vector<std::vector<uint64_t>> wins, tracks;
    ASSERT_EQ(1u, kit.count("av_set_low_delay"));
    for (auto &r : kit.calls()) {
        if (r.name == "win_create")
            wins.push_back(r.args);
        if (r.name == "track_create")
            tracks.push_back(r.args);
        if (r.name == "av_set_low_delay") {
            EXPECT_EQ(1u, r.args[1]);
        }
    }
    // The lists keep the order of the calls, so these comparisons pin the sequence as well as the
    // arguments.
    EXPECT_EQ((std::vector<std::vector<uint64_t>>{{1, 0}, {0, 1}}), wins);
    EXPECT_EQ((std::vector<std::vector<uint64_t>>{{0, soc::track_master, 0}, {0, soc::track_virtual, 0x40000}}),
              tracks);
    std::vector<std::string> names = kit.call_names();
    // Starting comes last, once sync, decoder, tracks and windows are in place.
    EXPECT_EQ("av_start", names.back());
}

TEST_F(monitor_test, codec_switch_maps_input_codes_to_decoder_types)
{
    monitor_openwnds(1, "1080P_60");
    // Input codes and the decoder types they turn into. Codes 105 and 106 share type 2, and a code
    // outside the mapping, like 7, is passed on unchanged.
    struct {
        int code;
        uint32_t type;
    } cases[] = {{100, 4}, {101, 36}, {102, 0}, {103, 11}, {104, 1}, {105, 2}, {106, 2}, {7, 7}};
    for (auto &c : cases) {
        kit.clear();
        EXPECT_EQ(0, monitor_resetwnd(0, c.code));
        EXPECT_EQ(c.type, kit.last_vdec_attr().type) << c.code;
        // The decoder type is changed between the stops and the starts, never while the window
        // runs.
        EXPECT_EQ((std::vector<std::string>{"av_stop", "av_stop", "av_set_vdec_attr", "av_start", "av_start"}),
                  kit.call_names());
    }
    // Window 1 was not opened, so there is nothing to reset.
    EXPECT_EQ(-1, monitor_resetwnd(1, 100));
}

TEST_F(monitor_test, status_words_are_copied)
{
    decoder_status ds;
    EXPECT_EQ(-1, monitor_getstatus(0, &ds));
    monitor_openwnds(1, "1080P_60");
    soc::av_status s;
    // Twelve different values, 100 to 111, so that a swapped or skipped word shows.
    for (int i = 0; i < 12; i++)
        s.words[i] = 100 + i;
    kit.set_status(s);
    EXPECT_EQ(0, monitor_getstatus(0, &ds));
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(100u + i, ds.word[i]);
    kit.fail("av_get_status", 5);
    EXPECT_EQ(-1, monitor_getstatus(0, &ds));
}

TEST_F(monitor_test, hot_plug_configures_hdmi_dvi_or_rgb_by_sink)
{
    monitor_init("1080P_60", "PAL", 1);
    // What the sink reports, then what must be set. A sink without HDMI gets a DVI signal: RGB, no
    // sound and no infoframes. In the last row the capabilities can't be read (result 7), and the
    // outcome equals that of an HDMI sink with YUV, whatever the two flags say.
    struct {
        bool hdmi, yuv;
        uint32_t cap_result;
        bool want_hdmi, want_audio, want_if;
        uint32_t want_mode;
    } cases[] = {
        {true, true, 0, true, true, true, soc::hdmi_vid_yuv444},
        {true, false, 0, true, true, true, soc::hdmi_vid_rgb444},
        {false, false, 0, false, false, false, soc::hdmi_vid_rgb444},
        {false, false, 7, true, true, true, soc::hdmi_vid_yuv444},
    };
    for (auto &c : cases) {
        kit.clear();
        kit.set_hdmi({true, true}, {c.hdmi, c.yuv}, c.cap_result);
        // Runs the callback that monitor_init registered, so the code under test is reached the
        // way the driver reaches it.
        kit.fire_hdmi_event(soc::hdmi_event_hotplug);
        soc::hdmi_attr a = kit.last_hdmi_attr();
        EXPECT_EQ(c.want_hdmi, a.enable_hdmi);
        EXPECT_EQ(c.want_audio, a.enable_audio);
        EXPECT_TRUE(a.enable_video);
        EXPECT_EQ(c.want_if, a.enable_aud_infoframe);
        EXPECT_EQ(c.want_if, a.enable_avi_infoframe);
        EXPECT_EQ(c.want_mode, a.vid_out_mode);
        EXPECT_EQ(1u, kit.count("hdmi_start"));
        // Back to the attribute a fresh open would give.
        kit.hdmi_set_attr(0, soc::hdmi_attr());
    }
    kit.clear();
    kit.fire_hdmi_event(soc::hdmi_event_no_plug);
    EXPECT_EQ((std::vector<std::string>{"hdmi_stop"}), kit.call_names());
    kit.clear();
    // With this status the handler stops after reading it; the capabilities, although good, are
    // not looked at.
    kit.set_hdmi({false, false}, {true, true});
    kit.fire_hdmi_event(soc::hdmi_event_hotplug);
    EXPECT_EQ((std::vector<std::string>{"hdmi_get_status"}), kit.call_names());
    kit.clear();
    // An event that is neither plug nor unplug leads to no call at all.
    kit.fire_hdmi_event(3);
    EXPECT_TRUE(kit.calls().empty());
    monitor_deinit();
    kit.clear();
    kit.fire_hdmi_event(soc::hdmi_event_hotplug); // unregistered: nothing runs
    EXPECT_TRUE(kit.calls().empty());
}

// The driver setting is a device command: on a PC outside a devbox it must not reach the host's
// /proc, so it goes through the one runner that refuses there (and that tests can catch).
TEST_F(monitor_test, hdmi_driver_setting_goes_through_the_device_command_runner)
{
    // Static, so that the lambda can use it without a capture. It keeps its contents between runs
    // of the case, hence the clear.
    static std::vector<std::string> commands;
    commands.clear();
    set_device_command_hook([](const char *cmd, bool) {
        commands.push_back(cmd);
        return 0;
    });
    monitor_init("1080P_60", "PAL", 1);
    // The hook is taken off before the shutdown, so the list holds the commands of the bring-up
    // alone.
    set_device_command_hook(nullptr);
    monitor_deinit();
    EXPECT_EQ((std::vector<std::string>{"echo emi 0 > /proc/msp/hdmi0"}), commands);
}

TEST(monitor_venc_level, level_and_stream_buffer_by_size)
{
    // The rows sit on both sides of the limits: 1920x1088 is still level 4 and one line more is
    // level 11; 720 wide is level 2 and 721 is level 3. The buffer goes with the level, not the
    // exact size: 721x576 gets 1843200 bytes, the same as 1280x720 (1280 * 720 * 2).
    struct {
        uint32_t w, h, level, bytes;
    } cases[] = {
        {1280, 720, 3, 1843200},   {1920, 1080, 4, 4147200}, {1920, 1088, 4, 4147200},
        {1920, 1089, 11, 6998400}, {2048, 1080, 11, 6998400}, {2560, 1440, 12, 13271040},
        {3840, 2160, 12, 13271040}, {352, 288, 1, 202752},   {720, 576, 2, 829440},
        {721, 576, 3, 1843200},
    };
    for (auto &c : cases) {
        uint32_t level = 0, bytes = 0;
        venc_level_for_size(c.w, c.h, &level, &bytes);
        EXPECT_EQ(c.level, level) << c.w << "x" << c.h;
        EXPECT_EQ(c.bytes, bytes) << c.w << "x" << c.h;
    }
}

TEST_F(monitor_test, encoder_attributes_come_from_the_stream_settings)
{
    monitor_openwnds(1, "1080P_60");
    // Changed after the window is open but before the encoder is, since the encoder reads its
    // settings when it is opened.
    input_cfg[0].outputs[0].venc_bitrate = 4000;
    input_cfg[0].outputs[0].venc_codec = 36;
    input_cfg[0].outputs[0].venc_gop = 50;
    input_cfg[0].outputs[0].venc_prefer_framerate = 30;
    // Three are asked for; the single create shows the count is clamped as it is for windows.
    monitor_openvencs(3);
    EXPECT_EQ(1u, kit.count("venc_create"));
    soc::venc_attr a = kit.last_venc_attr();
    EXPECT_EQ(36u, a.codec);
    // The setting is in units of 1024 bits: 4000 * 1024 = 4096000.
    EXPECT_EQ(4096000u, a.bitrate);
    EXPECT_EQ(1280u, a.width);
    EXPECT_EQ(720u, a.height);
    EXPECT_EQ(3u, a.level);
    EXPECT_EQ(1843200u, a.stream_buffer);
    EXPECT_EQ(30u, a.target_fps);
    EXPECT_EQ(30u, a.input_fps);
    EXPECT_EQ(50u, a.gop);
    EXPECT_EQ(1u, a.quick_encode);
    EXPECT_EQ(20, a.tuning);
    EXPECT_NE(0u, monitor_venc_handle(0));
    EXPECT_EQ(36, monitor_venc_codec(0));
    EXPECT_NE(std::string::npos, log().find("monitor_openvenc chn:0 HI_HANDLE:"));

    // A setting saved later does not change how the running encoder's units are read.
    input_cfg[0].outputs[0].venc_codec = 4;
    EXPECT_EQ(36, monitor_venc_codec(0));

    monitor_closevencs(1);
    EXPECT_EQ(0u, monitor_venc_handle(0));
    std::vector<std::string> names = kit.call_names();
    // The last four calls. The encoder is stopped and detached from its input before anything is
    // destroyed.
    std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ((std::vector<std::string>{"venc_stop", "venc_detach_input", "venc_destroy", "win_destroy"}), tail);
}

TEST_F(monitor_test, refused_encoder_size_is_logged_not_fatal)
{
    monitor_openwnds(1, "1080P_60");
    kit.fail("venc_create", soc::err_invalid_param);
    // The refusal shows in the log and in the missing handle, not in the return value, so callers
    // have to look at the handle.
    EXPECT_EQ(0, monitor_openvencs(1));
    EXPECT_EQ(0u, monitor_venc_handle(0));
    EXPECT_NE(std::string::npos, log().find("Code:80510002"));
}

TEST_F(monitor_test, source_fps_caps_the_target_at_the_setting)
{
    monitor_openwnds(1, "1080P_60");
    input_cfg[0].outputs[0].venc_prefer_framerate = 30;
    monitor_openvencs(1);
    // The input rate follows the source, while the target is the smaller of source and setting:
    // with the setting at 30, a source of 60 gives 30 and one of 25 stays 25.
    struct {
        int fps;
        uint32_t in, target;
    } cases[] = {{25, 25, 25}, {60, 60, 30}, {30, 30, 30}};
    for (auto &c : cases) {
        monitor_setsourcefps(0, c.fps);
        soc::venc_attr a = kit.last_venc_attr();
        EXPECT_EQ(c.in, a.input_fps);
        EXPECT_EQ(c.target, a.target_fps);
    }
    EXPECT_NE(std::string::npos, log().find("monitor_setsourcefps chn:0 fps:60"));
    kit.fail("venc_get_attr", 1);
    kit.clear();
    kit.fail("venc_get_attr", 1);
    monitor_setsourcefps(0, 10);
    // When the current attributes can't be read there is nothing sound to change, so nothing is
    // written back.
    EXPECT_EQ(0u, kit.count("venc_set_attr"));
}

} // namespace
