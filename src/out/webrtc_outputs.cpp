// webrtc_outputs.cpp - the hub's WebRTC outputs: the WHIP worker (open, feed while connected,
// reopen when it stays down or keeps failing), the WebSocket viewers' worker, the HTTP viewers.
#include "webrtc_outputs.h"

#include "config.h"
#include "media_codes.h"
#include "thread_registry.h"
#include "weblog.h"

namespace {

// How long the WHIP worker waits after a failed open, and how many unconnected 100 ms passes it
// allows before it drops the publisher; more send errors than this close it.
constexpr int whip_retry_ms = 3000;
constexpr int whip_unconnected_passes = 100;
constexpr int whip_max_errors = 50;

} // namespace

bool webrtc_output::sound_on()
{
    return window_cfg[0].audio_enable && !adv_cfg.video_only;
}

int webrtc_output::sound_kbps()
{
    int b = input_cfg[0].audio_bitrate;
    return b > 999 ? b / 1000 : b;
}

bool webrtc_output::restarted()
{
    int now = webrtc_runtime_epoch();
    bool again = started_epoch == now;
    started_epoch = now;
    return again;
}

bool webrtc_output::queue_frame(packet_queue &q, int c, int codec, const uint8_t *data, int len, int kind,
                                int64_t pts)
{
    vexa::shared_buffer p;
    p.assign(data, (uint32_t)len);
    p.words[0] = c;
    p.words[1] = codec;
    p.words[2] = kind;
    p.word64 = pts;
    return q.push(p);
}

// ---- WHIP ---------------------------------------------------------------------------------

void whip_output::start(const muxer_param &p, const output_config &o)
{
    last_open = 0;
    if (!p.enable)
        return;
    worker_config cfg;
    cfg.url = o.targets.whip_publish_server;
    cfg.token = o.targets.whip_publish_token;
    cfg.codec = o.venc_codec;
    cfg.width = o.venc_prefer_width;
    cfg.height = o.venc_prefer_height;
    cfg.frame_rate = o.venc_prefer_framerate;
    cfg.kbps = o.venc_bitrate;
    cfg.audio = sound_on();
    cfg.audio_kbps = sound_kbps();
    int c = p.id;
    if (thread.start(row.name, [this, c, cfg] { worker(c, cfg); }) != 0)
        weblog_write("muxer_manager: %s worker start failed", row.name);
}

void whip_output::stop()
{
    thread.stop();
    publisher.close();
    queue.clear();
}

void whip_output::video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    if (on() && thread.running())
        queue_frame(queue, c, codec, data, len, kind, pts);
}

int whip_output::audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate)
{
    (void)sample_rate;
    if (audio_class == audio_type_opus && sound_on() && on() && thread.running())
        queue_frame(queue, c, audio_type_opus, data, len, frame_kind_audio, pts);
    return 0;
}

void whip_output::worker(int c, const worker_config &cfg)
{
    thread_register_indexed(row.name, c, false);
    int unconnected = 0;
    while (thread.running()) {
        int r = 0;
        if (!publisher.is_open())
            r = publisher.open(c, cfg.url, cfg.token, cfg.codec, cfg.width, cfg.height, cfg.frame_rate, cfg.kbps,
                               cfg.audio ? audio_type_opus : -1, cfg.audio ? 48000 : 0, cfg.audio ? 2 : 0,
                               cfg.audio ? cfg.audio_kbps : 0);
        int wait = whip_retry_ms;
        if (r == 0) {
            if (publisher.is_connected()) {
                unconnected = 0;
                queued_packet q = queue.pop_wait(1);
                if (q.ok) {
                    const vexa::shared_buffer &pk = q.packet;
                    int codec = pk.words[1];
                    if (codec == venc_codec_h264 || codec == venc_codec_h265)
                        publisher.send_video(codec, pk.data(), (int)pk.size(), pk.words[2], pk.word64);
                    else if (codec == audio_type_opus)
                        publisher.send_audio(pk.data(), (int)pk.size(), pk.word64);
                }
                if (publisher.error_count() > whip_max_errors)
                    publisher.close();
                continue;
            }
            queue.clear();
            wait = 100;
            if (++unconnected >= whip_unconnected_passes) {
                publisher.close();
                unconnected = 0;
                wait = whip_retry_ms;
            }
        }
        thread.wait_for(wait);
    }
    queue.clear();
    publisher.close();
    thread_unregister(false);
}

// ---- HTTP viewers -------------------------------------------------------------------------

void p2p_http_output::start(const muxer_param &p, const output_config &o)
{
    last_open = 0;
    bool again = restarted();
    if (!p.enable)
        return;
    bool a = sound_on();
    int r = viewers.open(p.id, o.venc_codec, o.venc_prefer_width, o.venc_prefer_height, o.venc_prefer_framerate,
                         o.venc_bitrate, a ? audio_type_opus : -1, a ? 48000 : 0, a ? 2 : 0, a ? sound_kbps() : 0,
                         o.targets.webrtc_p2p_http_max_clients);
    if (r != 0) {
        last_open = r;
        weblog_write(again ? "P2P_HTTP[%d]: dynamic reconfigure failed" : "P2P_HTTP[%d]: open failed", p.id);
    }
}

void p2p_http_output::stop()
{
    viewers.close();
}

void p2p_http_output::video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    (void)c;
    if (on() && viewers.has_clients())
        viewers.push_video(codec, data, len, kind, pts);
}

int p2p_http_output::audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate)
{
    (void)c, (void)sample_rate;
    if (audio_class == audio_type_opus && sound_on() && on() && viewers.has_clients())
        viewers.push_audio(data, len, pts);
    return 0;
}

// ---- WebSocket viewers --------------------------------------------------------------------

void webrtc_ws_ensure_uuid()
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    output_targets &t = input_cfg[0].outputs[0].targets;
    if (!t.webrtc_p2p_ws_enable || webrtc_uuid_valid(t.webrtc_p2p_ws_uuid))
        return;
    // The seed is a word no setting sets.
    t.webrtc_p2p_ws_uuid = webrtc_make_uuid(0);
    save_config();
}

void p2p_ws_output::start(const muxer_param &p, const output_config &o)
{
    last_open = 0;
    bool again = restarted();
    if (!p.enable)
        return;
    bool a = sound_on();
    const output_targets &t = o.targets;
    int r = viewers.open(p.id, t.webrtc_p2p_ws_url, t.webrtc_p2p_ws_uuid, t.webrtc_p2p_ws_auth_token, o.venc_codec,
                         o.venc_prefer_width, o.venc_prefer_height, o.venc_prefer_framerate, o.venc_bitrate,
                         a ? audio_type_opus : -1, a ? 48000 : 0, a ? 2 : 0, a ? sound_kbps() : 0,
                         t.webrtc_p2p_ws_max_viewers);
    if (r != 0) {
        last_open = r;
        weblog_write(again ? "P2P_WS[%d]: dynamic reconfigure failed" : "P2P_WS[%d]: open failed", p.id);
        return;
    }
    int c = p.id;
    if (thread.start(row.name, [this, c] { worker(c); }, [this] { queue.wake(); }) != 0)
        weblog_write("muxer_manager: %s worker start failed", row.name);
}

void p2p_ws_output::stop()
{
    thread.stop();
    viewers.close();
    queue.clear();
}

void p2p_ws_output::video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    if (on() && viewers.has_viewers() && thread.running())
        queue_frame(queue, c, codec, data, len, kind, pts);
}

int p2p_ws_output::audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate)
{
    (void)sample_rate;
    if (audio_class == audio_type_opus && sound_on() && on() && viewers.has_viewers() && thread.running())
        queue_frame(queue, c, audio_type_opus, data, len, frame_kind_audio, pts);
    return 0;
}

void p2p_ws_output::worker(int c)
{
    thread_register_indexed(row.name, c, false);
    while (thread.running()) {
        viewers.poll_viewers();
        if (!viewers.has_viewers()) {
            queue.clear();
            thread.wait_for(100);
            continue;
        }
        queued_packet q = queue.pop_wait(1);
        if (!q.ok)
            continue;
        const vexa::shared_buffer &pk = q.packet;
        int codec = pk.words[1];
        if (codec == venc_codec_h264 || codec == venc_codec_h265)
            viewers.send_video(codec, pk.data(), (int)pk.size(), pk.words[2], pk.word64);
        else if (codec == audio_type_opus)
            viewers.send_audio(pk.data(), (int)pk.size(), pk.word64);
    }
    queue.clear();
    thread_unregister(false);
}

hub_output *whip_output_create(const hub_row &row)
{
    return new whip_output(row);
}

hub_output *p2p_http_output_create(const hub_row &row)
{
    return new p2p_http_output(row);
}

hub_output *p2p_ws_output_create(const hub_row &row)
{
    return new p2p_ws_output(row);
}
