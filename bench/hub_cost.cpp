// hub_cost.cpp - CPU the output hub spends per second of media, alone and per output: a 1280x720
// 25 fps H.264 clip with 48 kHz AAC-sized frames pushed as fast as the hub takes them.
#include "config.h"
#include "media_route.h"
#include "muxer_manager.h"
#include "out_fixture.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 20;
    // The muxers' TS chunks and RTP packets come back to the hub through the glue, as in the program.
    route_targets wiring;
    muxer_manager_route_entries(wiring);
    route_wire(wiring);
    const int fps = 25;
    std::vector<out_unit> clip = make_h264_clip(seconds * fps, 1280, 720, fps, 50, true, 3200);
    if (clip.empty()) {
        fprintf(stderr, "hub_cost: no libx264\n");
        return 1;
    }
    std::vector<uint8_t> adts = make_adts_frame(370);    // about 128 kbit/s
    size_t bytes = 0;
    for (auto &u : clip)
        bytes += u.bytes.size();
    printf("clip: %d s, %zu units, %.0f kbit/s video\n", seconds, clip.size(), bytes * 8.0 / seconds / 1000);

    struct row {
        const char *name;
        std::function<void(output_targets &)> set;
    } rows[] = {
        {"none (fan-out only)", [](output_targets &) {}},
        {"http_ts", [](output_targets &t) { t.http_ts_enable = 1; }},
        {"http_flv", [](output_targets &t) { t.http_flv_enable = 1; }},
        {"hls", [](output_targets &t) { t.http_hls_enable = 1; }},
        {"rtsp (video+audio rtp)", [](output_targets &t) { t.rtsp_enable = 1; }},
        {"udp multicast ts", [](output_targets &t) { t.multicast_enable = 1; }},
        {"rtp multicast ts", [](output_targets &t) { t.multicast_enable = 1; adv_cfg.rtp_multicast = 1; }},
        {"all of the above", [](output_targets &t) {
             t.http_ts_enable = t.http_flv_enable = t.http_hls_enable = t.rtsp_enable = 1;
             t.multicast_enable = 1;
             adv_cfg.rtp_multicast = 1;
         }},
    };
    double base = 0;
    for (const row &r : rows) {
        default_config();
        window_cfg[0].audio_enable = 1;
        output_targets &t = input_cfg[0].outputs[0].targets;
        t = output_targets();
        t.multicast_ip = "127.0.0.1";
        t.multicast_port = 9;    // discard: nobody listens, datagrams still leave
        adv_cfg.rtp_multicast = 0;
        r.set(t);
        muxer_manager_start();
        double t0 = process_cpu_seconds();
        for (auto &u : clip) {
            muxer_manager_pushvideo(0, 4, u.bytes.data(), (int)u.bytes.size(), u.kind, u.pts + 1000);
            if (u.kind != 2) {
                muxer_manager_pushaac(0, adts.data(), (int)adts.size(), u.pts + 1000);
                muxer_manager_pushaac(0, adts.data(), (int)adts.size(), u.pts + 1021);
            }
        }
        double used = process_cpu_seconds() - t0;
        muxer_manager_stop();
        double per_s = used * 1000 / seconds;
        if (r.name[0] == 'n')
            base = per_s;
        printf("%-24s %7.3f ms CPU per s of media (%.3f %% of a core), over fan-out %+.3f ms\n", r.name,
               per_s, per_s / 10, per_s - base);
    }
    return 0;
}
