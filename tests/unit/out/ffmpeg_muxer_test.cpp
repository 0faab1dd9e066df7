// ffmpeg_muxer_test.cpp - the FFmpeg muxer's open errors: bad parameters, a push target that
// refuses or never answers (the open must fail, and an interrupt must end it), masked URLs.
#include "config.h"
#include "ffmpeg_muxer.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

muxer_param valid_param(int type, const std::string &url = "")
{
    default_config();
    muxer_param p;
    p.enable = 1;
    p.type = type;
    p.video_codec = 4;
    p.width = 320;
    p.height = 240;
    p.frame_rate = 25;
    p.bitrate = 500;
    p.audio_enable = 1;
    p.sample_rate = 48000;
    p.channels = 2;
    p.audio_bitrate = 128000;
    p.ts_chunk_bytes = 7 * 188;
    p.audio_extradata = {0x11, 0x90};
    p.url = url;
    return p;
}

// A TCP port that accepts connections (the kernel completes them) but never says a word.
struct silent_listener {
    int fd = -1;
    int port = 0;
    silent_listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        listen(fd, 4);
        socklen_t n = sizeof a;
        getsockname(fd, (sockaddr *)&a, &n);
        port = ntohs(a.sin_port);
    }
    ~silent_listener() { close(fd); }
};

} // namespace

TEST(ffmpeg_muxer, parameters_of_zero_fail_the_open)
{
    struct row {
        const char *what;
        void (*spoil)(muxer_param &);
    } rows[] = {
        {"sample rate", [](muxer_param &p) { p.sample_rate = 0; }},
        {"audio bitrate", [](muxer_param &p) { p.audio_bitrate = 0; }},
        {"width", [](muxer_param &p) { p.width = 0; }},
        {"frame rate", [](muxer_param &p) { p.frame_rate = 0; }},
    };
    for (const row &r : rows) {
        ffmpeg_muxer m(nullptr);
        muxer_param p = valid_param(0);
        r.spoil(p);
        EXPECT_EQ(-1, m.open(p)) << r.what;
        EXPECT_EQ(-1, m.write_video((const uint8_t *)"\0\0\0\1", 4, 1, 0)) << r.what;
    }
}

TEST(ffmpeg_muxer, ts_output_opens_even_with_no_chunk_size)
{
    ffmpeg_muxer m(nullptr);
    muxer_param p = valid_param(0);
    p.ts_chunk_bytes = 0;
    EXPECT_EQ(0, m.open(p));
}

TEST(ffmpeg_muxer, refused_push_fails_the_open)
{
    silent_listener l;    // a port that was free and is closed again: connections are refused
    int port = l.port;
    close(l.fd);
    l.fd = -1;
    for (const char *scheme : {"rtsp", "rtmp"}) {
        ffmpeg_muxer m(nullptr);
        std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/live/x";
        EXPECT_EQ(-1, m.open(valid_param(std::string(scheme) == "rtmp" ? 3 : 7, url))) << scheme;
        EXPECT_EQ(-1, m.write_video((const uint8_t *)"\0\0\0\1", 4, 1, 0));
    }
}

TEST(ffmpeg_muxer, push_to_a_silent_server_is_interrupted)
{
    silent_listener l;
    for (const char *scheme : {"rtsp", "rtmp"}) {
        std::atomic<bool> abort{false};
        ffmpeg_muxer m(&abort);
        std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(l.port) + "/live/x";
        std::thread stopper([&] {
            usleep(300000);
            abort = true;
        });
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, m.open(valid_param(std::string(scheme) == "rtmp" ? 3 : 7, url))) << scheme;
        stopper.join();
        // Well below the open's own deadline: the interrupt ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8)) << scheme;
    }
}

TEST(ffmpeg_muxer, credentials_never_printed)
{
    silent_listener l;
    int port = l.port;
    close(l.fd);
    l.fd = -1;
    testing::internal::CaptureStdout();
    {
        ffmpeg_muxer m(nullptr);
        m.open(valid_param(3, "rtmp://admin:s3cret@127.0.0.1:" + std::to_string(port) + "/live/x"));
        ffmpeg_muxer m2(nullptr);
        m2.open(valid_param(7, "rtsp://admin:s3cret@127.0.0.1:" + std::to_string(port) + "/live/x"));
    }
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find("s3cret")) << out;
    EXPECT_NE(std::string::npos, out.find("admin:***@")) << out;
}
