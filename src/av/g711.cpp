// g711.cpp - G.711 expansion and the 16384-entry encode tables indexed by (sample + 32768) >> 2.
#include "g711.h"

int alaw_to_linear(uint8_t code)
{
    code ^= 0x55;
    int m = code & 0x0F;
    int s = (code >> 4) & 0x07;
    int t = s ? (2 * m + 33) << (s + 2) : (2 * m + 1) << 3;
    return (code & 0x80) ? t : -t;
}

int ulaw_to_linear(uint8_t code)
{
    code = ~code;
    int m = code & 0x0F;
    int s = (code >> 4) & 0x07;
    int t = ((m << 3) + 132) << s;
    return (code & 0x80) ? 132 - t : t - 132;
}

namespace {

struct g711_tables {
    uint8_t alaw_enc[16384];
    uint8_t ulaw_enc[16384];
    int16_t alaw_dec[256];

    g711_tables()
    {
        build(alaw_enc, alaw_to_linear, 0xD5);
        build(ulaw_enc, ulaw_to_linear, 0xFF);
        for (int c = 0; c < 256; c++)
            alaw_dec[c] = (int16_t)alaw_to_linear((uint8_t)c);
    }

    static void build(uint8_t *t, int (*expand)(uint8_t), int mask)
    {
        int j = 1;
        t[8192] = (uint8_t)mask;
        for (int i = 0; i < 127; i++) {
            int v = (expand((uint8_t)(i ^ mask)) + expand((uint8_t)((i + 1) ^ mask)) + 4) >> 3;
            for (; j < v; j++) {
                t[8192 + j] = (uint8_t)(i ^ mask);
                t[8192 - j] = (uint8_t)(i ^ (mask ^ 0x80));
            }
        }
        for (; j < 8192; j++) {
            t[8192 + j] = (uint8_t)(127 ^ mask);
            t[8192 - j] = (uint8_t)(127 ^ (mask ^ 0x80));
        }
        t[0] = t[1];
    }
};

// Built once on first use (thread-safe static initialisation), read-only afterwards, so the
// decoder threads and the encoder worker never see a half-built table.
const g711_tables &tables()
{
    static const g711_tables t;
    return t;
}

} // namespace

void g711_init()
{
    tables();
}

void pcm16_to_alaw(const int16_t *samples, int byte_count, uint8_t *out)
{
    const uint8_t *t = tables().alaw_enc;
    for (int i = 0; i < byte_count / 2; i++)
        out[i] = t[(samples[i] + 32768) >> 2];
}

void pcm16_to_ulaw(const int16_t *samples, int byte_count, uint8_t *out)
{
    const uint8_t *t = tables().ulaw_enc;
    for (int i = 0; i < byte_count / 2; i++)
        out[i] = t[(samples[i] + 32768) >> 2];
}

void alaw_to_pcm16(const uint8_t *codes, int count, int16_t *out)
{
    const int16_t *t = tables().alaw_dec;
    for (int i = 0; i < count; i++)
        out[i] = t[codes[i]];
}
