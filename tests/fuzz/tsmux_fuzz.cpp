// tsmux_fuzz.cpp - the own TS multiplexer fed odd access units: empty and huge ones, key frames
// out of place, times that jump back and forth; every chunk must stay whole 188-byte packets.
#include "tsmux_muxer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void check_chunk(int channel, const uint8_t *data, int len)
{
    (void)channel;
    if (len <= 0 || len % 188 != 0)
        abort();
    for (int i = 0; i < len; i += 188)
        if (data[i] != 0x47)
            abort();
}

struct reader {
    const uint8_t *p;
    size_t n;
    uint32_t take(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) {
            v = v << 8 | (n ? *p : 0);
            if (n) {
                p++;
                n--;
            }
        }
        return v;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in{data, size};
    uint32_t setup = in.take(2);
    muxer_param p;
    p.enable = 1;
    p.video_codec = (setup & 1) ? 36 : 4;
    p.audio_type = (setup & 2) ? 4 : 0;
    p.audio_enable = (setup >> 2) & 1;
    p.audio_only = (setup >> 3) & 1;
    p.ts_chunk_bytes = (int)((setup >> 4) & 0xFF) * 188;
    p.width = 320;
    p.height = 240;
    p.frame_rate = 25;
    p.bitrate = 500;
    p.sample_rate = 48000;
    p.channels = 2;
    p.audio_bitrate = 128000;
    p.audio_extradata = {0x11, 0x90};
    p.video_extradata = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE};

    tsmux_muxer m(check_chunk);
    if (m.open(p) != 0)
        return 0;
    int64_t video_ms = 1000, audio_ms = 1000;
    size_t fed = 0;
    std::vector<uint8_t> unit;
    // op: kind (1), time step in ms (2, signed), length (2; the top bit multiplies it by 64)
    while (in.n >= 5 && fed < (16u << 20)) {
        uint32_t op = in.take(1);
        int16_t step = (int16_t)in.take(2);
        uint32_t len = in.take(2);
        if (len & 0x8000)
            len = (len & 0x7FFF) * 64;
        // the payload: the next input bytes, repeated to the length
        size_t have = len < in.n ? len : in.n;
        unit.resize(len);
        for (uint32_t i = 0; i < len; i++)
            unit[i] = have ? in.p[i % have] : (uint8_t)i;
        in.p += have;
        in.n -= have;
        fed += len;
        switch (op % 4) {
        case 0:
        case 1:
            video_ms += step;
            m.write_video(unit.data(), (int)len, (int)(op % 4), video_ms);
            break;
        case 2:
            audio_ms += step;
            m.write_audio(unit.data(), (int)len, 0, audio_ms);
            break;
        default:
            m.flush();
            break;
        }
    }
    return 0;
}
