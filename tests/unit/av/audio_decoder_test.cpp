// audio_decoder_test.cpp - G.711 tables against FFmpeg's codecs, and the private stream's G.711 and
// AAC decoders: no samples lost at frame seams, one time per block, the 100 ms timeline rule.
#include "audio_decoder.h"
#include "g711.h"
#include "test_util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

// Feeds known audio to the G.711 conversions and to two stream decoders, and checks the samples
// and times that come back. FFmpeg is the yardstick: its library recodes the G.711 buffers inside
// the process, and its command line tool makes the AAC files that adts_frames splits. A decoder
// must be opened before a push, which takes one frame and its time in microseconds. A pull returns
// a 48 kHz block of exactly the size asked for, with its time, or -1, so tests pull in a loop
// until the size no longer matches.
std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::string text = test_util::read_file(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The arguments go through the shell as they are, so a path in them must hold no blanks. A missing
// or failing tool gives false, and its output is thrown away.
bool ffmpeg(const std::string &args)
{
    return std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs FFmpeg's own codec over one buffer: s16 mono in, codes out (encode), or the reverse.
std::vector<uint8_t> ffmpeg_pcm_codec(AVCodecID id, bool encode, const std::vector<uint8_t> &in)
{
    const AVCodec *codec = encode ? avcodec_find_encoder(id) : avcodec_find_decoder(id);
    EXPECT_NE(codec, nullptr);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 8000;
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx->ch_layout, 1);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    std::vector<uint8_t> out;
    if (encode) {
        // Two bytes make one sample: the full range of 131072 bytes gives 65536 samples. The
        // count, format and layout must be set before av_frame_get_buffer, which sizes the buffer
        // from them.
        frame->nb_samples = (int)in.size() / 2;
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = 8000;
        av_channel_layout_default(&frame->ch_layout, 1);
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        memcpy(frame->data[0], in.data(), in.size());
        EXPECT_EQ(avcodec_send_frame(ctx, frame), 0);
        EXPECT_EQ(avcodec_receive_packet(ctx, pkt), 0);
        out.assign(pkt->data, pkt->data + pkt->size);
    } else {
        EXPECT_EQ(av_new_packet(pkt, (int)in.size()), 0);
        memcpy(pkt->data, in.data(), in.size());
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        EXPECT_EQ(avcodec_receive_frame(ctx, frame), 0);
        out.assign(frame->data[0], frame->data[0] + frame->nb_samples * 2);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

std::vector<int16_t> every_sample()
{
    std::vector<int16_t> s(65536);
    for (int i = 0; i < 65536; i++)
        s[i] = (int16_t)(i - 32768);
    return s;
}

std::vector<uint8_t> as_bytes(const std::vector<int16_t> &s)
{
    return std::vector<uint8_t>((const uint8_t *)s.data(), (const uint8_t *)(s.data() + s.size()));
}

// ADTS frames of a file, split by the frame length of each header.
std::vector<std::vector<uint8_t>> adts_frames(const std::vector<uint8_t> &file)
{
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    // Seven bytes are the shortest ADTS header, and the twelve set bits are its sync word.
    // Anything else ends the walk, so a cut-off tail is dropped.
    while (pos + 7 <= file.size() && file[pos] == 0xFF && (file[pos + 1] & 0xF0) == 0xF0) {
        // The 13-bit length counts the header too and lies across three bytes. With 0x80, 0x2E,
        // 0x7F it is 0 + 46 * 8 + 3 = 371.
        size_t len = ((file[pos + 3] & 3) << 11) | (file[pos + 4] << 3) | (file[pos + 5] >> 5);
        if (len < 7 || pos + len > file.size())
            break;
        frames.emplace_back(file.begin() + pos, file.begin() + pos + len);
        pos += len;
    }
    return frames;
}

// Zero crossings per second of one channel of interleaved or mono samples.
double tone_hz(const std::vector<int16_t> &s, int step, int offset, int rate)
{
    // A sine changes sign twice in a period, so half the count divided by the seconds is the
    // pitch: 2000 changes in 48000 samples at 48 kHz give 1000 Hz. step is the number of channels
    // and offset picks one.
    int crossings = 0;
    int n = (int)s.size() / step;
    for (int i = 1; i < n; i++)
        if ((s[(i - 1) * step + offset] < 0) != (s[i * step + offset] < 0))
            crossings++;
    return crossings / 2.0 / ((double)n / rate);
}

} // namespace

TEST(g711, tables_match_ffmpeg_pcm_alaw_and_mulaw_over_every_sample_and_code)
{
    std::vector<int16_t> samples = every_sample();
    std::vector<uint8_t> ours(65536);

    // The length argument counts input bytes: 65536 * 2 for samples here, 256 for the one-byte
    // codes given to alaw_to_pcm16 below.
    pcm16_to_alaw(samples.data(), 65536 * 2, ours.data());
    EXPECT_EQ(ours, ffmpeg_pcm_codec(AV_CODEC_ID_PCM_ALAW, true, as_bytes(samples)));
    pcm16_to_ulaw(samples.data(), 65536 * 2, ours.data());
    EXPECT_EQ(ours, ffmpeg_pcm_codec(AV_CODEC_ID_PCM_MULAW, true, as_bytes(samples)));

    std::vector<uint8_t> codes(256);
    for (int c = 0; c < 256; c++)
        codes[c] = (uint8_t)c;
    std::vector<uint8_t> alaw_ref = ffmpeg_pcm_codec(AV_CODEC_ID_PCM_ALAW, false, codes);
    std::vector<uint8_t> ulaw_ref = ffmpeg_pcm_codec(AV_CODEC_ID_PCM_MULAW, false, codes);
    std::vector<int16_t> decoded(256);
    alaw_to_pcm16(codes.data(), 256, decoded.data());
    EXPECT_EQ(as_bytes(decoded), alaw_ref);
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(alaw_to_linear((uint8_t)c), ((const int16_t *)alaw_ref.data())[c]) << c;
        EXPECT_EQ(ulaw_to_linear((uint8_t)c), ((const int16_t *)ulaw_ref.data())[c]) << c;
    }

    // A-law has no zero level: a zero sample gets the code 0xD5, which decodes to 8, and -1 gets
    // the mirror code 0x55, which decodes to -8. Mu-law does have a zero.
    EXPECT_EQ(alaw_to_linear(0xD5), 8);
    EXPECT_EQ(alaw_to_linear(0x55), -8);
    EXPECT_EQ(ulaw_to_linear(0xFF), 0);
    int16_t edge[2] = {0, -1};
    uint8_t edge_codes[2];
    pcm16_to_alaw(edge, 4, edge_codes);
    EXPECT_EQ(edge_codes[0], 0xD5);
    EXPECT_EQ(edge_codes[1], 0x55);
}

TEST(g711, first_use_from_many_threads_gives_the_same_codes)
{
    std::vector<int16_t> samples = every_sample();
    std::vector<std::vector<uint8_t>> out(8, std::vector<uint8_t>(65536));
    std::vector<std::thread> threads;
    // Each thread calls g711_init itself and writes to its own buffer, so the calls can overlap.
    // Equal buffers show agreement; whether the codes are right is settled by the FFmpeg
    // comparison above.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            g711_init();
            pcm16_to_alaw(samples.data(), 65536 * 2, out[t].data());
        });
    for (auto &t : threads)
        t.join();
    for (int t = 1; t < 8; t++)
        EXPECT_EQ(out[t], out[0]);
}

TEST(audio_g711_dec, frames_reopened_each_time_lose_no_samples_and_blocks_carry_their_own_time)
{
    audio_g711_dec dec;
    // A 1 kHz tone at 8 kHz, 20 ms frames as the private stream sends them.
    std::vector<uint8_t> frame(160);
    int total_pulled = 0;
    std::vector<int64_t> block_pts;
    std::vector<int16_t> out;
    for (int f = 0; f < 10; f++) {
        std::vector<int16_t> pcm(160);
        for (int i = 0; i < 160; i++)
            pcm[i] = (int16_t)(10000 * sin(2 * M_PI * 1000 * (f * 160 + i) / 8000.0));
        pcm16_to_alaw(pcm.data(), 320, frame.data());
        // Opening again at the same rate has to keep the buffered sound and the last input sample,
        // or the total below would fall short.
        ASSERT_EQ(dec.open(8000), 0);    // the reader opens before every frame
        ASSERT_EQ(dec.push(frame.data(), 160, 1000000 + f * 20000), 0);
        uint8_t block[960];
        int64_t pts = -1;
        while (dec.pull(block, 960, pts) == 960) {
            total_pulled += 960;
            block_pts.push_back(pts);
            out.insert(out.end(), (int16_t *)block, (int16_t *)block + 480);
        }
    }
    // 10 frames of 20 ms at 48 kHz are 9600 samples; only the last input's six copies wait for
    // the next frame.
    uint8_t rest[960];
    int64_t pts = 0;
    int held = 0;
    // A pull gives all it is asked for or nothing, so the rest is measured by asking for one
    // sample less each time until one succeeds. Of 9594 samples, 19 blocks of 480 take 9120 and
    // 474 remain here.
    for (int n = 479; n > 0; n--)
        if (dec.pull(rest, n * 2, pts) == n * 2) {
            held = n;
            break;
        }
    EXPECT_EQ(total_pulled / 2 + held, 9600 - 6);
    ASSERT_GE(block_pts.size(), 19u);
    for (size_t i = 0; i < block_pts.size(); i++)
        EXPECT_EQ(block_pts[i], 1000000 + (int64_t)i * 10000) << i;
    EXPECT_NEAR(tone_hz(out, 1, 0, 48000), 1000, 30);
}

TEST(audio_g711_dec, first_frame_yields_954_samples_and_a_short_ring_refuses_a_pull)
{
    audio_g711_dec dec;
    std::vector<uint8_t> frame(160, 0xD5);
    ASSERT_EQ(dec.open(8000), 0);
    ASSERT_EQ(dec.push(frame.data(), 160, 0), 0);
    uint8_t buf[1920];
    int64_t pts = 0;
    // 160 input samples become 160 * 6 - 6 = 954, or 1908 bytes. Asking for 1910 fails and must
    // take nothing out, since the next pull still gets all 1908.
    EXPECT_EQ(dec.pull(buf, 1910, pts), -1);    // 1908 bytes held
    EXPECT_EQ(dec.pull(buf, 1908, pts), 1908);
    EXPECT_EQ(dec.pull(buf, 2, pts), -1);
}

TEST(audio_g711_dec, a_frame_150ms_off_restarts_the_timeline_80ms_keeps_it)
{
    audio_g711_dec dec;
    std::vector<uint8_t> frame(160, 0xD5);
    uint8_t block[960];
    int64_t pts = 0;
    dec.open(8000);
    dec.push(frame.data(), 160, 0);
    dec.push(frame.data(), 160, 20000 + 80000);    // within 100 ms of where the sound ends
    ASSERT_EQ(dec.pull(block, 960, pts), 960);
    EXPECT_EQ(pts, 0);
    // The sound ends near 40 ms and this frame says 190 ms. That is more than 100 ms off, so the
    // older sound still waiting is dropped and the next pull carries the new time instead of
    // 10000.
    dec.push(frame.data(), 160, 40000 + 150000);
    ASSERT_EQ(dec.pull(block, 960, pts), 960);
    EXPECT_EQ(pts, 190000);
}

struct aac_case {
    const char *name;
    int rate;
    int channels;
};

class audio_aac_dec_stream : public ::testing::TestWithParam<aac_case> {};

TEST_P(audio_aac_dec_stream, ffmpeg_adts_decodes_to_48k_blocks_with_steady_times)
{
    const aac_case &c = GetParam();
    test_util::temp_dir dir("audio_dec_test");
    std::string file = dir.path + "/a.aac";
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=" + std::to_string(c.rate) +
                       ":duration=1 -ac " + std::to_string(c.channels) + " -c:a aac -b:a 128k -f adts " + file));
    std::vector<std::vector<uint8_t>> frames = adts_frames(read_bytes(file));
    ASSERT_GT(frames.size(), 30u);

    audio_aac_dec dec;
    // The first open returns 0 and a repeat with the same format returns 1, unlike audio_g711_dec,
    // which returns 0 again.
    EXPECT_EQ(dec.open(c.rate, c.channels), 0);
    EXPECT_EQ(dec.open(c.rate, c.channels), 1);
    // Capture starts after open and still catches the NeAACDecInit line, so the library is set up
    // during a push, once there is data to read.
    testing::internal::CaptureStdout();
    std::vector<int16_t> out;
    std::vector<int64_t> block_pts;
    for (size_t i = 0; i < frames.size(); i++) {
        // An AAC frame here holds 1024 samples, so frame 3 at 48 kHz comes 64000 microseconds
        // after frame 0. Multiplying before dividing keeps the rounding from adding up, but the
        // product passes the signed 32-bit range at frame 3, hence the cast.
        dec.push(frames[i].data(), (int)frames[i].size(), 5000000 + (int64_t)i * 1024 * 1000000 / c.rate);
        uint8_t block[1920];
        int64_t pts = 0;
        while (dec.pull(block, 1920, pts) == 1920) {
            block_pts.push_back(pts);
            out.insert(out.end(), (int16_t *)block, (int16_t *)block + 960);
        }
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("NeAACDecInit m_samplerate:" + std::to_string(c.rate) + " m_channels:2\r\n"),
              std::string::npos)
        << printed;

    // About a second of sound at 48 kHz, the tone at its pitch, each block 10 ms after the last.
    EXPECT_GT(out.size() / 2, 44000u);
    EXPECT_NEAR(tone_hz(out, 2, 0, 48000), 1000, 20);
    EXPECT_NEAR(tone_hz(out, 2, 1, 48000), 1000, 20);
    ASSERT_GT(block_pts.size(), 2u);
    // The steps are exact although the frame times are rounded, so block times have to follow the
    // count of samples put out, not the time of the nearest frame.
    for (size_t i = 1; i < block_pts.size(); i++)
        ASSERT_EQ(block_pts[i] - block_pts[i - 1], 10000) << i;
}

INSTANTIATE_TEST_SUITE_P(, audio_aac_dec_stream,
                         ::testing::Values(aac_case{"stereo_48k", 48000, 2}, aac_case{"stereo_44k1", 44100, 2}),
                         [](const ::testing::TestParamInfo<aac_case> &i) { return std::string(i.param.name); });

TEST(audio_aac_dec, timeline_jump_of_150ms_empties_the_ring_80ms_keeps_it)
{
    test_util::temp_dir dir("audio_dec_test");
    std::string file = dir.path + "/a.aac";
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=500:sample_rate=48000:duration=0.5 -ac 2 -c:a aac -f adts " + file));
    std::vector<std::vector<uint8_t>> frames = adts_frames(read_bytes(file));
    ASSERT_GT(frames.size(), 8u);
    audio_aac_dec dec;
    dec.open(48000, 2);
    testing::internal::CaptureStdout();
    int64_t t = 0;
    for (int i = 0; i < 4; i++, t += 21333)
        dec.push(frames[i].data(), (int)frames[i].size(), t);
    int buffered = dec.buffered_ms();
    // Four frames are about 85 ms; the bound of 60 leaves room for a decoder that gives no sound
    // for the first one.
    EXPECT_GE(buffered, 60);
    uint8_t block[1920];
    int64_t pts = 0;
    // 80 ms late: the sound stays where it is.
    dec.push(frames[4].data(), (int)frames[4].size(), t + 80000);
    EXPECT_GT(dec.buffered_ms(), buffered);
    ASSERT_EQ(dec.pull(block, 1920, pts), 1920);
    // One block is taken out to learn the timeline: its start, plus its own 10 ms, plus what is
    // still buffered gives the end of the sound.
    int64_t first = pts;
    // 150 ms after where the buffered sound ends: the ring restarts at that time.
    int64_t end = first + 10000 + (int64_t)dec.buffered_ms() * 1000;
    dec.push(frames[5].data(), (int)frames[5].size(), end + 150000);
    testing::internal::GetCapturedStdout();
    EXPECT_LE(dec.buffered_ms(), 22);
    ASSERT_EQ(dec.pull(block, 1920, pts), 1920);
    EXPECT_EQ(pts, end + 150000);

    // After the last pull 1024 - 480 = 544 sample pairs are left, 2176 bytes, so 4000 cannot be
    // served and the pull is refused.
    uint8_t big[4000];
    EXPECT_EQ(dec.pull(big, 4000, pts), -1);
    EXPECT_LE(dec.buffered_ms(), 22);
}

TEST(audio_aac_dec, mono_stream_plays_as_two_equal_channels)
{
    // FAAD2 reports a mono stream as stereo (it may carry parametric stereo) and decodes it to
    // two equal channels, so the stereo-only rule lets it through.
    test_util::temp_dir dir("audio_dec_test");
    std::string file = dir.path + "/m.aac";
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=0.3 -ac 1 -c:a aac -f adts " + file));
    std::vector<std::vector<uint8_t>> frames = adts_frames(read_bytes(file));
    audio_aac_dec dec;
    dec.open(48000, 1);
    testing::internal::CaptureStdout();
    std::vector<int16_t> out;
    for (size_t i = 0; i < frames.size(); i++) {
        dec.push(frames[i].data(), (int)frames[i].size(), (int64_t)i * 21333);
        uint8_t block[1920];
        int64_t pts;
        while (dec.pull(block, 1920, pts) == 1920)
            out.insert(out.end(), (int16_t *)block, (int16_t *)block + 960);
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("NeAACDecInit m_samplerate:48000 m_channels:2"), std::string::npos) << printed;
    ASSERT_GT(out.size(), 20000u);
    // Values lie as left, right, left, right, so i steps by a pair. ASSERT stops at the first
    // difference instead of printing thousands.
    for (size_t i = 0; i < out.size(); i += 2)
        ASSERT_EQ(out[i], out[i + 1]) << i;
}

TEST(audio_aac_dec, push_without_open_or_with_garbage_fails)
{
    audio_aac_dec dec;
    uint8_t junk[64] = {1, 2, 3};
    EXPECT_EQ(dec.push(junk, sizeof junk, 0), -1);
    dec.open(48000, 2);
    testing::internal::CaptureStdout();
    // open accepts the format without seeing data, so the bad bytes are first noticed here: they
    // lack the ADTS sync word.
    EXPECT_EQ(dec.push(junk, sizeof junk, 0), -1);
    testing::internal::GetCapturedStdout();
    uint8_t block[1920];
    int64_t pts;
    EXPECT_EQ(dec.pull(block, 1920, pts), -1);
    EXPECT_EQ(dec.close(), 0);
}
