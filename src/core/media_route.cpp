// media_route.cpp - the routing glue between the encoders and the outputs. No queue, no copy and no
// lock here: consumers run on the producer's thread and keep what they need themselves. The hub's
// outputs (the private-stream packetiser among them) are its rows; the drawing of the routes is
// over muxer_manager.cpp. The consumers sit in higher layers and are wired in by main.
#include "media_route.h"
#include "config.h"
#include "thread_registry.h"
#include "timeutil.h"
#include <atomic>

namespace {

// Written once by main before the producers start, read unlocked afterwards.
route_targets sinks;

// Stamped at start-up and for every routed video frame.
std::atomic<int64_t> last_media_ms{monotonic_ms()};
std::atomic<video_frame_observer> video_observer{nullptr};

} // namespace

void route_wire(const route_targets &targets)
{
    sinks = targets;
}

int route_video_frame(int window, int codec, const uint8_t *data, int len, int kind, int64_t pts_ms)
{
    last_media_ms.store(monotonic_ms(), std::memory_order_relaxed);
    set_video_ts_now(window, pts_ms);
    if (sinks.hub_video)
        sinks.hub_video(window, codec, data, len, kind, pts_ms);
    if (video_frame_observer fn = video_observer.load())
        fn(window, codec, data, len, kind, pts_ms);
    return 0;
}

void route_aac_frame(int window, const uint8_t *data, int len, int64_t pts_ms)
{
    if (window < 0 || window >= 1 || input_cfg[window].aac_path != 0)
        return;
    if (sinks.hub_aac)
        sinks.hub_aac(window, data, len, pts_ms);
}

void route_mp3_frame(int window, const uint8_t *data, int len, int64_t pts_ms)
{
    if (sinks.hub_mp3)
        sinks.hub_mp3(window, data, len, pts_ms);
}

void route_mp2_frame(int window, const uint8_t *data, int len, int64_t pts_ms)
{
    if (sinks.hub_mp2)
        sinks.hub_mp2(window, data, len, pts_ms);
}

void route_opus_frame(int window, const uint8_t *data, int len, int64_t pts_ms)
{
    if (sinks.hub_opus)
        sinks.hub_opus(window, data, len, pts_ms);
}

int route_g711_frame(int window, const uint8_t *data, int len, int64_t pts_ms, int sample_rate)
{
    return sinks.hub_g711 ? sinks.hub_g711(window, data, len, pts_ms, sample_rate) : 0;
}

void route_ts_chunk(int channel, const uint8_t *data, int len)
{
    if (sinks.web_ts)
        sinks.web_ts(channel, data, len);
    if (sinks.hub_ts)
        sinks.hub_ts(channel, data, len);
}

void route_rtp_packet(int channel, const uint8_t *data, int len)
{
    if (sinks.hub_rtp)
        sinks.hub_rtp(channel, data, len);
}

void route_flv_tag(int channel, const uint8_t *data, int len, int kind)
{
    if (sinks.web_flv)
        sinks.web_flv(channel, data, len, kind);
}

void route_hls_segment(int channel, const vexa::shared_buffer &segment)
{
    if (sinks.web_hls)
        sinks.web_hls(channel, segment);
}

void route_qvb_datagram(int channel, const uint8_t *data, int len)
{
    if (sinks.hub_private)
        sinks.hub_private(channel, data, len);
}

void route_qvb_frame(int channel, const uint8_t *frame, int len)
{
    if (sinks.web_qvb)
        sinks.web_qvb(channel, frame, len);
}

void route_rtsp_rtp(int channel, int is_video, const void *packet, int len)
{
    if (sinks.rtsp_rtp)
        sinks.rtsp_rtp(channel, is_video, packet, len);
}

void route_sdp(int channel, int is_video, int is_ts, const std::string &sdp)
{
    if (sinks.rtsp_sdp)
        sinks.rtsp_sdp(channel, is_video, is_ts, sdp);
}

int64_t media_idle_seconds()
{
    return (monotonic_ms() - last_media_ms.load(std::memory_order_relaxed)) / 1000;
}

void route_set_video_observer(video_frame_observer fn)
{
    video_observer.store(fn);
}
