// feed_pacing_test.cpp - a file read through the window player into the real soft SoC must keep
// playing: ordinary ffmpeg MP4s (B-frames, sound interleaved in chunks) once stalled after a second.
#include "config.h"
#include "monitor.h"
#include "player.h"
#include "player_test_util.h"
#include "soft_soc.h"
#include "weblog.h"

#include <gtest/gtest.h>

using namespace ptest;

namespace {

int json_int(const std::string &json, const std::string &key)
{
    size_t p = json.find("\"" + key + "\":");
    return p == std::string::npos ? -1 : atoi(json.c_str() + p + key.size() + 3);
}

} // namespace

TEST(feed_pacing, ordinary_mp4_files_play_on_through_the_soft_soc)
{
    temp_dir dir;
    weblog_set_path((dir.path + "/log").c_str());
    const std::string av = " -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000"
                           " -t 12 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest ";
    ASSERT_TRUE(ffmpeg(av + dir.path + "/plain.mp4"));
    ASSERT_TRUE(ffmpeg(av + "-movflags +faststart " + dir.path + "/faststart.mp4"));

    const double rate = 3;
    for (const char *name : {"plain.mp4", "faststart.mp4"}) {
        soc::soft_soc kit(dir.path + "/ctl");
        kit.set_clock_rate(rate);
        soc::set_kit(&kit);
        monitor_init("720P_50", "PAL", 1);
        monitor_openwnds(1, "720P_50");
        int opened = player_open_uri(0, (dir.path + "/" + name).c_str(), 1, 0, 0, 200);
        EXPECT_EQ(opened, 0) << name;
        // five seconds of picture and sound, at the sped-up clock (the limit only catches a hang)
        bool ok = opened == 0 && wait_for([&] {
            std::string s = kit.status_json();
            return json_int(s, "frames_decoded") >= 125 && json_int(s, "audio_ms") >= 5000;
        });
        std::string status = kit.status_json();
        player_close_uri(0);
        monitor_closewnds(1);
        monitor_deinit();
        soc::set_kit(nullptr);
        EXPECT_TRUE(ok) << name << ": " << status << "\n" << read_file(dir.path + "/log").substr(0, 20000);
    }
}
