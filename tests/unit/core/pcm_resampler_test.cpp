// pcm_resampler_test.cpp - sample-and-hold positions and the phase carried across calls.
#include "pcm_resampler.h"

#include <gtest/gtest.h>

#include <vector>

// Runs pcm_resampler through init and then convert, which reports how many samples it wrote
// through its last argument. Output buffers hold the rounded-down count * out / in plus one spare.
// The phase stays in the object between calls, so later tests call convert repeatedly on one
// instance.
TEST(pcm_resampler, down_by_six_keeps_every_sixth_sample)
{
    pcm_resampler r;
    r.init(48000, 8000);
    std::vector<int16_t> in(48), out(48 * 8000 / 48000 + 1);
    for (int i = 0; i < 48; i++)
        in[i] = (int16_t)i;
    int n = 0;
    r.convert(in.data(), 48, out.data(), &n);
    ASSERT_EQ(8, n);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(6 * i, out[i]);
}

TEST(pcm_resampler, up_by_six_carries_the_last_input_into_the_next_call)
{
    pcm_resampler r;
    r.init(8000, 48000);
    const int16_t first[3] = {10, 20, 30}, second[3] = {40, 50, 60};
    int16_t out[19];
    int n = 0;
    r.convert(first, 3, out, &n);
    // The third input, 30, is held back until 40 arrives, so 3 inputs give 2 * 6 = 12 samples here
    // and 18 in the next call.
    ASSERT_EQ(12, n);
    EXPECT_EQ(std::vector<int16_t>({10, 10, 10, 10, 10, 10, 20, 20, 20, 20, 20, 20}), std::vector<int16_t>(out, out + n));
    r.convert(second, 3, out, &n);
    ASSERT_EQ(18, n);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(30, out[i]);
        EXPECT_EQ(40, out[6 + i]);
        EXPECT_EQ(50, out[12 + i]);
    }
}

// Odd ratios in uneven calls: never more than the caller's bound, and the total follows the ratio.
TEST(pcm_resampler, odd_ratios_stay_within_the_output_bound)
{
    struct { int in, out; } rates[] = {{44100, 8000}, {8000, 44100}, {22050, 48000}, {48000, 48000}, {11025, 16000}};
    for (const auto &c : rates) {
        pcm_resampler r;
        r.init(c.in, c.out);
        long long in_total = 0, out_total = 0;
        for (int call = 0; call < 200; call++) {
            int count = 1 + (call * 37) % 300;
            std::vector<int16_t> in(count, 1);
            std::vector<int16_t> out((size_t)count * c.out / c.in + 1);
            // Starting at -1 makes an unset count fail below, because the cast turns it into a
            // huge size_t.
            int n = -1;
            r.convert(in.data(), count, out.data(), &n);
            ASSERT_LE((size_t)n, out.size()) << c.in << "->" << c.out;
            in_total += count;
            out_total += n;
        }
        double expect = (double)in_total * c.out / c.in;
        // Holding back the last input can leave the total short by one input's worth of output,
        // about 5.5 samples at 8000->44100.
        EXPECT_NEAR(expect, (double)out_total, (double)c.out / c.in + 1) << c.in << "->" << c.out;
    }
}
