// slot_output.h - the hub's outputs that are one muxer slot written on the producer's thread:
// HTTP-TS (libavformat or the own multiplexer), HLS, HTTP-FLV, the RTSP server's tracks and TS
// over RTP. What each takes follows from its muxer type.
#pragma once

#include "hub_output.h"
#include "muxer_slot.h"

class slot_output : public hub_output {
public:
    explicit slot_output(const hub_row &row) : hub_output(row) {}

    void start(const muxer_param &p, const output_config &o) override;
    void stop() override;
    void video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts) override;
    int audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate) override;
    void ts(int c, const uint8_t *data, int len) override;
    void rtp(int c, const uint8_t *data, int len) override;

    // The frame as it is, whatever the slot's type takes (the RTSP pair's own entry).
    int write_video(const uint8_t *data, int len, int kind, int64_t pts) { return slot.write_video(data, len, kind, pts); }

    muxer_slot slot;

private:
    std::atomic<int> type{-1};    // muxer_type_* of the last start
};

hub_output *slot_output_create(const hub_row &row);
