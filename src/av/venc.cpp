// venc.cpp - the encoder pull thread. Parameter sets are collected until the key slice arrives, so
// every key frame goes out twice: the parameter sets alone (kind 2), then with the slice (kind 1).
#include "venc.h"
#include "kit.h"
#include "media_route.h"
#include "monitor.h"
#include "timeutil.h"
#include "vexa_buffer.h"
#include "worker.h"
#include <cstring>
#include <vector>

namespace {

// A parameter-set run that never reaches a key slice is dropped beyond this.
const size_t max_param_bytes = 1 << 20;

struct venc_channel {
    std::vector<uint8_t> params;
    vexa::buffer scratch;
    bool have_pts = false;
    uint32_t last_pts32 = 0;
    int64_t last_pts64 = 0;

    // The kit's 32-bit millisecond stamps wrap after 49.7 days; the program carries 64 bits.
    int64_t widen(uint32_t pts32)
    {
        if (!have_pts) {
            have_pts = true;
            last_pts64 = pts32;
        } else {
            last_pts64 += (int32_t)(pts32 - last_pts32);
        }
        last_pts32 = pts32;
        return last_pts64;
    }

    void append(const soc::venc_stream &s)
    {
        if (params.size() + s.len > max_param_bytes)
            params.clear();
        params.insert(params.end(), s.data, s.data + s.len);
    }

    void hand_on(int chn, int64_t pts, int codec, int kind, const uint8_t *extra, uint32_t extra_len)
    {
        scratch.resize((uint32_t)params.size() + extra_len);
        if (!params.empty())
            memcpy(scratch.data(), params.data(), params.size());
        if (extra_len)
            memcpy(scratch.data() + params.size(), extra, extra_len);
        push_venc_frame(chn, scratch.data(), (int)scratch.size(), pts, codec, kind);
    }
};

worker_thread venc_worker;

void handle_h264(venc_channel &ch, int chn, const soc::venc_stream &s, int64_t pts)
{
    switch (s.type) {
    case 7: // SPS
        ch.params.clear();
        ch.append(s);
        break;
    case 8: // PPS
        ch.append(s);
        ch.hand_on(chn, pts, venc_codec_h264, frame_kind_params, nullptr, 0);
        break;
    case 5: // IDR slice
        ch.hand_on(chn, pts, venc_codec_h264, frame_kind_key, s.data, s.len);
        ch.params.clear();
        break;
    case 1:
        push_venc_frame(chn, s.data, (int)s.len, pts, venc_codec_h264, frame_kind_delta);
        break;
    default: // SEI and the rest
        break;
    }
}

void handle_h265(venc_channel &ch, int chn, const soc::venc_stream &s, int64_t pts)
{
    switch (s.type) {
    case 3: // VPS
        ch.params.clear();
        ch.append(s);
        break;
    case 4: // SPS
    case 6: // SEI
        ch.append(s);
        break;
    case 5: // PPS
        ch.append(s);
        ch.hand_on(chn, pts, venc_codec_h265, frame_kind_params, nullptr, 0);
        break;
    case 2: // I slice
        ch.hand_on(chn, pts, venc_codec_h265, frame_kind_key, s.data, s.len);
        ch.params.clear();
        break;
    case 1: // P slice
        push_venc_frame(chn, s.data, (int)s.len, pts, venc_codec_h265, frame_kind_delta);
        break;
    default:
        break;
    }
}

void monitor_vencthread()
{
    venc_channel channels[monitor_max_vencs];
    soc::kit &kit = soc::get_kit();
    while (venc_worker.running()) {
        int64_t pass_start = monotonic_us();
        bool got = false;
        for (int chn = 0; chn < monitor_max_vencs; chn++) {
            uint32_t handle = monitor_venc_handle(chn);
            soc::venc_stream s;
            if (kit.venc_acquire(handle, &s, 2) != 0)
                continue;
            got = true;
            int64_t pts = channels[chn].widen(s.pts_ms);
            int codec = monitor_venc_codec(chn);
            if (codec == venc_codec_h265)
                handle_h265(channels[chn], chn, s, pts);
            else if (codec == venc_codec_h264)
                handle_h264(channels[chn], chn, s, pts);
            kit.venc_release(handle, s);
        }
        // A failed encoder answers at once instead of waiting out the time-out: do not spin.
        if (!got && monotonic_us() - pass_start < 1000)
            venc_worker.wait_for(10);
    }
}

} // namespace

int monitor_startvencthread()
{
    if (venc_worker.running())
        return 0;
    return venc_worker.start("venc", monitor_vencthread);
}

int monitor_stopvencthread()
{
    venc_worker.stop();
    return 0;
}

int push_venc_frame(int window, const uint8_t *data, int len, int64_t pts_ms, int codec, int kind)
{
    route_video_frame(window, codec, data, len, kind, pts_ms);
    return 0;
}
