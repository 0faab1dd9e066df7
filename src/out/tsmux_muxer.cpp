// tsmux_muxer.cpp - the own TS multiplexer behind the output slot: time checks on the way in,
// blocks into the core's FIFOs with a bound, the core's packets collected into ts_once chunks.
#include "tsmux_muxer.h"
#include "media_codes.h"

#include "log_limiter.h"
#include "media_route.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t jump_us = 1000000;

// 0 µs means "unknown" to the core; one µs more keeps time 0 a real time and leaves the 90 kHz
// values as they are.
int64_t to_us(int64_t ms)
{
    return ms * 1000 + 1;
}

log_limiter drop_log;

void core_sink(void *owner, tsm_block *packet)
{
    static_cast<tsmux_muxer *>(owner)->on_ts_blocks(packet);
}

// As the FFmpeg path: at least one packet per hand-over, at most what its buffer holds.
int chunk_packets_of(int chunk_bytes)
{
    int n = chunk_bytes / ts_packet_size;
    return n < 1 ? 1 : n > 43 ? 43 : n;
}

} // namespace

i_muxer *tsmux_muxer_create()
{
    return new tsmux_muxer();
}

tsmux_muxer::tsmux_muxer(chunk_sink s) : sink(s ? s : route_ts_chunk)
{
    for (ts_mux_input &in : inputs)
        in.fifo = block_fifo_new();
}

tsmux_muxer::~tsmux_muxer()
{
    if (opened) {
        ts_mux_del_stream(&mux, &inputs[0]);
        ts_mux_del_stream(&mux, &inputs[1]);
        opened = false;
    }
    ts_mux_close(&mux);
    for (ts_mux_input &in : inputs)
        block_fifo_free(in.fifo);
}

int tsmux_muxer::open(muxer_param p)
{
    printf("tsmux_muxer acodec:%d vcodec:%d\r\n", p.audio_type, p.video_codec);
    m_video_sync_pts = m_audio_sync_pts = 0;
    if (p.sample_rate == 0 || p.channels == 0 || p.audio_bitrate == 0 || p.width == 0 ||
        p.height == 0 || p.frame_rate == 0 || p.bitrate == 0)
        return -1;
    if (opened || !inputs[0].fifo || !inputs[1].fifo)
        return -1;
    m_mp = p;
    printf("m_mp.audio_enable:%d\n", m_mp.audio_enable);

    video_fmt = es_format();
    video_fmt.category = es_video;
    video_fmt.codec = p.video_codec == venc_codec_h265 ? tsm_fourcc("hevc") : tsm_fourcc("h264");
    video_fmt.width = p.width;
    video_fmt.height = p.height;
    video_fmt.extra = p.video_extradata;
    audio_fmt = es_format();
    audio_fmt.category = es_audio;
    audio_fmt.codec = p.audio_type == audio_type_mp3 ? tsm_fourcc("mpga") : tsm_fourcc("mp4a");
    audio_fmt.sample_rate = p.sample_rate;
    audio_fmt.channels = p.channels;
    audio_fmt.extra = p.audio_extradata;
    inputs[0].fmt = &video_fmt;
    inputs[1].fmt = &audio_fmt;
    chunk_packets = chunk_packets_of(p.ts_chunk_bytes);
    chunk.resize((size_t)chunk_packets * ts_packet_size);

    if (ts_mux_open(&mux, ts_mux_config_defaults(), core_sink, this) != 0)
        return -1;
    // An audio-only output has no pictures: its sound alone carries the clock.
    bool video = !p.audio_only;
    bool audio = p.audio_only || p.audio_enable;
    if ((video && ts_mux_add_stream(&mux, &inputs[0]) != 0) ||
        (audio && ts_mux_add_stream(&mux, &inputs[1]) != 0)) {
        ts_mux_del_stream(&mux, &inputs[0]);
        ts_mux_del_stream(&mux, &inputs[1]);
        ts_mux_close(&mux);
        return -1;
    }
    inputs_used = (video ? 1 : 0) + (audio ? 1 : 0);
    opened = true;
    return 0;
}

// 0 to mux, 1 to drop quietly, -1 when the time leapt.
int tsmux_muxer::check_time(int64_t t, int64_t &sync, const char *what, int code)
{
    if (sync != 0) {
        // differences, not sums: no wrap while the times are small
        if (t - sync > jump_us || sync - t > jump_us) {
            printf("%s failed %d\r\n", what, code);
            sync = 0;
            return -1;
        }
        if (t < sync) {
            printf("tsmux_muxer %s(ts < m_%s_sync_pts) %lld < %lld\r\n", what,
                   code == 240 ? "video" : "audio", (long long)t, (long long)sync);
            return 1;
        }
    }
    sync = t;
    return 0;
}

int tsmux_muxer::put(ts_mux_input &in, const uint8_t *data, int len, bool key, int64_t t)
{
    tsm_block *b = block_create((size_t)len);
    if (!b)
        return 0;    // a dropped unit, as the core treats it
    memcpy(b->payload, data, (size_t)len);
    b->pts = b->dts = t;
    if (key)
        b->flags |= block_flag_key;
    while (block_fifo_count(in.fifo) >= fifo_bound) {
        block_release(block_fifo_get(in.fifo));
        drops++;
        drop_log.print("tsmux_muxer %d: queue of pid %d full, dropped:%llu", m_mp.id,
                       in.stream.pid, (unsigned long long)drops);
    }
    block_fifo_put(in.fifo, b);
    ts_mux_run(&mux, false);
    return 0;
}

int tsmux_muxer::write_video(const uint8_t *data, int len, int kind, int64_t pts_ms)
{
    if (!opened || !inputs[0].stream.added)
        return 0;
    int64_t t = to_us(pts_ms);
    int r = check_time(t, m_video_sync_pts, "write_video", 240);
    if (r != 0)
        return r < 0 ? -1 : 0;
    if (len <= 0 || len > unit_max)
        return 0;
    if (kind == frame_kind_key && block_fifo_count(inputs[0].fifo) > video_fifo_clean) {
        printf("Block Fifo Clean %d, v: %d, a: %d\n", m_mp.id, (int)block_fifo_count(inputs[0].fifo),
               (int)block_fifo_count(inputs[1].fifo));
        block_fifo_empty(inputs[0].fifo);
    }
    return put(inputs[0], data, len, kind == frame_kind_key, t);
}

int tsmux_muxer::write_audio(const uint8_t *data, int len, int reserved, int64_t pts_ms)
{
    (void)reserved;
    if (!opened || !inputs[1].stream.added)
        return 0;
    int64_t t = to_us(pts_ms);
    int r = check_time(t, m_audio_sync_pts, "write_audio", 178);
    if (r != 0)
        return r < 0 ? -1 : 0;
    if (audio_fmt.codec == tsm_fourcc("mp4a") && len >= 7 && data[0] == 0xFF &&
        (data[1] & 0xF6) == 0xF0) {
        // the encoder's ADTS header goes: the core writes its own from the configuration
        int header = (data[1] & 1) ? 7 : 9;
        data += header;
        len -= header;
    }
    if (len <= 0 || len > unit_max)
        return 0;
    return put(inputs[1], data, len, false, t);
}

int tsmux_muxer::write_ts(const uint8_t *data, int len)
{
    (void)data, (void)len;
    return 0;
}

int tsmux_muxer::flush()
{
    if (opened)
        ts_mux_run(&mux, true);
    return 0;
}

void tsmux_muxer::on_ts_blocks(tsm_block *chain)
{
    for (tsm_block *b = chain; b; b = b->next)
        emit_ts(b->payload, (int)b->payload_size);
    block_chain_release(chain);
}

// Packets gather in the chunk buffer; a full chunk leaves at once, so it never holds more.
void tsmux_muxer::emit_ts(const uint8_t *data, int len)
{
    while (len > 0) {
        size_t n = chunk.size() - chunk_used < (size_t)len ? chunk.size() - chunk_used : (size_t)len;
        memcpy(chunk.data() + chunk_used, data, n);
        chunk_used += n;
        data += n;
        len -= (int)n;
        if (chunk_used == chunk.size()) {
            sink(m_mp.id, chunk.data(), (int)chunk.size());
            chunk_used = 0;
        }
    }
}
