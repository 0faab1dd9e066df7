// media_route.cpp - the routing glue between the encoders and the outputs. No queue, no copy and no
// lock here: consumers run on the producer's thread and keep what they need themselves. The hub's
// outputs (the private-stream packetiser among them) are its rows; the drawing of the routes is
// over muxer_manager.cpp.
#include "media_route.h"
#include "config.h"
#include "muxer_manager.h"
#include "thread_registry.h"
#include "timeutil.h"
#include "web_manager.h"
#include <atomic>

namespace {

// Stamped at start-up and for every routed video frame.
std::atomic<int64_t> last_media_ms{monotonic_ms()};
std::atomic<video_frame_observer> video_observer{nullptr};

} // namespace

int route_video_frame(int window, int codec, const uint8_t *data, int len, int kind, int64_t pts_ms)
{
    last_media_ms.store(monotonic_ms(), std::memory_order_relaxed);
    set_video_ts_now(window, pts_ms);
    muxer_manager_pushvideo(window, codec, data, len, kind, pts_ms);
    if (video_frame_observer fn = video_observer.load())
        fn(window, codec, data, len, kind, pts_ms);
    return 0;
}

void route_aac_frame(int window, const uint8_t *data, int len, int64_t pts_ms)
{
    if (window < 0 || window >= 1 || input_cfg[window].aac_path != 0)
        return;
    muxer_manager_pushaac(window, data, len, pts_ms);
}

void route_mp3_frame(int window, const uint8_t *data, int len, int64_t pts_ms)
{
    muxer_manager_pushmp3(window, data, len, pts_ms);
}

void route_mp2_frame(int window, const uint8_t *data, int len, int64_t pts_ms)
{
    muxer_manager_pushmp2(window, data, len, pts_ms);
}

void route_opus_frame(int window, const uint8_t *data, int len, int64_t pts_ms)
{
    (void)window, (void)data, (void)len, (void)pts_ms;
}

int route_g711_frame(int window, const uint8_t *data, int len, int64_t pts_ms, int sample_rate)
{
    return muxer_manager_pushg711(window, data, len, pts_ms, sample_rate);
}

void route_ts_chunk(int channel, const uint8_t *data, int len)
{
    web_manager_pushts(channel, data, len);
    muxer_manager_pushts(channel, data, len);
}

void route_rtp_packet(int channel, const uint8_t *data, int len)
{
    muxer_manager_pushrtp(channel, data, len);
}

void route_flv_tag(int channel, const uint8_t *data, int len, int kind)
{
    web_manager_pushflv(channel, data, len, kind);
}

void route_hls_segment(int channel, const vexa::shared_buffer &segment)
{
    web_manager_pushhls(channel, segment);
}

void route_qvb_datagram(int channel, const uint8_t *data, int len)
{
    muxer_manager_pushprivate(channel, data, len);
}

int64_t media_idle_seconds()
{
    return (monotonic_ms() - last_media_ms.load(std::memory_order_relaxed)) / 1000;
}

void route_set_video_observer(video_frame_observer fn)
{
    video_observer.store(fn);
}
