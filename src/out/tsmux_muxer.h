// tsmux_muxer.h - the main HTTP-TS output's muxer over the own MPEG-TS multiplexer: encoder
// access units and audio frames in, chunks of ts_once packets out to the routing glue.
#pragma once

#include "muxer_slot.h"
#include "tsmux/ts_mux.h"

#include <cstdint>
#include <vector>

class tsmux_muxer : public i_muxer {
public:
    // More queued pictures than this at a key frame are stale: they are dropped.
    static constexpr size_t video_fifo_clean = 35;
    // Blocks an input may hold while the core waits for the other; the oldest go beyond.
    static constexpr size_t fifo_bound = 300;
    // Larger access units are no picture or sound the encoders make: they are dropped.
    static constexpr int unit_max = 4 << 20;

    typedef void (*chunk_sink)(int channel, const uint8_t *data, int len);
    // sink null sends the chunks to route_ts_chunk.
    explicit tsmux_muxer(chunk_sink sink = nullptr);
    ~tsmux_muxer() override;
    tsmux_muxer(const tsmux_muxer &) = delete;
    tsmux_muxer &operator=(const tsmux_muxer &) = delete;

    int open(muxer_param param) override;
    int write_video(const uint8_t *data, int len, int kind, int64_t pts_ms) override;
    int write_audio(const uint8_t *data, int len, int reserved, int64_t pts_ms) override;
    int write_ts(const uint8_t *data, int len) override;
    int flush() override;

    void on_ts_blocks(tsm_block *chain);
    void emit_ts(const uint8_t *data, int len);

    // Blocks dropped at the FIFO bound so far.
    uint64_t dropped() const { return drops; }
    size_t queued_video() const { return opened ? block_fifo_count(inputs[0].fifo) : 0; }
    size_t queued_audio() const { return opened ? block_fifo_count(inputs[1].fifo) : 0; }

private:
    int put(ts_mux_input &in, const uint8_t *data, int len, bool key, int64_t t);
    int check_time(int64_t t, int64_t &sync, const char *what, int code);

    muxer_param m_mp;
    ts_mux_input inputs[2];    // video, audio
    ts_mux mux;
    int inputs_used = 0;
    bool opened = false;
    es_format video_fmt;
    es_format audio_fmt;
    int64_t m_video_sync_pts = 0;
    int64_t m_audio_sync_pts = 0;
    int chunk_packets = 7;
    std::vector<uint8_t> chunk;    // ts_once packets
    size_t chunk_used = 0;
    chunk_sink sink;
    uint64_t drops = 0;
};

i_muxer *tsmux_muxer_create();
