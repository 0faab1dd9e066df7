// audio_decoder.cpp - G.711 and AAC decoding to 48 kHz PCM for the private stream reader.
#include "audio_decoder.h"
#include "g711.h"
#include <cstdio>
#include <cstdlib>
#include <neaacdec.h>
#include <vector>

namespace {

const int out_rate = 48000;
// A frame further than this from where the buffered sound ends restarts the timeline; small
// jitter leaves it alone.
const int64_t pts_jump_us = 100000;

int64_t duration_us(uint32_t bytes, int channels)
{
    if (channels <= 0)
        return 0;
    return (int64_t)(bytes / 2) * 1000000 / channels / out_rate;
}

} // namespace

audio_g711_dec::audio_g711_dec()
{
    g711_init();
}

int audio_g711_dec::open(int sample_rate)
{
    if (sample_rate <= 0)
        return -1;
    if (sample_rate != rate) {
        rate = sample_rate;
        resampler.init(rate, out_rate);
    }
    return 0;
}

int audio_g711_dec::close()
{
    rate = 0;
    ring.reset();
    pts_valid = false;
    return 0;
}

int audio_g711_dec::push(const uint8_t *codes, int count, int64_t pts_us)
{
    if (!codes || count <= 0 || rate <= 0)
        return -1;
    if (!pts_valid) {
        buffer_pts = pts_us;
        pts_valid = true;
    } else {
        int64_t expected = buffer_pts + duration_us(ring.size(), 1);
        if (llabs(pts_us - expected) > pts_jump_us) {
            ring.reset();
            resampler.init(rate, out_rate);
            buffer_pts = pts_us;
        }
    }
    std::vector<int16_t> pcm(count);
    alaw_to_pcm16(codes, count, pcm.data());
    std::vector<int16_t> out((size_t)count * out_rate / rate + 2);
    int n = 0;
    resampler.convert(pcm.data(), count, out.data(), &n);
    if (n > 0 && ring.write((const uint8_t *)out.data(), (uint32_t)n * 2) < 0)
        return -1;
    return 0;
}

int audio_g711_dec::pull(uint8_t *buffer, int byte_count, int64_t &pts_us)
{
    if (!buffer || byte_count <= 0 || !pts_valid)
        return -1;
    if (ring.read(buffer, (uint32_t)byte_count) < 0)
        return -1;
    pts_us = buffer_pts;
    buffer_pts += duration_us((uint32_t)byte_count, 1);
    return byte_count;
}

audio_aac_dec::audio_aac_dec() {}

audio_aac_dec::~audio_aac_dec()
{
    close();
}

int audio_aac_dec::open(int, int)
{
    if (decoder)
        return 1;
    NeAACDecHandle h = NeAACDecOpen();
    if (!h) {
        printf("NeAACDecOpen m_samplerate:%d m_channels:%d failed\r\n", (int)sample_rate, (int)channels);
        return -1;
    }
    NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
    cfg->outputFormat = FAAD_FMT_16BIT;
    NeAACDecSetConfiguration(h, cfg);
    decoder = h;
    sample_rate = 0;
    channels = 0;
    printf("NeAACDecOpen m_samplerate:%d m_channels:%d succeed\r\n", 0, 0);
    return 0;
}

int audio_aac_dec::close()
{
    if (decoder) {
        NeAACDecClose((NeAACDecHandle)decoder);
        decoder = nullptr;
        printf("NeAACDecClose\r");
        sample_rate = 0;
        channels = 0;
    }
    ring.reset();
    pts_valid = false;
    return 0;
}

int64_t audio_aac_dec::ring_duration_us()
{
    return duration_us(ring.size(), channels);
}

void audio_aac_dec::track_pts(int64_t pts_us)
{
    if (!pts_valid) {
        buffer_pts = pts_us;
        pts_valid = true;
        return;
    }
    int64_t expected = buffer_pts + ring_duration_us();
    if (llabs(pts_us - expected) > pts_jump_us) {
        ring.reset();
        buffer_pts = pts_us;
    }
}

int audio_aac_dec::push(const uint8_t *frame, int length, int64_t pts_us)
{
    if (!decoder || !frame || length <= 0)
        return -1;
    NeAACDecHandle h = (NeAACDecHandle)decoder;
    if (sample_rate == 0 && channels == 0) {
        unsigned long rate = 0;
        unsigned char ch = 0;
        // FAAD2 reads the ADTS header without taking the frame, so the same bytes decode below.
        if (NeAACDecInit(h, (unsigned char *)frame, (unsigned long)length, &rate, &ch) < 0 || rate == 0 ||
            ch == 0)
            return -1;
        sample_rate = rate;
        channels = ch;
        resampler_left.init((int)sample_rate, out_rate);
        resampler_right.init((int)sample_rate, out_rate);
        printf("NeAACDecInit m_samplerate:%d m_channels:%d\r\n", (int)sample_rate, (int)channels);
    }
    NeAACDecFrameInfo info;
    int16_t *pcm = (int16_t *)NeAACDecDecode(h, &info, (unsigned char *)frame, (unsigned long)length);
    if (!pcm || info.error != 0 || info.samples == 0) {
        printf("NeAACDecDecode failed (line:%d)\r\n", 134);
        return -1;
    }
    track_pts(pts_us);
    if (channels != 2 || info.channels != 2) {
        printf("NeAACDecDecode m_samplerate:%d m_channels:%d (line:%d)\r\n", (int)sample_rate, (int)channels, 128);
        return -1;
    }
    int pairs = (int)(info.samples / 2);
    if (sample_rate == (unsigned long)out_rate)
        return ring.write((const uint8_t *)pcm, (uint32_t)pairs * 4) < 0 ? -1 : pairs * 4;

    std::vector<int16_t> left(pairs), right(pairs);
    for (int i = 0; i < pairs; i++) {
        left[i] = pcm[2 * i];
        right[i] = pcm[2 * i + 1];
    }
    size_t room = (size_t)pairs * out_rate / sample_rate + 2;
    std::vector<int16_t> out_left(room), out_right(room);
    int n_left = 0, n_right = 0;
    resampler_left.convert(left.data(), pairs, out_left.data(), &n_left);
    resampler_right.convert(right.data(), pairs, out_right.data(), &n_right);
    int n = n_left < n_right ? n_left : n_right;
    if (n <= 0)
        return 0;
    std::vector<int16_t> out((size_t)n * 2);
    for (int i = 0; i < n; i++) {
        out[2 * i] = out_left[i];
        out[2 * i + 1] = out_right[i];
    }
    return ring.write((const uint8_t *)out.data(), (uint32_t)n * 4) < 0 ? -1 : n * 4;
}

int audio_aac_dec::pull(uint8_t *buffer, int byte_count, int64_t &pts_us)
{
    if (!buffer || byte_count <= 0 || channels == 0 || !pts_valid)
        return -1;
    if (ring.read(buffer, (uint32_t)byte_count) < 0)
        return -1;
    pts_us = buffer_pts;
    buffer_pts += duration_us((uint32_t)byte_count, channels);
    return byte_count;
}

int audio_aac_dec::buffered_ms()
{
    if (channels == 0)
        return 0;
    return (int)((int64_t)(ring.size() / 2) * 1000 / channels / out_rate);
}
