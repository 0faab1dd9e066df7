// pcm_resampler.cpp - each output sample adds in_rate to the phase, each input taken removes out_rate.
#include "pcm_resampler.h"

void pcm_resampler::init(int in, int out)
{
    in_rate = in;
    out_rate = out;
    held = 0;
    phase = out;    // the first call takes the first input sample at once
}

void pcm_resampler::convert(const int16_t *in, int in_count, int16_t *out, int *out_count)
{
    *out_count = 0;
    if (in_rate <= 0 || out_rate <= 0)
        return;
    int i = 0;
    for (;;) {
        while (phase >= out_rate && i < in_count) {
            held = in[i++];
            phase -= out_rate;
        }
        // the last input's outputs open the next call
        if (i >= in_count)
            return;
        out[(*out_count)++] = held;
        phase += in_rate;
    }
}
