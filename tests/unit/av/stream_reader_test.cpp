// stream_reader_test.cpp - the FFmpeg reader and the playlist player against files, a local HTTP
// server and a live TCP source made by ffmpeg on loopback: units, timestamps, gates, pacing, bounds,
// time-outs and reopening.
#include "tiny_player.h"
#include "tiny_stream_reader.h"
#include "player_test_util.h"
#include "weblog.h"

#include <gtest/gtest.h>

#include <deque>

using namespace ptest;

namespace {

struct media {
    temp_dir dir;
    std::string log;
    bool ok = true;

    std::string path(const std::string &name) const { return dir.path + "/" + name; }

    media()
    {
        const std::string av = " -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100"
                               " -t 2 -c:v libx264 -g 10 -bf 0 -c:a aac -b:a 64k ";
        ok = ffmpeg(av + path("a.ts")) && ffmpeg(av + "-movflags +faststart " + path("b.mp4")) &&
             ffmpeg(" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 -ac 1"
                    " -c:v libx265 -x265-params log-level=none:keyint=25:bframes=0 -tag:v hvc1 -c:a aac " + path("c.mp4")) &&
             ffmpeg(" -f lavfi -i color=c=red:size=64x64:rate=25 -frames:v 61 -c:v mjpeg " + path("f61.mkv")) &&
             ffmpeg(" -f lavfi -i color=c=red:size=64x64:rate=25 -frames:v 62 -c:v mjpeg " + path("f62.mkv")) &&
             ffmpeg(" -f lavfi -i color=c=blue:size=64x64:rate=25 -frames:v 100 -c:v libx264 -g 250 " +
                    path("still.mkv")) &&
             ffmpeg(" -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 60"
                    " -vf \"setpts=PTS+if(gte(N\\,30)\\,3/TB\\,0)\" -c:v libx264 -g 10 -bf 0 -an " + path("jump.ts")) &&
             ffmpeg(" -i " + path("a.ts") + " -c copy -bsf:a noise=amount=30 " + path("badaudio.ts"));
        log = path("log");
    }
};

media &files()
{
    static media m;
    return m;
}

class stream_reader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(files().ok) << "ffmpeg could not make the test media";
        unlink(files().log.c_str());
        weblog_set_path(files().log.c_str());
    }
    std::string log_text() { return read_file(files().log); }
};

// Reads an entry to its end (or for at most limit_ms, a hang); returns the last read result.
int play(tiny_stream_reader &r, int limit_ms = 60000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int res = 0;
    while (std::chrono::steady_clock::now() < end && (res = r.av_read_frame()) >= 0) {
    }
    return res;
}

bool has_nal(const std::vector<uint8_t> &au, bool hevc, int type)
{
    nal_walker w(au.data(), au.data() + au.size());
    const uint8_t *nal;
    size_t len;
    while (w.next(&nal, &len))
        if ((hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f) == type)
            return true;
    return false;
}

} // namespace

TEST_F(stream_reader, files_give_annexb_units_and_48k_planar_sound)
{
    struct file_case {
        const char *name;
        int codec;
        bool hevc;
    } cases[] = {{"a.ts", 100, false}, {"b.mp4", 100, false}, {"c.mp4", 101, true}};
    for (auto &c : cases) {
        recording_sink sink;
        tiny_stream_reader r;
        r.set_cachetime(200);
        ASSERT_EQ(r.open(files().path(c.name).c_str(), 0, &sink, true, 0, false), 0) << c.name;
        EXPECT_TRUE(r.is_vod()) << c.name;
        EXPECT_EQ(play(r), -1) << c.name;
        r.close();

        EXPECT_EQ(sink.mediainfo_calls, 1);
        EXPECT_TRUE(sink.have_video && sink.have_audio) << c.name;
        EXPECT_EQ(sink.info_codec, c.codec) << c.name;
        EXPECT_EQ(sink.info_fps, 25) << c.name;
        ASSERT_EQ(sink.video.size(), 50u) << c.name;
        auto &first = sink.video.front();
        EXPECT_EQ(first.key, 1) << c.name;
        EXPECT_EQ(first.width, 320);
        EXPECT_EQ(first.height, 240);
        EXPECT_TRUE(has_nal(first.bytes, c.hevc, c.hevc ? 33 : 7)) << c.name << ": no SPS in the key unit";
        for (size_t i = 1; i < sink.video.size(); ++i)
            EXPECT_NEAR(sink.video[i].pts - sink.video[i - 1].pts, 40000, 1000) << c.name << " unit " << i;
        // two seconds of sound, resampled to 48 kHz (AAC priming may trim a frame)
        EXPECT_NEAR((double)sink.audio_samples(), 96000.0, 4000.0) << c.name;
        EXPECT_NEAR((double)(sink.audio.front().pts - first.pts), 0.0, 100000.0) << c.name;
    }
    EXPECT_NE(log_text().find("input_mode:vod"), std::string::npos);
}

// Sound handed on before the first picture would become the timeline's base, and a picture a
// little earlier than it would start late: the picture goes first, the sound from its time on.
TEST_F(stream_reader, sound_is_handed_on_only_from_the_first_picture_on)
{
    struct order_sink : recording_sink {
        bool audio_before_video = false;
        int on_audio(int format, const int16_t *pcm, uint32_t length, int64_t pts, int wnd) override
        {
            {
                std::lock_guard<std::mutex> g(lock);
                audio_before_video = audio_before_video || video.empty();
            }
            return recording_sink::on_audio(format, pcm, length, pts, wnd);
        }
    };
    for (const char *name : {"a.ts", "b.mp4"}) {
        order_sink sink;
        tiny_stream_reader r;
        r.set_cachetime(200);
        ASSERT_EQ(r.open(files().path(name).c_str(), 0, &sink, true, 0, false), 0) << name;
        EXPECT_EQ(play(r), -1) << name;
        r.close();
        ASSERT_FALSE(sink.video.empty() || sink.audio.empty()) << name;
        EXPECT_FALSE(sink.audio_before_video) << name;
        EXPECT_GE(sink.audio.front().pts, sink.video.front().pts) << name;
        EXPECT_NEAR((double)sink.audio_samples(), 96000.0, 4000.0) << name;
    }
}

TEST_F(stream_reader, url_reader_options_are_cut_only_when_present)
{
    std::string ts = files().path("a.ts");
    struct opt_case {
        std::string url;
        int result;
        std::string opened;
        int64_t audio_us, video_us;
    } cases[] = {
        {ts + "?delay_audio=200", 0, ts, 200000, 0},
        {ts + "?x=1&delay_video=-40&delay_video=9", 0, ts, 0, -40000},
        {ts + "?x=1", -1, ts + "?x=1", 0, 0}, // opened whole, and no such file
        // held, not overflowed: 2^63 ms would wrap into any time stamp
        {ts + "?delay_audio=9223372036854775807&delay_video=-99999999999999", 0, ts, 1000000000000LL,
         -1000000000000LL},
    };
    for (auto &c : cases) {
        recording_sink sink;
        tiny_stream_reader r;
        EXPECT_EQ(r.open(c.url.c_str(), 0, &sink, true, 0, false), c.result) << c.url;
        EXPECT_EQ(r.url(), c.opened);
        EXPECT_EQ(r.delay_audio_us(), c.audio_us);
        EXPECT_EQ(r.delay_video_us(), c.video_us);
        if (c.result == 0 && c.audio_us == 200000) {
            play(r);
            // the sound is stamped 200 ms later than the picture it came with
            EXPECT_NEAR((double)(sink.audio.front().pts - sink.video.front().pts), 200000.0, 60000.0);
        }
        r.close();
    }
}

// A failed open leaves the options untouched: they are no sign of options the library refused.
TEST_F(stream_reader, opens_report_no_option_the_library_took)
{
    for (std::string url : {files().path("a.ts"), files().path("missing.ts")}) {
        recording_sink sink;
        tiny_stream_reader r;
        r.open(url.c_str(), 0, &sink, true, 0, false);
        r.close();
    }
    std::string text = log_text();
    EXPECT_NE(std::string::npos, text.find("missing.ts failed")) << text;
    EXPECT_EQ(std::string::npos, text.find("unsupported option")) << text;
}

TEST_F(stream_reader, frozen_input_needs_62_identical_units_and_still_pictures_play)
{
    struct frozen_case {
        const char *name;
        bool frozen;
        size_t units;
    } cases[] = {{"f61.mkv", false, 61}, {"f62.mkv", true, 61}, {"still.mkv", false, 100}};
    for (auto &c : cases) {
        unlink(files().log.c_str());
        recording_sink sink;
        tiny_stream_reader r;
        r.set_cachetime(0);
        ASSERT_EQ(r.open(files().path(c.name).c_str(), 0, &sink, false, 0, false), 0) << c.name;
        EXPECT_EQ(play(r), -1);
        ASSERT_TRUE(wait_for([&] { return sink.video_count() >= c.units; })) << c.name;
        r.close();
        EXPECT_EQ(sink.video_count(), c.units) << c.name;
        EXPECT_EQ(log_text().find("frozen input") != std::string::npos, c.frozen) << c.name;
    }
}

TEST_F(stream_reader, bad_audio_packets_are_dropped_and_counted_and_the_entry_plays_on)
{
    recording_sink sink;
    tiny_stream_reader r;
    r.set_cachetime(0);
    ASSERT_EQ(r.open(files().path("badaudio.ts").c_str(), 0, &sink, true, 0, false), 0);
    EXPECT_EQ(play(r), -1);   // the end of the file
    ASSERT_TRUE(wait_for([&] { return sink.video_count() >= 48; }));
    r.close();
    EXPECT_GT(r.bad_audio_packets(), 5);
    std::string log = log_text();
    size_t first = log.find("bad packet dropped");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("bad packet dropped", first + 1), std::string::npos);   // one line per 10 s
    EXPECT_EQ(log.find("in a row"), std::string::npos);
}

TEST_F(stream_reader, timestamp_jump_over_a_second_ends_the_entry)
{
    recording_sink sink;
    tiny_stream_reader r;
    r.set_cachetime(0);
    ASSERT_EQ(r.open(files().path("jump.ts").c_str(), 0, &sink, false, 0, false), 0);
    EXPECT_EQ(play(r), -1);
    r.close();
    std::string log = log_text();
    EXPECT_NE(log.find("deal_video_packet chn:0 pts:"), std::string::npos) << log;
    EXPECT_EQ(log.find("vod drain finished"), std::string::npos);
    EXPECT_LE(sink.video_count(), 31u); // the unit after the jump is queued, nothing later
}

TEST_F(stream_reader, feed_gates_follow_the_soc_levels)
{
    recording_sink sink;
    auto set = [&](int w, uint32_t v) {
        std::lock_guard<std::mutex> g(sink.lock);
        sink.status.word[w] = v;
    };
    sink.status_result = 0;
    set(1, 300); // above the audio high mark of 200: sound waits
    set(2, 1 << 20);
    set(3, 1 << 20);
    set(6, 10); // no room for any picture: it waits at the front
    set(7, 1 << 20);
    tiny_stream_reader r;
    r.set_cachetime(200);
    ASSERT_EQ(r.open(files().path("b.mp4").c_str(), 0, &sink, true, 0, false), 0);
    for (int i = 0; i < 400 && r.av_read_frame() >= 0; ++i) {
    }
    ASSERT_TRUE(wait_for([&] { return log_text().find("prefill ready") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.audio_samples(), 0u);
    EXPECT_EQ(sink.video_count(), 0u);
    set(6, 1 << 20); // room again: the held picture goes (the sound waits for the first one anyway)
    EXPECT_TRUE(wait_for([&] { return sink.video_count() > 0; }));
    EXPECT_EQ(sink.audio_samples(), 0u);
    set(1, 170); // between the marks: the gate stays closed
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.audio_samples(), 0u);
    set(1, 0); // bytes only: a third of the buffer in use keeps it closed
    set(5, (1 << 20) / 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.audio_samples(), 0u);
    set(5, (1 << 20) / 8); // an eighth opens it
    EXPECT_TRUE(wait_for([&] { return sink.audio_samples() > 0; }));
    r.close();

    // a unit that can never fit the buffer is dropped rather than held for ever
    recording_sink small;
    small.status_result = 0;
    small.status.word[2] = 10;
    small.status.word[6] = 10;
    tiny_stream_reader r2;
    r2.set_cachetime(0);
    ASSERT_EQ(r2.open(files().path("f61.mkv").c_str(), 0, &small, false, 0, false), 0);
    EXPECT_EQ(play(r2), -1);
    r2.close();
    EXPECT_EQ(small.video_count(), 0u);
    EXPECT_NE(log_text().find("larger than the buffer"), std::string::npos);
}

TEST_F(stream_reader, a_file_is_read_ahead_only_up_to_its_limit)
{
    recording_sink sink;
    sink.video_result = 1; // the SoC stays full
    sink.audio_result = 1;
    tiny_stream_reader r;
    r.set_cachetime(100); // limit = max(400 ms, 500 ms)
    ASSERT_EQ(r.open(files().path("a.ts").c_str(), 0, &sink, true, 0, false), 0);
    int waits = 0;
    for (int i = 0; i < 1000; ++i)
        if (r.av_read_frame() == 1)
            ++waits;
    EXPECT_GT(waits, 0);
    // The feed takes a unit off and puts it back when the SoC refuses it, so for a moment the
    // span reads one unit short and the reader may take one more: limit plus two 40 ms units.
    EXPECT_LE(r.video_cache_span(), 580000);
    EXPECT_LE(r.audio_cache_span(), 580000);
    EXPECT_GE(std::max(r.video_cache_span(), r.audio_cache_span()), 500000);
    r.close();
    EXPECT_NE(log_text().find("vod backpressure"), std::string::npos);
}

namespace {

// A sink that plays like the soft SoC, sped up: bounded buffers, sound consumed in real time
// (times the rate) drives the clock, the wall clock carries on when the sound runs dry, and a
// picture leaves the buffer when its time has come. It reports its levels as the SoC does.
struct playing_sink : librtspc_callback_i {
    struct unit {
        int64_t pts; // us
        uint32_t bytes;
    };
    std::mutex lock;
    std::deque<unit> vbuf, abuf;
    uint32_t vused = 0, aused = 0, head = 0;
    const uint32_t vcap = 8 << 20, acap = 384 << 10;
    double clock = 0; // us
    bool clock_valid = false, audio_running = false;
    int64_t first_shown = INT64_MIN, last_shown = INT64_MIN;
    int64_t audio_played_us = 0;
    const double rate;
    std::atomic<bool> run{true};
    std::thread ticker;

    explicit playing_sink(double r) : rate(r), ticker([this] { tick_loop(); }) {}
    ~playing_sink()
    {
        run = false;
        ticker.join();
    }
    // Media time shown so far.
    int64_t shown_us()
    {
        std::lock_guard<std::mutex> g(lock);
        return first_shown == INT64_MIN ? 0 : last_shown - first_shown;
    }
    int64_t played_us()
    {
        std::lock_guard<std::mutex> g(lock);
        return audio_played_us;
    }

    void tick_loop()
    {
        auto last = std::chrono::steady_clock::now();
        while (run) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            auto now = std::chrono::steady_clock::now();
            double dt = std::chrono::duration<double, std::micro>(now - last).count() * rate;
            last = now;
            std::lock_guard<std::mutex> g(lock);
            double wall_left = dt;
            if (!abuf.empty()) {
                if (!audio_running) {
                    audio_running = true;
                    clock = (double)abuf.front().pts + head / 0.192;
                    clock_valid = true;
                    wall_left = 0;
                } else {
                    uint64_t want = (uint64_t)(dt * 0.192) & ~3ull, got = 0;
                    while (got < want && !abuf.empty()) {
                        uint32_t take = (uint32_t)std::min<uint64_t>(abuf.front().bytes - head, want - got);
                        head += take;
                        got += take;
                        if (head >= abuf.front().bytes) {
                            aused -= abuf.front().bytes;
                            head = 0;
                            abuf.pop_front();
                        }
                    }
                    clock += got / 0.192;
                    audio_played_us += (int64_t)(got / 0.192);
                    wall_left = (want - got) / 0.192;
                    if (got < want)
                        audio_running = false;
                }
            } else {
                audio_running = false;
            }
            if (clock_valid)
                clock += wall_left;
            if (!vbuf.empty() && !clock_valid) {
                clock = (double)vbuf.front().pts;
                clock_valid = true;
            }
            while (!vbuf.empty() && (double)vbuf.front().pts <= clock) {
                if (first_shown == INT64_MIN)
                    first_shown = vbuf.front().pts;
                last_shown = std::max(last_shown, vbuf.front().pts);
                vused -= vbuf.front().bytes;
                vbuf.pop_front();
            }
        }
    }

    int on_mediainfo(int, bool, bool) override { return 0; }
    int on_video(int, const uint8_t *, int length, int64_t pts, int, int, int, int) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (vused + (uint32_t)length > vcap)
            return 1;
        vbuf.push_back({pts, (uint32_t)length});
        vused += (uint32_t)length;
        return 0;
    }
    int on_audio(int, const int16_t *, uint32_t length, int64_t pts, int) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (aused + length > acap)
            return 1;
        abuf.push_back({pts, length});
        aused += length;
        return 0;
    }
    int on_error(int, int) override { return 0; }
    int on_video_info(int, int, int, int, int, int, int) override { return 0; }
    int get_status(int, decoder_status *st) override
    {
        std::lock_guard<std::mutex> g(lock);
        *st = decoder_status{};
        if (!vbuf.empty()) {
            double ms = clock_valid ? (vbuf.back().pts - clock) / 1000.0 : (vbuf.back().pts - vbuf.front().pts) / 1000.0;
            st->word[0] = ms > 0 ? (uint32_t)ms : 0;
        }
        st->word[1] = (uint32_t)((aused - head) / 192);
        st->word[2] = vcap;
        st->word[3] = acap;
        st->word[4] = vused;
        st->word[5] = aused;
        st->word[6] = vcap - vused;
        st->word[7] = acap - aused;
        return 0;
    }
};

} // namespace

// Files whose streams lie apart (fragments of 2 s, sound that ends early) must not stall: the
// read-ahead limit of one stream may not starve the other one that the playback waits for.
TEST_F(stream_reader, files_with_streams_far_apart_keep_playing)
{
    const std::string pic = " -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=sample_rate=48000";
    const std::string enc = " -t 8 -c:v libx264 -preset veryfast -c:a aac ";
    struct file_case {
        const char *name;
        std::string args;
        bool sound_throughout;
    } cases[] = {
        // video fragments of 2 s, each followed by its sound: the demuxer runs a second ahead on video
        {"fragments.mp4", pic + enc + "-g 50 -movflags +frag_keyframe+empty_moov -frag_duration 2000000 ", true},
        {"audio_short.mp4", pic + ":duration=1" + enc + "-g 25 ", false},
    };
    const double rate = 4;
    for (auto &c : cases) {
        ASSERT_TRUE(ffmpeg(c.args + files().path(c.name))) << c.name;
        unlink(files().log.c_str());
        playing_sink sink(rate);
        tiny_stream_reader r;
        r.set_cachetime(200);
        ASSERT_EQ(r.open(files().path(c.name).c_str(), 0, &sink, true, 0, false), 0) << c.name;
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            while (!stop && r.av_read_frame() >= 0) {
            }
        });
        bool ok = wait_for([&] { return sink.shown_us() >= 5000000; });
        stop = true;
        worker.join();
        r.close();
        EXPECT_TRUE(ok) << c.name << ": shown " << sink.shown_us() / 1000 << " ms\n" << log_text();
        if (c.sound_throughout) {
            EXPECT_GE(sink.played_us(), 4000000) << c.name;
        }
    }
}

TEST_F(stream_reader, http_server_files_play)
{
    int port = free_port();
    child server("/usr/bin/python3 -m http.server --bind 127.0.0.1 " + std::to_string(port) + " --directory " +
                 files().dir.path + " >/dev/null 2>&1");
    for (const char *name : {"a.ts", "b.mp4"}) {
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + name;
        recording_sink sink;
        tiny_stream_reader r;
        int res = -1;
        for (int attempt = 0; attempt < 300 && res != 0; ++attempt) { // the server may still be starting
            res = r.open(url.c_str(), 0, &sink, true, 0, false);
            if (res != 0) {
                r.close();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ASSERT_EQ(res, 0) << url;
        EXPECT_EQ(play(r), -1);
        r.close();
        // the MP4 is a file ("vod") and plays whole; the TS from a server without ranges has no
        // duration, so it plays as a live input from its third key frame
        bool vod = std::string(name) == "b.mp4";
        EXPECT_GE(sink.video_count(), vod ? 50u : 10u) << url;
        EXPECT_GT(sink.audio_samples(), vod ? 80000u : 10000u) << url;
    }
}

namespace {

// A live MPEG-TS source: ffmpeg listening on a loopback TCP port, paced in real time.
std::string live_source_cmd(int port, int gop)
{
    return "ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=160x120:rate=25"
           " -f lavfi -i sine=sample_rate=48000 -c:v libx264 -preset ultrafast -tune zerolatency -g " +
           std::to_string(gop) + " -bf 0 -c:a aac -f mpegts 'tcp://127.0.0.1:" + std::to_string(port) +
           "?listen=1' >/dev/null 2>&1";
}

} // namespace

TEST_F(stream_reader, live_input_starts_at_its_third_key_frame_with_sound_held_back)
{
    int port = free_port();
    child source(live_source_cmd(port, 5)); // a key frame every 200 ms
    recording_sink sink;
    tiny_stream_reader r;
    r.set_cachetime(0); // timestamps from 0: the first shown unit tells which key frame it was
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    int res = -1;
    for (int attempt = 0; attempt < 300 && res != 0; ++attempt) {
        res = r.open(url.c_str(), 0, &sink, true, 0, false);
        if (res != 0) {
            r.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_EQ(res, 0);
    EXPECT_FALSE(r.is_vod());
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop && r.av_read_frame() >= 0) {
        }
    });
    bool got = wait_for([&] { return sink.video_count() > 5 && sink.audio_samples() > 0; });
    stop = true;
    reader.join();
    r.close();
    ASSERT_TRUE(got);
    std::lock_guard<std::mutex> g(sink.lock);
    // Key frames at 0, 200, 400 ms: nothing of the first two GOPs is handed on. With no cache a
    // unit not yet handed on when the next one comes is dropped (the live input's real time):
    // on a machine that kept up the first one handed on is the third key frame itself.
    const bool dropped = log_text().find("deal_video_packet chn:0 drop pts:") != std::string::npos;
    for (const auto &u : sink.video)
        EXPECT_GE(u.pts, 340000);
    if (!dropped) {
        EXPECT_EQ(sink.video.front().key, 1);
        EXPECT_NEAR((double)sink.video.front().pts, 400000.0, 60000.0);
    }
    EXPECT_GE(sink.audio.front().pts, sink.video.front().pts - 100000);
}

TEST_F(stream_reader, dead_source_is_reopened_with_back_off_and_comes_back)
{
    int port = free_port();
    std::unique_ptr<child> source(new child(live_source_cmd(port, 5)));
    recording_sink sink;
    tiny_player p;
    p.set_cachetime(100);
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(p.open(url.c_str(), 0, &sink, true, 0), 0);
    EXPECT_EQ(p.open(url.c_str(), 0, &sink, true, 0), 1);
    ASSERT_TRUE(wait_for([&] { return sink.video_count() > 10; }));

    source->stop();
    // The opens after the loss, as they appear: each failed one waits 1 s, then 2 s, ... before
    // the next. The gaps are lower bounds whatever the machine's speed; a tight loop breaks them.
    size_t opens_before = count_lines(log_text(), "tiny_stream_reader open wnd");
    std::vector<std::chrono::steady_clock::time_point> opens;
    EXPECT_TRUE(wait_for([&] {
        size_t n = count_lines(log_text(), "tiny_stream_reader open wnd") - opens_before;
        while (opens.size() < n)
            opens.push_back(std::chrono::steady_clock::now());
        return opens.size() >= 3;
    }, 60000));
    ASSERT_GE(opens.size(), 3u);
    auto gap_ms = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(opens[i] - opens[i - 1]).count();
    };
    EXPECT_GE(gap_ms(1), 900);
    EXPECT_GE(gap_ms(2), 1900);
    EXPECT_NE(log_text().find("retry in 2000ms"), std::string::npos);
    EXPECT_GE(sink.errors, 1);

    size_t shown = sink.video_count();
    source.reset(new child(live_source_cmd(port, 5)));
    EXPECT_TRUE(wait_for([&] { return sink.video_count() > shown + 10; })) << log_text();
    EXPECT_EQ(p.close(), 0);
}

TEST_F(stream_reader, close_during_a_hung_open_returns_promptly)
{
    // a server that accepts the connection and never answers
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live.ts";

    recording_sink sink;
    tiny_player p;
    ASSERT_EQ(p.open(url.c_str(), 0, &sink, true, 0), 0);
    ASSERT_TRUE(wait_for([&] { return log_text().find("calling avformat_open_input") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.close(), 0);
    // the HTTP time-out is 32 s; only the closing flag can end the open well before it
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(16));
    EXPECT_NE(log_text().find("interrupt notify close"), std::string::npos);
    ::close(fd);
}

TEST_F(stream_reader, usb_playlist_plays_every_file_in_turn_and_loops)
{
    temp_dir stick;
    std::string dir = stick.path + "/";
    tiny_player::set_usb_dir(dir);
    EXPECT_TRUE(tiny_player::build_playlist(dir + "*.*", 0).empty()); // no media file: nothing to play
    EXPECT_EQ(tiny_player::build_playlist("rtsp://h/x", 0), std::vector<std::string>{"rtsp://h/x"});

    ASSERT_EQ(std::system(("cp " + files().path("a.ts") + " " + files().path("b.mp4") + " " + dir).c_str()), 0);
    ASSERT_EQ(std::system(("echo hi > " + dir + "notes.txt").c_str()), 0);
    auto list = tiny_player::build_playlist(dir + "*.*", 0);
    EXPECT_EQ(list, (std::vector<std::string>{dir + "*.*", dir + "a.ts", dir + "b.mp4"}));

    recording_sink sink;
    tiny_player p;
    p.set_cachetime(0);
    ASSERT_EQ(p.open((dir + "*.*").c_str(), 0, &sink, true, 0), 0);
    // pattern (fails, about 1 s), a.ts, b.mp4, pattern again, a.ts ...
    EXPECT_TRUE(wait_for([&] { return count_lines(log_text(), "tiny_stream_reader open wnd:0 url:" + dir + "a.ts") >= 2; }));
    p.close();
    std::string log = log_text();
    size_t pa = log.find("tiny_stream_reader open wnd:0 url:" + dir + "*.*");
    size_t a = log.find("tiny_stream_reader open wnd:0 url:" + dir + "a.ts");
    size_t b = log.find("tiny_stream_reader open wnd:0 url:" + dir + "b.mp4");
    EXPECT_LT(pa, a);
    EXPECT_LT(a, b);
    EXPECT_GE(sink.video_count(), 100u);
    EXPECT_GT(sink.audio_samples(), 150000u);
    tiny_player::set_usb_dir("/tmp/usb/");
}

TEST_F(stream_reader, rtsp_alternates_udp_and_tcp_even_when_an_attempt_fails)
{
    // nothing listens there: every attempt fails at once, and the next uses the other transport
    std::string url = "rtsp://127.0.0.1:" + std::to_string(free_port()) + "/live";
    recording_sink sink;
    tiny_player p;
    ASSERT_EQ(p.open(url.c_str(), 0, &sink, true, 0), 0);
    ASSERT_TRUE(wait_for([&] { return count_lines(log_text(), "over rtsp_transport_") >= 2; }));
    p.close();
    std::string log = log_text();
    size_t udp = log.find("over rtsp_transport_udp mod"), tcp = log.find("over rtsp_transport_tcp mod");
    ASSERT_NE(udp, std::string::npos);
    ASSERT_NE(tcp, std::string::npos);
    EXPECT_LT(udp, tcp);
}
