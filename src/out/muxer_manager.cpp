// muxer_manager.cpp - the output hub: the list of outputs, built into slots and workers at start
// from the settings, and the fan-out of every media unit to them.
//
// The routes media takes (=> through a hub entry point, -> a plain call):
//
//   encoded frame   venc / aenc -> route_*_frame => push_video / push_aac ... -> each output
//   TS chunk        ts slot (ffmpeg_write_ts, or tsmux_muxer) -> route_ts_chunk
//                       -> web_manager_pushts                    HTTP-TS viewers (/0.ts)
//                       => push_ts -> udp output                 rtp_multicast 0
//                                  -> rtp_ts slot                rtp_multicast 1, ts_over_rtsp
//                                  -> srt_listen, srt queues     SRT clients, SRT publish (own workers)
//   RTP packet      rtp_ts slot (ffmpeg_write_rtp_ts) -> route_rtp_packet
//                       => push_rtp -> udp output                rtp_multicast 1
//                                   -> rtsp_push_rtp             ts_over_rtsp
//                   rtsp_video / rtsp_audio slots -> rtsp_push_rtp (not through the hub again)
//   FLV tag         flv slot -> flv_splitter_push -> route_flv_tag -> web_manager_pushflv
//                   rtmp worker -> push slot -> the push server (not through the hub again)
//   HLS segment     hls slot -> hls_segment_sink_push, cut at parameter sets -> route_hls_segment
//                       -> web_manager_pushhls
//   private frame   qvb output -> web_manager_pushqvb (/0.qvb); in multicast mode 3 its
//                   datagrams -> route_qvb_datagram => push_private -> udp output
//
// So UDP multicast passes the hub twice (the frame, then its TS chunk or private datagram), and
// TS over RTP three times (the frame, the TS chunk, the RTP packet): the entry points must never
// take a lock that a muxer's write holds.
#include "muxer_manager.h"

#include "config.h"
#include "qvb_packetiser.h"
#include "slot_output.h"
#include "srt_output.h"
#include "tsmux_muxer.h"
#include "udp_sender.h"
#include "webrtc_outputs.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// The group's audio words have no keys; the codec is always AAC.
constexpr int group_audio_codec = audio_type_aac;

// The main MPEG-TS output also feeds the UDP, SRT and TS-over-RTP outputs, so it runs while
// any of them is on, not only for HTTP-TS viewers.
bool main_ts_on(const output_targets &t)
{
    return t.http_ts_enable || (t.multicast_enable && adv_cfg.rtp_multicast <= 1) ||
           (adv_cfg.ts_over_rtsp && t.rtsp_enable) || t.srt_enable || t.srt_publish_enable;
}

// ts_once counts TS packets per hand-over; 0 would give the muxer no buffer at all, and more
// than 43 no longer fits its 8 KiB one.
int clamped_ts_once()
{
    uint32_t n = adv_cfg.ts_once;
    if (n < 1)
        return 7;
    return n > 43 ? 43 : (int)n;
}

// FLV states half the rate for sound it cannot carry at the full one.
void flv_audio(muxer_param &p)
{
    if (p.audio_type == audio_type_mp2 || p.audio_type == audio_type_ac3 || group_audio_codec == audio_type_opus)
        p.audio_type = audio_type_aac_half_rate;
}

bool always(const output_targets &) { return true; }

bool ffmpeg_ts_on(const output_targets &t) { return main_ts_on(t) && adv_cfg.hls_tsmux != 1; }
bool own_ts_on(const output_targets &t) { return main_ts_on(t) && adv_cfg.hls_tsmux == 1; }
void ts_param(muxer_param &p, const output_config &) { p.type = muxer_type_ts; }
i_muxer *own_ts_muxer(const muxer_param &, const std::atomic<bool> *) { return tsmux_muxer_create(); }

bool hls_on(const output_targets &t) { return t.http_hls_enable; }
void hls_param(muxer_param &p, const output_config &o)
{
    p.type = muxer_type_hls;
    p.url = o.targets.http_hls_uri;
}

bool flv_on(const output_targets &t) { return t.http_flv_enable; }
void flv_param(muxer_param &p, const output_config &)
{
    p.type = muxer_type_flv;
    flv_audio(p);
}

bool push_on(const output_targets &t) { return t.rtmp_enable || t.rtmp_publish_enable; }
void push_param(muxer_param &p, const output_config &o)
{
    const output_targets &t = o.targets;
    flv_audio(p);
    // without a URL of its own it feeds the local RTMP server, which runs outside this program
    p.url = t.rtmp_publish_enable ? t.rtmp_publish_uri : "rtmp://127.0.0.1/live" + t.rtmp_uri;
    p.type = strncasecmp(p.url.c_str(), "rtsp", 4) == 0 ? muxer_type_rtsp_push : muxer_type_rtmp_push;
}

bool rtp_ts_on(const output_targets &t)
{
    return adv_cfg.ts_over_rtsp ? t.rtsp_enable : (adv_cfg.rtp_multicast == 1 ? t.multicast_enable : 0);
}
void rtp_ts_param(muxer_param &p, const output_config &) { p.type = muxer_type_rtp_ts; }

bool rtsp_tracks_on(const output_targets &t) { return !adv_cfg.ts_over_rtsp && t.rtsp_enable; }
void rtsp_video_param(muxer_param &p, const output_config &) { p.type = muxer_type_rtsp_video; }
void rtsp_audio_param(muxer_param &p, const output_config &)
{
    p.type = muxer_type_rtsp_audio;
    if (adv_cfg.rtsp_g711) {
        p.audio_type = audio_type_g711a;
        p.channels = 1;
        p.sample_rate = 8000;
    }
}

bool multicast_on(const output_targets &t) { return t.multicast_enable; }

bool srt_listen_on(const output_targets &t) { return t.srt_enable; }
bool srt_publish_on(const output_targets &t) { return t.srt_publish_enable; }

// The outputs, in the order they are started, fed and stopped (see muxer_manager.h).
bool whip_on(const output_targets &t) { return t.whip_publish_enable; }
bool p2p_http_on(const output_targets &t) { return t.webrtc_p2p_http_enable; }
bool p2p_ws_on(const output_targets &t) { return t.webrtc_p2p_ws_enable; }

const hub_row hub_rows[] = {
    // name        enabled         param             bound  create                   muxer
    {"ts",         ffmpeg_ts_on,   ts_param,         0,     slot_output_create,      nullptr},
    {"ts_own",     own_ts_on,      ts_param,         0,     slot_output_create,      own_ts_muxer},
    {"hls",        hls_on,         hls_param,        0,     slot_output_create,      nullptr},
    {"flv",        flv_on,         flv_param,        0,     slot_output_create,      nullptr},
    {"rtmp",       push_on,        push_param,       1000,  rtmp_push_output_create, nullptr},
    {"rtp_ts",     rtp_ts_on,      rtp_ts_param,     0,     slot_output_create,      nullptr},
    {"rtsp_video", rtsp_tracks_on, rtsp_video_param, 0,     slot_output_create,      nullptr},
    {"rtsp_audio", rtsp_tracks_on, rtsp_audio_param, 0,     slot_output_create,      nullptr},
    {"udp",        multicast_on,   nullptr,          0,     udp_output_create,       nullptr},
    {"srt_listen", srt_listen_on,  nullptr,          1000,  srt_listen_output_create, nullptr},
    {"srt",        srt_publish_on, nullptr,          300,   srt_publish_output_create, nullptr},
    {"qvb",        always,         nullptr,          0,     qvb_output_create,       nullptr},
    {"whip",       whip_on,        nullptr,          100,   whip_output_create,      nullptr},
    {"p2p_http",   p2p_http_on,    nullptr,          0,     p2p_http_output_create,  nullptr},
    {"p2p_ws",     p2p_ws_on,      nullptr,          100,   p2p_ws_output_create,    nullptr},
};

} // namespace

bool hub_output::on() const
{
    return row.enabled(input_cfg[0].outputs[0].targets);
}

muxer_manager &muxer_manager::instance()
{
    static muxer_manager hub;
    return hub;
}

muxer_manager::muxer_manager() : output_count(sizeof hub_rows / sizeof hub_rows[0])
{
    outputs = new hub_output *[output_count];
    for (size_t i = 0; i < output_count; i++)
        outputs[i] = hub_rows[i].create(hub_rows[i]);
}

muxer_manager::~muxer_manager()
{
    stop();
    for (size_t i = output_count; i-- > 0;)
        delete outputs[i];
    delete[] outputs;
}

hub_output *muxer_manager::output(const char *name) const
{
    for (size_t i = 0; i < output_count; i++)
        if (strcmp(outputs[i]->row.name, name) == 0)
            return outputs[i];
    return nullptr;
}

namespace {

// The parameters every output starts from, before its row's own.
muxer_param base_param(const output_config &out)
{
    muxer_param base;
    base.id = 0;
    base.video_codec = out.venc_codec;
    base.width = out.venc_prefer_width;
    base.height = out.venc_prefer_height;
    base.frame_rate = out.venc_prefer_framerate;
    base.bitrate = out.venc_bitrate;
    base.audio_type = (group_audio_codec == audio_type_mp3 || group_audio_codec == audio_type_mp2)
                          ? group_audio_codec
                          : audio_type_aac;
    base.channels = 2;
    base.sample_rate = input_cfg[0].audio_sample_rate;
    base.audio_bitrate = input_cfg[0].audio_bitrate;
    base.audio_enable = adv_cfg.video_only ? 0 : window_cfg[0].audio_enable;
    base.audio_only = (int)config_number(adv_cfg.audio_only);
    base.ts_chunk_bytes = clamped_ts_once() * 188;
    return base;
}

muxer_param row_param(const hub_row &row, const muxer_param &base, const output_config &out)
{
    muxer_param p = base;
    if (row.param)
        row.param(p, out);
    p.enable = row.enabled(out.targets);
    return p;
}

} // namespace

void muxer_manager::start()
{
    webrtc_ws_ensure_uuid();
    // The settings as one copy, taken before our own lock (config.h).
    const output_config out = config_snapshot(input_cfg[0].outputs[0]);
    std::lock_guard<std::mutex> g(manager_lock);
    if (running)
        return;    // callers stop first; a second start keeps the running outputs
    const muxer_param base = base_param(out);
    running = true;
    for (size_t i = 0; i < output_count; i++)
        outputs[i]->start(row_param(hub_rows[i], base, out), out);
}

int muxer_manager::reconfigure(int group, int stream)
{
    if (group != 0 || stream != 0)
        return -1;
    webrtc_ws_ensure_uuid();
    const output_config out = config_snapshot(input_cfg[0].outputs[0]);
    std::lock_guard<std::mutex> g(manager_lock);
    if (!running)
        return 0;    // the next start takes the settings as they are
    // Only the outputs that say so go down and up again; the slots, UDP and the push worker
    // keep running untouched.
    const muxer_param base = base_param(out);
    int result = 0;
    for (size_t i = 0; i < output_count; i++)
        if (outputs[i]->reconfigurable())
            outputs[i]->interrupt();
    for (size_t i = 0; i < output_count; i++)
        if (outputs[i]->reconfigurable())
            outputs[i]->stop();
    for (size_t i = 0; i < output_count; i++) {
        if (!outputs[i]->reconfigurable())
            continue;
        outputs[i]->start(row_param(hub_rows[i], base, out), out);
        if (result == 0)
            result = outputs[i]->start_result();
    }
    return result;
}

void muxer_manager::stop()
{
    std::lock_guard<std::mutex> g(manager_lock);
    running = false;
    for (size_t i = 0; i < output_count; i++)
        outputs[i]->interrupt();
    for (size_t i = 0; i < output_count; i++)
        outputs[i]->stop();
    webrtc_runtime_cleanup();
}

void muxer_manager::push_video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    for (size_t i = 0; i < output_count; i++)
        outputs[i]->video(c, codec, data, len, kind, pts);
}

int muxer_manager::push_audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate)
{
    int result = 0;
    for (size_t i = 0; i < output_count; i++) {
        int r = outputs[i]->audio(c, audio_class, data, len, pts, sample_rate);
        if (result == 0)
            result = r;
    }
    return result;
}

void muxer_manager::push_aac(int c, const uint8_t *data, int len, int64_t pts)
{
    push_audio(c, audio_type_aac, data, len, pts, 0);
}

void muxer_manager::push_opus(int c, const uint8_t *data, int len, int64_t pts)
{
    push_audio(c, audio_type_opus, data, len, pts, 0);
}

void muxer_manager::push_mp3(int c, const uint8_t *data, int len, int64_t pts)
{
    push_audio(c, audio_type_mp3, data, len, pts, 0);
}

void muxer_manager::push_mp2(int c, const uint8_t *data, int len, int64_t pts)
{
    push_audio(c, audio_type_mp2, data, len, pts, 0);
}

void muxer_manager::push_ac3(int c, const uint8_t *data, int len, int64_t pts)
{
    push_audio(c, audio_type_ac3, data, len, pts, 0);
}

int muxer_manager::push_g711(int c, const uint8_t *data, int len, int64_t pts, int sample_rate)
{
    return push_audio(c, audio_type_g711a, data, len, pts, sample_rate);
}

void muxer_manager::push_rtsp_video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    (void)c, (void)codec;
    if (!input_cfg[0].outputs[0].targets.rtsp_enable)
        return;
    static_cast<slot_output *>(output("rtsp_video"))->write_video(data, len, kind, pts);
    static_cast<slot_output *>(output("rtsp_audio"))->write_video(data, len, frame_kind_params, pts);
}

void muxer_manager::push_ts(int c, const uint8_t *data, int len)
{
    for (size_t i = 0; i < output_count; i++)
        outputs[i]->ts(c, data, len);
}

void muxer_manager::push_rtp(int c, const uint8_t *data, int len)
{
    for (size_t i = 0; i < output_count; i++)
        outputs[i]->rtp(c, data, len);
}

void muxer_manager::push_private(int c, const uint8_t *data, int len)
{
    for (size_t i = 0; i < output_count; i++)
        outputs[i]->datagram(c, data, len);
}

int muxer_manager::rtmp_status(int c) const
{
    (void)c;
    return static_cast<rtmp_push_output *>(output("rtmp"))->status();
}

int muxer_manager::srt_status(int c) const
{
    (void)c;
    return static_cast<srt_publish_output *>(output("srt"))->status();
}

size_t muxer_manager::rtmp_queue_size() const
{
    return static_cast<rtmp_push_output *>(output("rtmp"))->queued();
}

void muxer_manager_start() { muxer_manager::instance().start(); }
void muxer_manager_stop() { muxer_manager::instance().stop(); }
int muxer_manager_reconfigure(int group, int stream) { return muxer_manager::instance().reconfigure(group, stream); }

void muxer_manager_pushvideo(int channel, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    muxer_manager::instance().push_video(channel, codec, data, len, kind, pts);
}

void muxer_manager_pushaac(int channel, const uint8_t *data, int len, int64_t pts)
{
    muxer_manager::instance().push_aac(channel, data, len, pts);
}

int muxer_manager_pushg711(int channel, const uint8_t *data, int len, int64_t pts, int sample_rate)
{
    return muxer_manager::instance().push_g711(channel, data, len, pts, sample_rate);
}

void muxer_manager_pushopus(int channel, const uint8_t *data, int len, int64_t pts)
{
    muxer_manager::instance().push_opus(channel, data, len, pts);
}

void muxer_manager_pushmp3(int channel, const uint8_t *data, int len, int64_t pts)
{
    muxer_manager::instance().push_mp3(channel, data, len, pts);
}

void muxer_manager_pushmp2(int channel, const uint8_t *data, int len, int64_t pts)
{
    muxer_manager::instance().push_mp2(channel, data, len, pts);
}

void muxer_manager_pushac3(int channel, const uint8_t *data, int len, int64_t pts)
{
    muxer_manager::instance().push_ac3(channel, data, len, pts);
}

void muxer_manager_pushrtspvideo(int channel, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    muxer_manager::instance().push_rtsp_video(channel, codec, data, len, kind, pts);
}

void muxer_manager_pushts(int channel, const uint8_t *data, int len)
{
    muxer_manager::instance().push_ts(channel, data, len);
}

void muxer_manager_pushrtp(int channel, const uint8_t *data, int len)
{
    muxer_manager::instance().push_rtp(channel, data, len);
}

void muxer_manager_pushprivate(int channel, const uint8_t *data, int len)
{
    muxer_manager::instance().push_private(channel, data, len);
}

void muxer_manager_route_entries(route_targets &t)
{
    t.hub_video = muxer_manager_pushvideo;
    t.hub_aac = muxer_manager_pushaac;
    t.hub_mp3 = muxer_manager_pushmp3;
    t.hub_mp2 = muxer_manager_pushmp2;
    t.hub_opus = muxer_manager_pushopus;
    t.hub_g711 = muxer_manager_pushg711;
    t.hub_ts = muxer_manager_pushts;
    t.hub_rtp = muxer_manager_pushrtp;
    t.hub_private = muxer_manager_pushprivate;
}

int muxer_manager_rtmp_status(int channel)
{
    return muxer_manager::instance().rtmp_status(channel);
}

int muxer_manager_srt_status(int channel)
{
    return muxer_manager::instance().srt_status(channel);
}
