// aenc_manage_test.cpp - the audio encoder engine through its sink: AAC ADTS that FFmpeg decodes,
// Opus that libopus decodes back to the tone, G.711 behind a low-pass, times on the player's
// timeline across gaps, and the two queue bounds.
#include "aenc_manage.h"
#include "config.h"
#include "g711.h"
#include "test_util.h"
#include "weblog.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <opus.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct unit {
    std::vector<uint8_t> bytes;
    int64_t pts;
};

// Everything the engine hands out, and gates that hold a worker inside the sink.
struct capture {
    std::mutex m;
    std::vector<unit> aac, opus, g711;
    bool hold_aac = false;
    bool hold_g711 = false;
    int aac_waiting = 0;
    int g711_waiting = 0;
    std::condition_variable cv;

    void add(std::vector<unit> &to, const uint8_t *d, int n, int64_t pts, bool &hold, int &waiting)
    {
        std::unique_lock<std::mutex> lk(m);
        to.push_back(unit{std::vector<uint8_t>(d, d + n), pts});
        waiting++;
        cv.notify_all();
        cv.wait(lk, [&] { return !hold; });
        waiting--;
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        hold_aac = hold_g711 = false;
        cv.notify_all();
    }
    size_t count(std::vector<unit> &v)
    {
        std::lock_guard<std::mutex> g(m);
        return v.size();
    }
    std::vector<unit> copy(std::vector<unit> &v)
    {
        std::lock_guard<std::mutex> g(m);
        return v;
    }
};

capture *cap = nullptr;

void sink_aac(int, const uint8_t *d, int n, int64_t pts)
{
    cap->add(cap->aac, d, n, pts, cap->hold_aac, cap->aac_waiting);
}

void sink_opus(int, const uint8_t *d, int n, int64_t pts)
{
    bool never = false;
    int waiting = 0;
    cap->add(cap->opus, d, n, pts, never, waiting);
}

int sink_g711(int, const uint8_t *d, int n, int64_t pts, int rate)
{
    EXPECT_EQ(rate, 8000);
    cap->add(cap->g711, d, n, pts, cap->hold_g711, cap->g711_waiting);
    return 0;
}

const aenc_sink test_sink = {sink_aac, sink_opus, sink_g711};

// The limit only catches a hang: the machine may be busy.
bool wait_until(const std::function<bool()> &done, int timeout_ms = test_util::hang_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (done())
            return true;
        usleep(5000);
    }
    return done();
}

using test_util::read_file;

std::string run(const std::string &cmd)
{
    return test_util::command_output(cmd);
}

// Planar 16-bit stereo chunk: tones in each channel (0 Hz = silence), plus a little noise when asked.
std::vector<uint8_t> tone_chunk(int samples, int64_t first_sample, double left_hz, double right_hz, double amp,
                                double noise = 0)
{
    std::vector<int16_t> s(samples * 2);
    for (int i = 0; i < samples; i++) {
        double t = (double)(first_sample + i) / 48000;
        double n = noise ? noise * ((rand() % 2001) - 1000) / 1000.0 : 0;
        s[i] = (int16_t)lrint(amp * sin(2 * M_PI * left_hz * t) + n);
        s[samples + i] = (int16_t)lrint(amp * sin(2 * M_PI * right_hz * t) + n);
    }
    return std::vector<uint8_t>((uint8_t *)s.data(), (uint8_t *)(s.data() + s.size()));
}

double rms(const int16_t *s, int n, int step = 1)
{
    double sum = 0;
    for (int i = 0; i < n; i++)
        sum += (double)s[i * step] * s[i * step];
    return n ? sqrt(sum / n) : 0;
}

double tone_hz(const int16_t *s, int n, int step, int rate)
{
    int crossings = 0;
    for (int i = 1; i < n; i++)
        if ((s[(i - 1) * step] < 0) != (s[i * step] < 0))
            crossings++;
    return crossings / 2.0 / ((double)n / rate);
}

class aenc : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_path = dir.path + "/log";
        weblog_set_path(log_path.c_str());
        cap = &captured;
        aenc_set_sink(&test_sink);
        saved_adv = adv_cfg;
        saved_wnd = window_cfg[0];
        saved_in = input_cfg[0];
        adv_cfg.video_only = 0;
        adv_cfg.rtsp_g711_8k = 1;
        window_cfg[0].audio_enable = 1;
        input_cfg[0].aac_path = 0;
        input_cfg[0].audio_bitrate = 128000;
        input_cfg[0].outputs[0].targets.webrtc_p2p_http_enable = 1;
    }
    void TearDown() override
    {
        captured.release();
        engine.stop();
        aenc_set_sink(nullptr);
        adv_cfg = saved_adv;
        window_cfg[0] = saved_wnd;
        input_cfg[0] = saved_in;
    }

    std::string log() { return read_file(log_path); }

    // Pushes one chunk and lets at most 8 wait: every chunk makes one G.711 frame on the PCM
    // worker, which shows how far it has got.
    void push_paced(const std::vector<uint8_t> &c, int64_t pts)
    {
        engine.push_pcm(0, c.data(), (int)c.size(), pts);
        pushed_chunks++;
        ASSERT_TRUE(wait_until([&] { return captured.count(captured.g711) + 8 >= pushed_chunks; }));
    }

    // Seconds of sound in 10 ms chunks from pts on.
    void push_tone(double seconds, int64_t pts, double left_hz, double right_hz, double amp, double noise = 0)
    {
        int chunks = (int)lrint(seconds * 100);
        for (int i = 0; i < chunks; i++) {
            push_paced(tone_chunk(480, pushed_samples, left_hz, right_hz, amp, noise), pts + i * 10);
            pushed_samples += 480;
        }
    }

    test_util::temp_dir dir{"aenc_test"};
    std::string log_path;
    capture captured;
    aenc_manage engine;
    int64_t pushed_samples = 0;
    size_t pushed_chunks = 0;
    advanced_config saved_adv;
    window_config saved_wnd;
    input_config saved_in;
};

std::vector<uint8_t> joined(const std::vector<unit> &units)
{
    std::vector<uint8_t> all;
    for (const unit &u : units)
        all.insert(all.end(), u.bytes.begin(), u.bytes.end());
    return all;
}

} // namespace

TEST_F(aenc, aac_is_lc_48k_stereo_adts_at_the_bit_rate_that_ffmpeg_decodes_without_errors)
{
    ASSERT_EQ(engine.start(0), 0);
    push_tone(3, 1000, 440, 1000, 8000, 2000);
    ASSERT_TRUE(wait_until([&] { return captured.count(captured.aac) >= 138; }));
    engine.stop();
    std::vector<unit> frames = captured.copy(captured.aac);

    for (const unit &f : frames) {
        ASSERT_GE(f.bytes.size(), 8u);
        EXPECT_EQ(f.bytes[0], 0xFF);
        EXPECT_EQ(f.bytes[1], 0xF1);
        EXPECT_EQ(f.bytes[2], 0x4C);
        EXPECT_EQ(f.bytes[3] & 0xFC, 0x80);
        EXPECT_EQ(f.bytes[6], 0xFC);
        size_t len = ((f.bytes[3] & 3) << 11) | (f.bytes[4] << 3) | (f.bytes[5] >> 5);
        EXPECT_EQ(len, f.bytes.size());
    }
    // base + samples_sent in ms, rounded (1024 samples are 21.33 ms), less the encoder's start-up
    // delay of 1024 samples: a frame's time is that of the sound it decodes to.
    EXPECT_EQ(frames[0].pts, 979);
    EXPECT_EQ(frames[1].pts, 1000);
    EXPECT_EQ(frames[2].pts, 1022);

    std::string file = dir.path + "/out.aac";
    std::vector<uint8_t> all = joined(frames);
    std::ofstream(file, std::ios::binary).write((const char *)all.data(), all.size());
    std::string errors = run("ffmpeg -nostdin -v error -i " + file + " -f null - 2>&1");
    EXPECT_EQ(errors, "");
    std::string info = run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of "
                           "default=nw=1 " + file + " 2>&1");
    EXPECT_NE(info.find("codec_name=aac"), std::string::npos) << info;
    EXPECT_NE(info.find("profile=LC"), std::string::npos) << info;
    EXPECT_NE(info.find("sample_rate=48000"), std::string::npos) << info;
    EXPECT_NE(info.find("channels=2"), std::string::npos) << info;
    double seconds = frames.size() * 1024 / 48000.0;
    double kbps = (all.size() - 7 * frames.size()) * 8 / seconds / 1000;
    EXPECT_NEAR(kbps, 128, 128 * 0.2);

    // The decoded left channel is the 440 Hz tone.
    std::string raw = run("ffmpeg -nostdin -v error -i " + file + " -af 'pan=mono|c0=c0,lowpass=f=600' -f s16le -");
    const int16_t *pcm = (const int16_t *)raw.data() + 4800;
    int n = (int)raw.size() / 2 - 9600;
    ASSERT_GT(n, 48000);
    EXPECT_NEAR(rms(pcm, n), 8000 / sqrt(2.0), 1000);
    EXPECT_LT(std::abs(tone_hz(pcm, n, 1, 48000) - 440), 60);
}

TEST_F(aenc, opus_frames_of_20ms_decode_back_to_the_input_tone)
{
    input_cfg[0].aac_path = 1;
    ASSERT_EQ(engine.start(0), 0);
    push_tone(1, 5000, 440, 880, 10000);
    ASSERT_TRUE(wait_until([&] { return captured.count(captured.opus) >= 50; }));
    engine.stop();
    std::vector<unit> packets = captured.copy(captured.opus);
    EXPECT_EQ(captured.count(captured.aac), 0u);

    int err = 0;
    OpusDecoder *dec = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<int16_t> pcm;
    for (size_t i = 0; i < packets.size(); i++) {
        EXPECT_EQ(packets[i].pts, 5000 + (int64_t)i * 20);
        EXPECT_EQ(opus_packet_get_nb_samples(packets[i].bytes.data(), (int)packets[i].bytes.size(), 48000), 960);
        int16_t out[960 * 2];
        ASSERT_EQ(opus_decode(dec, packets[i].bytes.data(), (int)packets[i].bytes.size(), out, 960, 0), 960);
        pcm.insert(pcm.end(), out, out + 1920);
    }
    opus_decoder_destroy(dec);
    // Skip the encoder's start-up; both channels carry their tone at the input's level.
    const int16_t *s = pcm.data() + 2 * 4800;
    int n = (int)pcm.size() / 2 - 4800;
    EXPECT_NEAR(tone_hz(s, n, 2, 48000), 440, 15);
    EXPECT_NEAR(tone_hz(s + 1, n, 2, 48000), 880, 25);
    EXPECT_NEAR(rms(s, n, 2), 10000 / sqrt(2.0), 10000 / sqrt(2.0) * 0.3);
}

TEST_F(aenc, g711_is_160_codes_per_20ms_with_the_chunk_time_and_the_upper_band_filtered_out)
{
    window_cfg[0].audio_enable = 0;    // G.711 alone
    ASSERT_EQ(engine.start(0), 0);
    struct band {
        double hz;
        double min_rms, max_rms;
    } bands[] = {{1000, 10000 / sqrt(2.0) * 0.85, 10000 / sqrt(2.0) * 1.15}, {7000, 0, 10000 / sqrt(2.0) * 0.01}};
    int64_t pts = 100;
    for (const band &b : bands) {
        size_t before = captured.count(captured.g711);
        for (int i = 0; i < 25; i++, pts += 20) {
            std::vector<uint8_t> c = tone_chunk(960, i * 960, b.hz, b.hz, 10000);
            engine.push_pcm(0, c.data(), 3840, pts);
        }
        ASSERT_TRUE(wait_until([&] { return captured.count(captured.g711) >= before + 25; }));
        std::vector<unit> frames = captured.copy(captured.g711);
        std::vector<int16_t> decoded;
        for (size_t i = before; i < frames.size(); i++) {
            EXPECT_EQ(frames[i].bytes.size(), 160u);
            EXPECT_EQ(frames[i].pts, pts - 500 + (int64_t)(i - before) * 20);
            std::vector<int16_t> s(frames[i].bytes.size());
            alaw_to_pcm16(frames[i].bytes.data(), (int)s.size(), s.data());
            decoded.insert(decoded.end(), s.begin(), s.end());
        }
        // Past the filter's start-up; 7 kHz would fold onto 1 kHz without it.
        double level = rms(decoded.data() + 400, (int)decoded.size() - 400);
        EXPECT_GE(level, b.min_rms) << b.hz;
        EXPECT_LE(level, b.max_rms) << b.hz;
    }
    EXPECT_EQ(captured.count(captured.aac), 0u);
    EXPECT_EQ(captured.count(captured.opus), 0u);
}

TEST_F(aenc, times_stay_on_the_timeline_across_a_2s_gap_in_the_sound)
{
    ASSERT_EQ(engine.start(0), 0);
    push_tone(1, 1000, 440, 440, 8000);
    push_tone(1, 4000, 440, 440, 8000);    // the timeline moved on 2 s while no sound came
    ASSERT_TRUE(wait_until([&] { return captured.count(captured.aac) >= 90 && captured.count(captured.opus) >= 98; }));
    engine.stop();

    for (auto *units : {&captured.aac, &captured.opus}) {
        std::vector<unit> v = captured.copy(*units);
        size_t after = 0;
        for (size_t i = 0; i < v.size(); i++) {
            if (i > 0) {
                ASSERT_GT(v[i].pts, v[i - 1].pts);
            }
            // A unit belongs either to the first second or to the one after the gap (an AAC frame
            // may start up to its encoder's delay of 21 ms before).
            bool first = v[i].pts >= 1000 - 22 && v[i].pts < 2000;
            bool second = v[i].pts >= 4000 - 22 && v[i].pts < 5000;
            ASSERT_TRUE(first || second) << i << " pts " << v[i].pts;
            if (second && !after)
                after = i;
        }
        ASSERT_GT(after, 0u);
        EXPECT_LE(v[after].pts, 4000 + 25);
    }
}

TEST_F(aenc, sound_running_ahead_of_the_timeline_is_skipped_until_it_catches_up)
{
    input_cfg[0].aac_path = 1;    // Opus alone
    ASSERT_EQ(engine.start(0), 0);
    // Chunks of 10 ms whose times advance only 5 ms each: the sound would drift ahead.
    for (int i = 0; i < 200; i++)
        push_paced(tone_chunk(480, i * 480, 440, 440, 8000), 1000 + i * 5);
    ASSERT_TRUE(wait_until([&] { return captured.count(captured.opus) >= 45; }));
    // every chunk has been encoded once its G.711 frame is out
    ASSERT_TRUE(wait_until([&] { return captured.count(captured.g711) >= pushed_chunks; }));
    engine.stop();
    std::vector<unit> v = captured.copy(captured.opus);
    // 1 s of timeline holds about 50 packets, not the 100 the sound alone would make.
    EXPECT_LE(v.size(), 56u);
    for (size_t i = 1; i < v.size(); i++)
        EXPECT_GT(v[i].pts, v[i - 1].pts);
    EXPECT_LE(v.back().pts, 1000 + 199 * 5 + 40 + 20);
}

TEST_F(aenc, the_33rd_chunk_behind_a_stuck_worker_drops_the_queue_and_rebases)
{
    window_cfg[0].audio_enable = 0;    // G.711 alone: its sink runs on the PCM worker
    ASSERT_EQ(engine.start(0), 0);
    captured.hold_g711 = true;
    std::vector<uint8_t> c = tone_chunk(960, 0, 1000, 1000, 5000);
    engine.push_pcm(0, c.data(), 3840, 0);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(captured.m);
        return captured.g711_waiting == 1;
    }));
    for (int i = 1; i <= 33; i++)
        engine.push_pcm(0, c.data(), 3840, i * 20);
    captured.release();
    ASSERT_TRUE(wait_until([&] { return captured.count(captured.g711) >= 2; }));
    // depth:0 when the 33rd chunk was taken: nothing else was left to encode
    ASSERT_TRUE(wait_until([&] { return log().find("audio_encode_queue wnd:0 dropped:32 depth:0 max:32") != std::string::npos; }))
        << log();
    std::vector<unit> frames = captured.copy(captured.g711);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].pts, 0);
    EXPECT_EQ(frames[1].pts, 33 * 20);
    EXPECT_EQ(frames[1].bytes.size(), 160u);
}

TEST_F(aenc, a_stuck_aac_consumer_keeps_the_newest_128_frames_and_stop_counts_the_rest)
{
    input_cfg[0].outputs[0].targets.webrtc_p2p_http_enable = 0;
    ASSERT_EQ(engine.start(0), 0);
    captured.hold_aac = true;
    // 200 AAC frames of sound in 25 chunks (well inside the PCM bound), then a marker chunk whose
    // G.711 frame shows that the PCM worker has encoded everything before it.
    int64_t pts = 0;
    for (int i = 0; i < 25; i++, pts += 8 * 1024 * 1000 / 48000) {
        std::vector<uint8_t> c = tone_chunk(8 * 1024, i * 8 * 1024, 440, 440, 8000, 500);
        engine.push_pcm(0, c.data(), (int)c.size(), pts);
    }
    std::vector<uint8_t> marker = tone_chunk(960, 0, 440, 440, 8000);
    engine.push_pcm(0, marker.data(), 3840, pts);
    ASSERT_TRUE(wait_until([&] {
        std::vector<unit> g = captured.copy(captured.g711);
        return !g.empty() && g.back().pts == pts;
    }, 20000));

    std::vector<unit> first = captured.copy(captured.aac);
    ASSERT_EQ(first.size(), 1u);    // the one held in the sink
    captured.release();
    ASSERT_TRUE(wait_until([&] { return captured.count(captured.aac) >= 129 && engine.aac_queued() == 0; }));
    std::vector<unit> frames = captured.copy(captured.aac);
    ASSERT_EQ(frames.size(), 129u);
    // 200 frames in, one still inside the encoder: the newest 128 of 199 after the held one, each
    // 1024 samples (21 ms) earlier for the encoder's start-up delay.
    const int64_t delay = 21;
    EXPECT_EQ(frames[0].pts, -delay);
    EXPECT_EQ(frames[1].pts, (71 * 1024 * 1000 + 24000) / 48000 - delay);
    EXPECT_EQ(frames.back().pts, (198 * 1024 * 1000 + 24000) / 48000 - delay);
    ASSERT_TRUE(wait_until([&] { return log().find("aac_dispatch_queue wnd:0 dropped:70 ") != std::string::npos; }))
        << log();

    // Frames still queued at stop are counted as discarded.
    captured.hold_aac = true;
    std::vector<uint8_t> more = tone_chunk(8 * 1024, 0, 440, 440, 8000, 500);
    engine.push_pcm(0, more.data(), (int)more.size(), pts + 100);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(captured.m);
        return captured.aac_waiting == 1;
    }));
    // the rest of the chunk's frames reach the queue
    ASSERT_TRUE(wait_until([&] { return engine.aac_queued() == 7; })) << engine.aac_queued();
    std::thread stopper([&] { engine.stop(); });
    // stop has taken the queue while the consumer still holds its frame
    EXPECT_TRUE(wait_until([&] { return engine.aac_queued() == 0; }));
    captured.release();
    stopper.join();
    EXPECT_NE(log().find("aenc_manage wnd:0 AAC dispatch close discarded:7 dropped:0"), std::string::npos) << log();
}

TEST_F(aenc, no_sound_at_all_opens_the_encoders_and_sends_nothing)
{
    ASSERT_EQ(engine.start(0), 0);
    ASSERT_TRUE(wait_until([&] { return log().find("software encoder active: libopus") != std::string::npos; }));
    EXPECT_TRUE(wait_until([&] {
        return log().find("aenc_manage wnd:0 software encoder active: FFmpeg AAC bitrate:128000") != std::string::npos;
    }));
    EXPECT_NE(log().find("aenc_manage wnd:0 encoder_select aac_path:FFmpeg-software software{ffmpeg_aac:on "
                         "libopus:on g711a:on}"),
              std::string::npos)
        << log();
    EXPECT_EQ(captured.count(captured.aac) + captured.count(captured.opus) + captured.count(captured.g711), 0u);
    EXPECT_EQ(engine.stop(), 0);
    EXPECT_EQ(engine.stop(), 0);
}

TEST_F(aenc, nothing_is_encoded_with_video_only_or_for_another_window_or_bad_lengths)
{
    struct pcase {
        const char *name;
        int video_only;
        int wnd;
        int length;
        bool encoders_open;
    } cases[] = {{"video_only", 1, 0, 3840, false},
                 {"window 1", 0, 1, 3840, false},
                 {"6 bytes", 0, 0, 6, true},
                 {"0 bytes", 0, 0, 0, true}};
    std::vector<uint8_t> c = tone_chunk(960, 0, 1000, 1000, 5000);
    for (const pcase &p : cases) {
        adv_cfg.video_only = p.video_only;
        size_t log_before = log().size();
        ASSERT_EQ(engine.start(p.wnd), 0) << p.name;
        for (int i = 0; i < 50; i++)
            engine.push_pcm(p.wnd, c.data(), p.length, i * 20);
        // the encoders open within the worker's first idle round; where they must not, 300 ms show it
        auto opened = [&] { return log().find("software encoder active", log_before) != std::string::npos; };
        wait_until(opened, p.encoders_open ? test_util::hang_ms : 300);
        engine.stop();
        EXPECT_EQ(captured.count(captured.aac) + captured.count(captured.opus) + captured.count(captured.g711), 0u)
            << p.name;
        EXPECT_EQ(opened(), p.encoders_open) << p.name;
    }
}

TEST_F(aenc, a_failed_aac_open_is_retried_after_5s_even_in_silence)
{
    input_cfg[0].audio_bitrate = 0;
    ASSERT_EQ(engine.start(0), 0);
    ASSERT_TRUE(wait_until([&] {
        return log().find("open FFmpeg AAC encoder failed, wnd:0 bitrate:0 retry:5s") != std::string::npos;
    }));
    config_set_number(input_cfg[0].audio_bitrate, 96000);
    ASSERT_TRUE(wait_until([&] { return log().find("FFmpeg AAC bitrate:96000") != std::string::npos; }));
    // Measured between the stamps of the two log lines, not from when this test saw the first
    // one: whole seconds, and the retry counts whole seconds too, so at least 4 apart.
    auto stamp = [&](const std::string &needle) {
        std::string text = log();
        size_t at = text.find(needle);
        size_t start = text.rfind('\n', at);
        struct tm t = {};
        strptime(text.c_str() + (start == std::string::npos ? 0 : start + 1), "%a, %b %d %Y %H:%M:%S", &t);
        return (long)mktime(&t);
    };
    EXPECT_GE(stamp("FFmpeg AAC bitrate:96000") - stamp("open FFmpeg AAC encoder failed"), 4);
    size_t first = log().find("open FFmpeg AAC encoder failed");
    EXPECT_EQ(log().find("open FFmpeg AAC encoder failed", first + 1), std::string::npos);
}

TEST_F(aenc, aac_switched_on_while_running_reaches_the_outputs)
{
    window_cfg[0].audio_enable = 0;
    ASSERT_EQ(engine.start(0), 0);
    push_tone(0.2, 0, 440, 440, 8000);
    config_set_number(window_cfg[0].audio_enable, 1);
    push_tone(0.5, 200, 440, 440, 8000);
    ASSERT_TRUE(wait_until([&] { return captured.count(captured.aac) >= 10; }));
    EXPECT_NE(log().find("AAC dispatch active max:128"), std::string::npos);
}
