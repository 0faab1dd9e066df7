// hub_output.h - what one output of the hub is: the row that names it (listed and explained in
// muxer_manager.h) and the object that takes its media.
#pragma once

#include "config.h"
#include "muxer_slot.h"

#include <cstddef>
#include <cstdint>

struct hub_row;

// One output of the hub. start, interrupt and stop run under the hub's lock, in the list's order;
// the media calls run unlocked on the producers' threads, before start and after stop too.
class hub_output {
public:
    explicit hub_output(const hub_row &row) : row(row) {}
    virtual ~hub_output() {}
    hub_output(const hub_output &) = delete;
    hub_output &operator=(const hub_output &) = delete;

    // p: the base parameters after the row's param, p.enable the row's enabled at start; o: the
    // settings copy the hub started from.
    virtual void start(const muxer_param &p, const output_config &o) = 0;
    // The first pass of stop, over every output before any stops: calls stuck in the network give
    // up now, so that no stop waits on a remote peer.
    virtual void interrupt() {}
    virtual void stop() = 0;
    // True for an output that takes changed settings by a stop and start of its own, while the
    // pipeline runs on (muxer_manager_reconfigure): the WebRTC outputs.
    virtual bool reconfigurable() const { return false; }
    // After start: 0, or the result of the open that failed (what a reconfigure reports).
    virtual int start_result() const { return 0; }

    // kind: frame_kind_*; codec: venc_codec_h264 or venc_codec_h265.
    virtual void video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
    {
        (void)c, (void)codec, (void)data, (void)len, (void)kind, (void)pts;
    }
    // audio_class: audio_type_aac (ADTS frames), _mp3, _mp2, _ac3, _g711a; sample_rate in Hz for
    // G.711, else 0. The result of an output that takes the class, else 0.
    virtual int audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate)
    {
        (void)c, (void)audio_class, (void)data, (void)len, (void)pts, (void)sample_rate;
        return 0;
    }
    // Chunks of the main MPEG-TS output (route_ts_chunk).
    virtual void ts(int c, const uint8_t *data, int len) { (void)c, (void)data, (void)len; }
    // RTP packets of the TS-over-RTP slot (route_rtp_packet).
    virtual void rtp(int c, const uint8_t *data, int len) { (void)c, (void)data, (void)len; }
    // Private-stream datagrams (route_qvb_datagram).
    virtual void datagram(int c, const uint8_t *data, int len) { (void)c, (void)data, (void)len; }

    // The row's setting, read live.
    bool on() const;

    const hub_row &row;
};

struct hub_row {
    const char *name;
    bool (*enabled)(const output_targets &t);
    void (*param)(muxer_param &p, const output_config &o);
    size_t queue_bound;
    hub_output *(*create)(const hub_row &row);
    muxer_factory muxer;
};
