// tsmux_fuzz.cpp - the own TS multiplexer fed odd access units: empty and huge ones, key frames
// out of place, times that jump back and forth; through the adapter, or straight into the core
// with a configuration of its own (PMT map, program numbers, SDT names, fixed PIDs, delays,
// alignment, tables before key frames) and any of its codecs, subtitles among them. Every packet
// must stay a whole 188-byte packet.
#include "tsmux/ts_mux.h"
#include "tsmux_muxer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

void check_packet(void *owner, tsm_block *pk)
{
    (void)owner;
    for (tsm_block *b = pk; b; b = b->next)
        if (b->payload_size != 188 || b->payload[0] != 0x47)
            abort();
    block_chain_release(pk);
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
    std::string text(size_t len)
    {
        size_t k = len < n ? len : n;
        std::string s((const char *)p, k);
        p += k;
        n -= k;
        return s;
    }
    // A unit of the given length: the next input bytes, repeated to the length.
    void unit(std::vector<uint8_t> &out, uint32_t len)
    {
        size_t have = len < n ? len : n;
        out.resize(len);
        for (uint32_t i = 0; i < len; i++)
            out[i] = have ? p[i % have] : (uint8_t)i;
        p += have;
        n -= have;
    }
};

// op: kind (1), time step in ms (2, signed), length (2; the top bit multiplies it by 64)
uint32_t unit_length(reader &in)
{
    uint32_t len = in.take(2);
    return (len & 0x8000) ? (len & 0x7FFF) * 64 : len;
}

void through_adapter(reader &in, uint32_t setup)
{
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
        return;
    int64_t video_ms = 1000, audio_ms = 1000;
    size_t fed = 0;
    std::vector<uint8_t> unit;
    while (in.n >= 5 && fed < (16u << 20)) {
        uint32_t op = in.take(1);
        int16_t step = (int16_t)in.take(2);
        uint32_t len = unit_length(in);
        in.unit(unit, len);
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
}

struct codec_choice {
    const char *codec;
    int category;
};

const codec_choice codecs[] = {
    {"h264", 1}, {"hevc", 1}, {"mpgv", 1}, {"mp4v", 1}, {"drac", 1}, {"DIV3", 1}, {"MJPG", 1},
    {"mpga", 2}, {"mp4a", 2}, {"a52 ", 2}, {"eac3", 2}, {"dts ", 2}, {"lpcm", 2},
    {"subt", 3}, {"spu ", 3}, {"telx", 3}, {"opus", 2},
};
const char *languages[] = {"", "en", "fre", "de", "xx", "ger"};

// config: flags (1), delays (3 x 1 signed, ms x 10), PIDs (4 x 2: PMT, video, audio, subtitle),
// transport stream and network id (2 x 2), texts (3 x: length 1, bytes), streams (count 1, each:
// codec 1, id 2, languages 1, rate 2, extradata length 1 and bytes); then ops on the inputs
void into_core(reader &in)
{
    uint32_t flags = in.take(1);
    ts_mux_config cfg = ts_mux_config_defaults();
    cfg.es_id_is_pid = flags & 1;
    cfg.data_alignment = flags & 2;
    cfg.use_key_frames = flags & 4;
    if (flags & 8) {
        cfg.shaping_ms = (int8_t)in.take(1) * 10;
        cfg.pcr_delay_ms = (int8_t)in.take(1) * 10;
        cfg.dts_delay_ms = (int8_t)in.take(1) * 10;
    }
    if (flags & 16) {
        cfg.pmt_pid = in.take(2);
        cfg.video_pid = in.take(2);
        cfg.audio_pid = in.take(2);
        cfg.subtitle_pid = in.take(2);
        cfg.transport_stream_id = in.take(2);
        cfg.network_id = in.take(2);
    }
    std::string texts[3];
    for (int i = 0; i < 3; i++)
        texts[i] = in.text(in.take(1));
    if (flags & 32)
        cfg.pmt_map = texts[0].c_str();
    if (flags & 64)
        cfg.sdt_description = texts[1].c_str();
    if (flags & 128)
        cfg.program_numbers = texts[2].c_str();

    ts_mux m;
    if (ts_mux_open(&m, cfg, check_packet, nullptr) != 0)
        return;
    size_t count = 1 + in.take(1) % 4;
    std::vector<es_format> fmts(count);
    std::vector<ts_mux_input> inputs(count);
    std::vector<bool> added(count, false);
    for (size_t i = 0; i < count; i++) {
        const codec_choice &c = codecs[in.take(1) % (sizeof codecs / sizeof codecs[0])];
        es_format &f = fmts[i];
        f.category = c.category;
        f.codec = (uint32_t)(uint8_t)c.codec[0] | (uint32_t)(uint8_t)c.codec[1] << 8 |
                  (uint32_t)(uint8_t)c.codec[2] << 16 | (uint32_t)(uint8_t)c.codec[3] << 24;
        f.id = (int)in.take(2);
        uint32_t lang = in.take(1);
        f.language = languages[lang % 6];
        for (uint32_t k = 0; k < (lang >> 4) % 4; k++)
            f.extra_languages.push_back(languages[(lang + k) % 6]);
        f.sample_rate = (int)in.take(2) * 2;
        f.channels = 2;
        f.width = 320;
        f.height = 240;
        f.extra.resize(in.take(1));
        for (uint8_t &b : f.extra)
            b = (uint8_t)in.take(1);
        inputs[i].fmt = &f;
        inputs[i].fifo = block_fifo_new();
        added[i] = inputs[i].fifo && ts_mux_add_stream(&m, &inputs[i]) == 0;
    }

    std::vector<int64_t> t(count, 1000000);
    size_t fed = 0;
    std::vector<uint8_t> unit;
    // op: input and what to do (1: low 2 bits input, 0x04 key, 0x08 discontinuity, 0x10 flush,
    // 0x20 delete the input), step (2, signed ms), length (2), duration (1, x 10 ms)
    while (in.n >= 6 && fed < (16u << 20)) {
        uint32_t op = in.take(1);
        int16_t step = (int16_t)in.take(2);
        uint32_t len = unit_length(in);
        int64_t duration = (int64_t)in.take(1) * 10000;
        in.unit(unit, len);
        fed += len;
        size_t k = op % 4 % count;
        if (op & 0x10) {
            ts_mux_run(&m, true);
            continue;
        }
        if (!added[k])
            continue;
        if (op & 0x20) {
            ts_mux_del_stream(&m, &inputs[k]);
            added[k] = false;
            continue;
        }
        tsm_block *b = block_create(len);
        if (!b)
            continue;
        if (len)
            memcpy(b->payload, unit.data(), len);
        t[k] += step * 1000;
        b->pts = b->dts = t[k];
        b->length = duration;
        b->flags = (op & 0x04 ? block_flag_key : 0) | (op & 0x08 ? block_flag_discontinuity : 0);
        block_fifo_put(inputs[k].fifo, b);
        ts_mux_run(&m, false);
    }
    for (size_t i = 0; i < count; i++)
        if (added[i])
            ts_mux_del_stream(&m, &inputs[i]);
    ts_mux_close(&m);
    for (ts_mux_input &i : inputs)
        if (i.fifo)
            block_fifo_free(i.fifo);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in{data, size};
    uint32_t setup = in.take(2);
    if (setup & 0x8000)
        into_core(in);
    else
        through_adapter(in, setup);
    return 0;
}
