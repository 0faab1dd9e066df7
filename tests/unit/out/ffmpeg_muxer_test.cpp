// ffmpeg_muxer_test.cpp - the FFmpeg muxer's open errors: bad parameters, a push target that
// refuses or never answers (the open must fail, and an interrupt must end it), masked URLs; and
// sound and picture kept at their distance on one timeline.
#include "config.h"
#include "ffmpeg_muxer.h"
#include "out_fixture.h"
#include "test_util.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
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
    muxer_param p = make_muxer_param(type);
    p.url = url;
    return p;
}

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
    silent_listener l(4);    // a port that was free and is closed again: connections are refused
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
    silent_listener l(4);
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
    silent_listener l(4);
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

namespace {

struct timed {
    bool video;
    int64_t pts;
};

// First timestamp (ms) and packet count of each track of an FLV file, keyed by "video"/"audio".
std::map<std::string, std::pair<int64_t, int>> read_tracks(const std::string &path)
{
    std::map<std::string, std::pair<int64_t, int>> got;
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) != 0)
        return got;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(in, pkt) == 0) {
        AVStream *st = in->streams[pkt->stream_index];
        std::string kind = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
        int64_t ms = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000});
        auto it = got.find(kind);
        if (it == got.end())
            got[kind] = {ms, 1};
        else
            it->second.second++;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return got;
}

} // namespace

// The picture reaches the muxer later than the sound of the same moment (or the other way round);
// the output keeps the distance between their timestamps whichever track comes first.
TEST(ffmpeg_muxer, tracks_keep_their_distance_whichever_comes_first)
{
    std::vector<out_unit> all = make_h264_clip(50, 320, 240, 25, 25);
    ASSERT_FALSE(all.empty()) << "libx264 missing";
    // the slot keeps the parameter sets for the open and hands on only pictures
    std::vector<out_unit> clip;
    for (const out_unit &u : all)
        if (u.kind != 2 || clip.empty())
            clip.push_back(u);
    std::vector<uint8_t> adts = make_adts_frame();
    struct row {
        const char *what;
        int64_t audio_start;    // first sound time; the picture starts at 1000
        int audio_ahead;        // sound packets written before the first picture
        int audio_count;
        int64_t want;           // first audio minus first video in the output
    } rows[] = {
        {"sound arrives first, later times", 1240, 12, 40, 240},
        {"picture arrives first, sound earlier", 900, 0, 40, -100},
        {"no sound at all", 0, 0, 0, 0},
    };
    test_util::temp_dir dir("muxer_test");
    ASSERT_FALSE(dir.path.empty());
    for (const row &r : rows) {
        std::string path = dir.path + "/out.flv";
        {
            ffmpeg_muxer m(nullptr);
            muxer_param p = valid_param(3, path);
            p.video_extradata = clip[0].bytes;    // the first unit carries the parameter sets
            ASSERT_EQ(0, m.open(p)) << r.what;
            std::vector<timed> order;
            int a = 0;
            for (; a < r.audio_ahead; a++)
                order.push_back({false, r.audio_start + a * 1024 * 1000 / 48000});
            for (size_t v = 1; v < clip.size(); v++) {
                order.push_back({true, 1000 + clip[v].pts});
                if (a < r.audio_count) {
                    order.push_back({false, r.audio_start + a * 1024 * 1000 / 48000});
                    a++;
                }
            }
            for (; a < r.audio_count; a++)
                order.push_back({false, r.audio_start + a * 1024 * 1000 / 48000});
            size_t v = 1;
            for (const timed &t : order) {
                if (t.video) {
                    EXPECT_EQ(0, m.write_video(clip[v].bytes.data(), (int)clip[v].bytes.size(), clip[v].kind, t.pts))
                        << r.what;
                    v++;
                } else {
                    EXPECT_EQ(0, m.write_audio(adts.data(), (int)adts.size(), 0, t.pts)) << r.what;
                }
            }
        }
        auto got = read_tracks(path);
        ASSERT_EQ(1u, got.count("video")) << r.what;
        EXPECT_EQ((int)clip.size() - 1, got["video"].second) << r.what;
        if (r.audio_count == 0) {
            EXPECT_EQ(0u, got.count("audio")) << r.what;
        } else {
            ASSERT_EQ(1u, got.count("audio")) << r.what;
            EXPECT_EQ(r.audio_count, got["audio"].second) << r.what;
            EXPECT_EQ(r.want, got["audio"].first - got["video"].first) << r.what;
        }
        unlink(path.c_str());
    }
}
