// av_pipeline.cpp - driver of bench/av_pipeline.sh: plays the H.264 of an MPEG-TS file in real time
// through the monitor_ functions into the soft SoC (decode, present, HDMI scaling, re-encode, pull
// thread) and prints the CPU time per second of media and the push-to-encoded-unit delay.
#include "config.h"
#include "kit.h"
#include "media_route.h"
#include "monitor.h"
#include "soft_soc.h"
#include "venc.h"
#include "weblog.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Reads the whole video stream into memory, then feeds it to the pipeline at a fixed frame rate
// and reports load and latency. main notes the time of a push in pushed under its pts; on_unit,
// registered as the route's video observer, looks that pts up when the encoded unit comes out and
// stores the difference. The two meet only through the globals below, which lock guards. The
// software kit has to be set before the monitor_ calls and unset after monitor_deinit, and the
// figures are worked out once the pipeline is down.
typedef std::chrono::steady_clock clock_type;

std::mutex lock;
std::map<int64_t, clock_type::time_point> pushed; // pts -> push time
std::vector<double> delays_ms;
size_t units_out = 0;

// The clock is read before the lock is taken, so waiting for main to release it does not count as
// pipeline delay.
void on_unit(int window, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    auto now = clock_type::now();
    std::lock_guard<std::mutex> g(lock);
    units_out++;
    // Units of kind 2 are counted but leave pushed alone, so the entry is still there for a unit
    // of another kind with the same pts.
    if (kind == 2)
        return;
    // The entry goes once it is matched: a second unit with the same pts, or one whose pts was not
    // pushed, adds to units_out but not to the delays.
    auto it = pushed.find(pts);
    if (it != pushed.end()) {
        delays_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        pushed.erase(it);
    }
}

double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: av_bench STREAM.ts [fps]\n");
        return 2;
    }
    int fps = argc > 2 ? atoi(argv[2]) : 25;
    if (fps <= 0)
        fps = 25;
    struct au {
        std::vector<uint8_t> bytes;
        int64_t pts_ms;
    };
    std::vector<au> units;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, argv[1], nullptr, nullptr) < 0) {
        fprintf(stderr, "av_bench: cannot open %s\n", argv[1]);
        return 1;
    }
    avformat_find_stream_info(fmt, nullptr);
    int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vs < 0) {
        fprintf(stderr, "av_bench: no video in %s\n", argv[1]);
        return 1;
    }
    AVRational tb = fmt->streams[vs]->time_base;
    int64_t first = AV_NOPTS_VALUE;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vs && pkt->pts != AV_NOPTS_VALUE) {
            // Times are made relative to the first timed packet: with a 1/90000 time base, a
            // packet 3600 ticks after it gets pts_ms 40.
            if (first == AV_NOPTS_VALUE)
                first = pkt->pts;
            units.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                             av_rescale_q(pkt->pts - first, tb, AVRational{1, 1000})});
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);

    weblog_set_path("/dev/null");
    soc::soft_soc kit("");
    soc::set_kit(&kit);
    hdmi_vo = "1080P_60";
    output_config &o = input_cfg[0].outputs[0];
    o.venc_codec = 4;
    o.venc_prefer_width = 1280;
    o.venc_prefer_height = 720;
    o.venc_prefer_framerate = 25;
    o.venc_gop = 25;
    o.venc_bitrate = 3200;
    route_set_video_observer(on_unit);
    monitor_init(hdmi_vo.c_str(), "PAL", 1);
    monitor_openwnds(1, hdmi_vo.c_str());
    monitor_setpicture(50, 50, 50, 50);
    monitor_openvencs(1);
    monitor_startvencthread();

    // The baseline is taken after reading the file and opening the pipeline, so neither is charged
    // to playback.
    double cpu0 = cpu_seconds();
    auto t0 = clock_type::now();
    size_t refused = 0;
    for (size_t i = 0; i < units.size(); i++) {
        // Due times come from t0 and the index, not from the previous frame, so sleep errors do
        // not add up: at 25 fps frame 50 is due 2,000,000 us after t0. A late loop does not sleep
        // until it has caught up.
        auto due = t0 + std::chrono::microseconds((int64_t)i * 1000000 / fps);
        std::this_thread::sleep_until(due);
        int64_t pts = units[i].pts_ms;
        {
            // Stored before the push, as the unit may reach on_unit before the push returns; time
            // spent in retries is therefore part of the delay. The block ends the lock before the
            // push because on_unit takes the same lock.
            std::lock_guard<std::mutex> g(lock);
            pushed[pts] = clock_type::now();
        }
        while (monitor_pushvideo(0, units[i].bytes.data(), (int)units[i].bytes.size(), pts) == 1) {
            refused++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Gives units still in the pipeline time to come out; the CPU used meanwhile is included in
    // cpu, while media_s counts the frames alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu = cpu_seconds() - cpu0;
    double media_s = (double)units.size() / fps;

    std::string status = kit.status_json();
    monitor_stopvencthread();
    monitor_closewnds(1);
    monitor_closevencs(1);
    monitor_deinit();
    route_set_video_observer(nullptr);
    soc::set_kit(nullptr);

    std::lock_guard<std::mutex> g(lock);
    std::sort(delays_ms.begin(), delays_ms.end());
    // Picks the nearest rank from a sorted vector: with 5 values the median index is (size_t)(0.5
    // * 4 + 0.5) = 2. An empty vector gives 0.
    auto pct = [](const std::vector<double> &v, double q) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, (size_t)(q * (v.size() - 1) + 0.5))];
    };
    printf("media: %zu frames, %.1f s; encoded frames timed: %zu; units out: %zu; full-buffer retries: %zu\n",
           units.size(), media_s, delays_ms.size(), units_out, refused);
    printf("cpu per media second: %.3f core\n", cpu / media_s);
    printf("push to encoded unit: median %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(delays_ms, 0.5),
           pct(delays_ms, 0.99), delays_ms.empty() ? 0.0 : delays_ms.back());
    printf("soft soc status: %s\n", status.c_str());
    return 0;
}
