// slot_output.cpp - which media a slot takes by its muxer type, written straight into the slot.
#include "slot_output.h"

#include "media_route.h"

namespace {

struct slot_takes {
    int type;
    bool video;          // every video frame
    bool params_only;    // only the parameter sets, so that it opens with the video track
    bool audio;
    bool ts;             // chunks of the main TS output
};

const slot_takes takes[] = {
    // type                 video  params audio  ts
    {muxer_type_ts,         true,  false, true,  false},
    {muxer_type_hls,        true,  false, true,  false},
    {muxer_type_flv,        true,  false, true,  false},
    {muxer_type_rtsp_video, true,  false, false, false},
    {muxer_type_rtsp_audio, false, true,  true,  false},
    {muxer_type_rtp_ts,     false, false, false, true},
};

const slot_takes nothing = {-1, false, false, false, false};

const slot_takes &takes_of(int type)
{
    for (const slot_takes &t : takes)
        if (t.type == type)
            return t;
    return nothing;
}

} // namespace

hub_output *slot_output_create(const hub_row &row)
{
    return new slot_output(row);
}

void slot_output::start(const muxer_param &p, const output_config &o)
{
    (void)o;
    type = p.type;
    slot.set_param(p, row.muxer);
}

void slot_output::stop()
{
    slot.close();
}

void slot_output::video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    (void)c, (void)codec;
    const slot_takes &t = takes_of(type);
    if (!(t.video || (t.params_only && kind == frame_kind_params)) || !on())
        return;
    slot.write_video(data, len, kind, pts);
}

int slot_output::audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate)
{
    (void)c, (void)sample_rate;
    if (!takes_of(type).audio || !audio_class_match(slot.audio_type(), audio_class) || !on())
        return 0;
    return slot.write_audio(data, len, pts);
}

void slot_output::ts(int c, const uint8_t *data, int len)
{
    (void)c;
    if (takes_of(type).ts && on())
        slot.write_ts(data, len);
}

// The TS-over-RTP slot's own packets: the RTSP server's TS track when TS goes over RTSP.
void slot_output::rtp(int c, const uint8_t *data, int len)
{
    if (type == muxer_type_rtp_ts && adv_cfg.ts_over_rtsp && input_cfg[0].outputs[0].targets.rtsp_enable)
        route_rtsp_rtp(c, 1, data, len);
}
