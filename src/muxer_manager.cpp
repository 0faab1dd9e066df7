// muxer_manager.cpp - the output hub: builds the outputs from the settings at start, fans the
// media out to them, and runs the push worker that decouples RTMP/RTSP push from the encoders.
#include "muxer_manager.h"

#include "config.h"
#include "rtsp_manager.h"
#include "sockets.h"
#include "thread_registry.h"
#include "timeutil.h"
#include "weblog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

// The group's audio words have no keys; the codec is always AAC.
constexpr int group_audio_codec = 0;

output_targets &targets(int c)
{
    (void)c;
    return input_cfg[0].outputs[0].targets;
}

bool rtmp_on(int c)
{
    return targets(c).rtmp_enable || targets(c).rtmp_publish_enable;
}

// The main MPEG-TS output also feeds the UDP, SRT and TS-over-RTP outputs, so it runs while
// any of them is on, not only for HTTP-TS viewers.
bool main_ts_on(int c)
{
    const output_targets &t = targets(c);
    return t.http_ts_enable || (t.multicast_enable && adv_cfg.rtp_multicast <= 1) ||
           (adv_cfg.ts_over_rtsp && t.rtsp_enable) || t.srt_enable || t.srt_publish_enable;
}

bool audio_class_match(int audio_type, int audio_class)
{
    if (audio_class == 0)
        return audio_type == 0 || audio_type == 1 || audio_type == 2;
    return audio_type == audio_class;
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

std::atomic<int> uptime_offset{0};

} // namespace

muxer_manager &muxer_manager::instance()
{
    static muxer_manager hub;
    return hub;
}

muxer_manager::~muxer_manager()
{
    stop();
}

void muxer_manager::start()
{
    // The settings as one copy, taken before our own lock (config.h).
    const output_config out = config_snapshot(input_cfg[0].outputs[0]);
    const output_targets &t = out.targets;
    std::lock_guard<std::mutex> g(manager_lock);
    if (running)
        return;    // callers stop first; a second start keeps the running outputs
    const int c = 0;

    muxer_param base;
    base.id = c;
    base.video_codec = out.venc_codec;
    base.width = out.venc_prefer_width;
    base.height = out.venc_prefer_height;
    base.frame_rate = out.venc_prefer_framerate;
    base.bitrate = out.venc_bitrate;
    base.audio_type = (group_audio_codec == 4 || group_audio_codec == 6) ? group_audio_codec : 0;
    base.channels = 2;
    base.sample_rate = input_cfg[0].audio_sample_rate;
    base.audio_bitrate = input_cfg[0].audio_bitrate;
    base.audio_enable = adv_cfg.video_only ? 0 : window_cfg[0].audio_enable;
    base.audio_only = (int)config_number(adv_cfg.audio_only);
    base.ts_chunk_bytes = clamped_ts_once() * 188;

    muxer_param a = base;
    a.enable = main_ts_on(c);
    a.type = 0;
    slot_ts[c].set_param(a);

    muxer_param d = base;
    d.enable = t.http_hls_enable;
    d.type = 1;
    d.url = t.http_hls_uri;
    slot_hls[c].set_param(d);

    muxer_param gp = base;
    gp.enable = adv_cfg.ts_over_rtsp ? t.rtsp_enable
                                     : (adv_cfg.rtp_multicast == 1 ? t.multicast_enable : 0);
    gp.type = 6;
    slot_rtp_ts[c].set_param(gp);

    muxer_param e = base;
    e.enable = adv_cfg.ts_over_rtsp ? 0 : t.rtsp_enable;
    e.type = 4;
    slot_rtsp_video[c].set_param(e);

    muxer_param f = base;
    f.enable = e.enable;
    f.type = 5;
    if (adv_cfg.rtsp_g711) {
        f.audio_type = 5;
        f.channels = 1;
        f.sample_rate = 8000;
    }
    slot_rtsp_audio[c].set_param(f);

    bool flv_half_rate = base.audio_type == 6 || base.audio_type == 7 || group_audio_codec == 8;
    muxer_param b = base;
    b.enable = t.http_flv_enable;
    b.type = 2;
    if (flv_half_rate)
        b.audio_type = 1;
    slot_flv[c].set_param(b);

    rtmp_result[c] = -1;

    muxer_param p = base;
    p.enable = t.rtmp_enable || t.rtmp_publish_enable;
    if (flv_half_rate)
        p.audio_type = 1;
    p.type = 3;
    p.url = t.rtmp_publish_enable ? t.rtmp_publish_uri : "rtmp://127.0.0.1/live" + t.rtmp_uri;
    if (strncasecmp(p.url.c_str(), "rtsp", 4) == 0)
        p.type = 7;
    slot_push[c].set_param(p);

    running = true;

    if (p.enable && rtmp_thread.start("rtmp", [this, c] { rtmp_worker(c); }, [this] { rtmp_queue.wake(); }) != 0)
        weblog_write("muxer_manager: rtmp worker start failed");

    if (t.multicast_enable) {
        udp[c].open();
        udp[c].start(t.multicast_ip.c_str(), t.multicast_port, (int)adv_cfg.udp_ttl);
        printf("mp:v:%d a:%d\n", out.venc_bitrate, input_cfg[0].audio_bitrate);
    }
}

void muxer_manager::stop()
{
    std::lock_guard<std::mutex> g(manager_lock);
    const int c = 0;
    running = false;
    // A push stuck connecting or writing gives up now instead of holding the worker.
    slot_push[c].interrupt();
    rtmp_thread.stop();
    // The push slot is still interrupted here, so its trailer cannot wait on the server.
    muxer_slot *order[] = {&slot_ts[c],     &slot_hls[c],        &slot_flv[c],       &slot_push[c],
                           &slot_rtp_ts[c], &slot_rtsp_video[c], &slot_rtsp_audio[c]};
    for (muxer_slot *s : order)
        s->close();
    udp[c].stop();
    rtmp_queue.clear();
}

void muxer_manager::push_video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    output_targets &t = targets(c);
    if (rtmp_on(c) && running) {
        vexa::shared_buffer p;
        p.assign(data, (uint32_t)len);
        p.words[0] = c;
        p.words[2] = kind;
        p.word64 = pts;
        rtmp_queue.push(p);
    }
    (void)codec;
    if (main_ts_on(c))
        slot_ts[c].write_video(data, len, kind, pts);
    if (t.http_hls_enable)
        slot_hls[c].write_video(data, len, kind, pts);
    if (t.http_flv_enable)
        slot_flv[c].write_video(data, len, kind, pts);
    if (t.rtsp_enable) {
        slot_rtsp_video[c].write_video(data, len, kind, pts);
        if (kind == 2)
            slot_rtsp_audio[c].write_video(data, len, kind, pts);
    }
}

// Slots A, D and F whose audio type is in the class (0 stands for the three AAC types).
void muxer_manager::push_slots_audio(int c, const uint8_t *data, int len, int64_t pts, int audio_class)
{
    output_targets &t = targets(c);
    if (main_ts_on(c) && audio_class_match(slot_ts[c].audio_type(), audio_class))
        slot_ts[c].write_audio(data, len, pts);
    if (t.http_hls_enable && audio_class_match(slot_hls[c].audio_type(), audio_class))
        slot_hls[c].write_audio(data, len, pts);
    if (t.rtsp_enable && audio_class_match(slot_rtsp_audio[c].audio_type(), audio_class))
        slot_rtsp_audio[c].write_audio(data, len, pts);
}

void muxer_manager::push_aac(int c, const uint8_t *data, int len, int64_t pts)
{
    push_slots_audio(c, data, len, pts, 0);
    push_flv_rtmp_audio(c, data, len, pts, 0);
}

void muxer_manager::push_flv_rtmp_audio(int c, const uint8_t *data, int len, int64_t pts, int audio_class)
{
    output_targets &t = targets(c);
    if (!audio_class_match(slot_flv[c].audio_type(), audio_class))
        return;
    if (t.http_flv_enable)
        slot_flv[c].write_audio(data, len, pts);
    if (rtmp_on(c) && running) {
        vexa::shared_buffer p;
        p.assign(data, (uint32_t)len);
        p.words[0] = c;
        p.words[2] = 3;
        p.word64 = pts;
        rtmp_queue.push(p, rtmp_audio_bound);
    }
}

void muxer_manager::push_mp3(int c, const uint8_t *data, int len, int64_t pts)
{
    push_slots_audio(c, data, len, pts, 4);
    push_flv_rtmp_audio(c, data, len, pts, 4);
}

void muxer_manager::push_mp2(int c, const uint8_t *data, int len, int64_t pts)
{
    push_slots_audio(c, data, len, pts, 6);
}

void muxer_manager::push_ac3(int c, const uint8_t *data, int len, int64_t pts)
{
    push_slots_audio(c, data, len, pts, 7);
}

int muxer_manager::push_g711(int c, const uint8_t *data, int len, int64_t pts)
{
    if (targets(c).rtsp_enable && slot_rtsp_audio[c].audio_type() == 5)
        return slot_rtsp_audio[c].write_audio(data, len, pts);
    return 0;
}

void muxer_manager::push_rtsp_video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    (void)codec;
    if (!targets(c).rtsp_enable)
        return;
    slot_rtsp_video[c].write_video(data, len, kind, pts);
    slot_rtsp_audio[c].write_video(data, len, 2, pts);
}

void muxer_manager::push_ts(int c, const uint8_t *data, int len)
{
    output_targets &t = targets(c);
    if (adv_cfg.rtp_multicast == 0 && t.multicast_enable)
        udp[c].send(data, len);
    if ((adv_cfg.rtp_multicast == 1 && t.multicast_enable) || (adv_cfg.ts_over_rtsp && t.rtsp_enable))
        slot_rtp_ts[c].write_ts(data, len);
}

void muxer_manager::push_rtp(int c, const uint8_t *data, int len)
{
    output_targets &t = targets(c);
    if (adv_cfg.rtp_multicast == 1 && t.multicast_enable)
        udp[c].send(data, len);
    if (adv_cfg.ts_over_rtsp && t.rtsp_enable)
        rtsp_push_rtp(c, 1, data, len);
}

void muxer_manager::push_private(int c, const uint8_t *data, int len)
{
    if (adv_cfg.rtp_multicast == 3 && targets(c).multicast_enable)
        udp[c].send(data, len);
}

void muxer_manager::rtmp_write(int c, const vexa::shared_buffer &packet)
{
    muxer_slot &slot = slot_push[c];
    int kind = packet.words[2];
    int r;
    if (kind == 3) {
        r = slot.write_audio(packet.data(), (int)packet.size(), packet.word64);
        if (slot.audio_only())
            rtmp_result[c] = r;
    } else {
        r = slot.write_video(packet.data(), (int)packet.size(), kind, packet.word64);
        rtmp_result[c] = r;
    }
    if (r != 0)
        rtmp_queue.clear();
}

void muxer_manager::rtmp_worker(int c)
{
    thread_register_indexed("rtmp", c, false);
    std::string url = slot_push[c].url();
    // An RTSP receiver may take exactly one connection (ffmpeg's listen mode does): a probe's
    // bare connect would use it up, so RTSP pushes rely on the open's back-off instead.
    bool probe = strncasecmp(url.c_str(), "rtsp", 4) != 0;
    for (int n = 0; running && probe; n++) {
        if (n % 1000 == 80 && muxer_probe_push_url(url.c_str()))
            break;
        rtmp_thread.wait_for(10);
    }
    while (running && rtmp_thread.running()) {
        queued_packet p = rtmp_queue.pop_wait(100);
        if (p.ok)
            rtmp_write(c, p.packet);
    }
    thread_unregister(false);
}

void muxer_probe_set_uptime_offset(int seconds)
{
    uptime_offset = seconds;
}

bool muxer_probe_push_url(const char *url)
{
    if (uptime_seconds() + uptime_offset.load() <= 14 || !url || !*url)
        return false;
    static const struct {
        const char *scheme;
        int port;
    } schemes[] = {{"rtmp://", 1935}, {"rtmps://", 1935}, {"rtmpt://", 1935}, {"rtsp://", 554}};
    const char *rest = nullptr;
    int port = 0;
    for (const auto &s : schemes) {
        const char *at = strstr(url, s.scheme);
        if (at) {
            rest = at + strlen(s.scheme);
            port = s.port;
            break;
        }
    }
    if (!rest)
        return false;
    std::string authority(rest, strcspn(rest, "/"));
    if (authority.empty())
        return false;
    size_t at = authority.find('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string host = authority;
    size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        std::string port_text = authority.substr(colon + 1);
        if (!port_text.empty())
            port = atoi(port_text.c_str());
    }
    if (host.empty())
        return false;
    printf("push:%s,%d\n", host.c_str(), port);
    tcp_socket s;
    int ok = s.connect(host.c_str(), port, muxer_manager::probe_timeout_ms);
    s.closesocket();
    return ok == 1;
}

void muxer_manager_start() { muxer_manager::instance().start(); }
void muxer_manager_stop() { muxer_manager::instance().stop(); }

void muxer_manager_pushvideo(int channel, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    muxer_manager::instance().push_video(channel, codec, data, len, kind, pts);
}

void muxer_manager_pushaac(int channel, const uint8_t *data, int len, int64_t pts)
{
    muxer_manager::instance().push_aac(channel, data, len, pts);
}

int muxer_manager_pushg711(int channel, const uint8_t *data, int len, int64_t pts)
{
    return muxer_manager::instance().push_g711(channel, data, len, pts);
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

int muxer_manager_rtmp_status(int channel)
{
    return muxer_manager::instance().rtmp_status(channel);
}
