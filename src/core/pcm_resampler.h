// pcm_resampler.h - sample-and-hold rate conversion of 16-bit PCM; the phase carries across calls,
// so a stream converts without seams.
#pragma once

#include <cstdint>

class pcm_resampler {
public:
    void init(int in_rate, int out_rate);
    // Writes up to in_count * out_rate / in_rate + 1 samples; returns their count through out_count.
    void convert(const int16_t *in, int in_count, int16_t *out, int *out_count);

private:
    int in_rate = 0;
    int out_rate = 0;
    int16_t held = 0;
    int32_t phase = 0;
};
