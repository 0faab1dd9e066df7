// audio_decoder.h - decoders for the private stream's sound (G.711 A-law and AAC): each collects
// 16-bit 48 kHz PCM in a ring from which the reader pulls fixed blocks, each with its own time.
#pragma once
#include "pcm_resampler.h"
#include "ring_buffer.h"
#include <cstdint>

// A-law at any sample rate, mono out.
class audio_g711_dec {
public:
    audio_g711_dec();
    virtual ~audio_g711_dec() {}

    // Sets the rate of the frames to come; 0. The converter keeps its state while the rate stays
    // the same, so a reader that re-opens before every frame loses no samples at the seams.
    virtual int open(int sample_rate);
    virtual int close();
    // 0, or -1 for a bad argument or before open.
    virtual int push(const uint8_t *codes, int count, int64_t pts_us);
    // byte_count when that many bytes were taken, else -1 with nothing taken; pts_us is the time
    // of the block's first sample.
    virtual int pull(uint8_t *buffer, int byte_count, int64_t &pts_us);

private:
    pcm_resampler resampler;
    ring_buffer ring;
    int rate = 0;
    int64_t buffer_pts = 0;    // time of the first sample in the ring
    bool pts_valid = false;
};

// AAC (ADTS) through FAAD2, stereo only, interleaved out.
class audio_aac_dec {
public:
    audio_aac_dec();
    virtual ~audio_aac_dec();

    // 1 when open already, 0 when a decoder was opened, -1 when that failed. The stream's own
    // header decides rate and channels; the arguments are not used.
    virtual int open(int sample_rate, int channels);
    virtual int close();
    // Bytes appended to the ring, or -1.
    virtual int push(const uint8_t *frame, int length, int64_t pts_us);
    // byte_count, or -1 when fewer bytes are held or the stream is not known yet.
    virtual int pull(uint8_t *buffer, int byte_count, int64_t &pts_us);
    virtual int buffered_ms();

private:
    void track_pts(int64_t pts_us);
    int64_t ring_duration_us();

    pcm_resampler resampler_left;    // both run in step, so a pair is held and repeated together
    pcm_resampler resampler_right;
    ring_buffer ring;
    void *decoder = nullptr;    // NeAACDecHandle
    unsigned long sample_rate = 0;
    uint8_t channels = 0;
    int64_t buffer_pts = 0;
    bool pts_valid = false;
};
