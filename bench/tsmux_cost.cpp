// tsmux_cost.cpp - CPU per second of media of the main TS output's two muxers on the same stream:
// the own multiplexer (hls_tsmux=1) against the FFmpeg path, fed a 1280x720 25 fps H.264 clip and
// 48 kHz AAC frames in time order, as fast as they take them, both into the routing glue.
#include "config.h"
#include "ffmpeg_muxer.h"
#include "out_fixture.h"
#include "tsmux_muxer.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 20;
    int passes = argc > 2 ? atoi(argv[2]) : 30;
    const int fps = 25;
    std::vector<out_unit> clip = make_h264_clip(seconds * fps, 1280, 720, fps, 50, true, 3200);
    if (clip.empty()) {
        fprintf(stderr, "tsmux_cost: no libx264\n");
        return 1;
    }
    std::vector<uint8_t> adts = make_adts_frame(370);    // about 128 kbit/s
    size_t bytes = 0;
    for (auto &u : clip)
        bytes += u.bytes.size();
    printf("clip: %d s x %d passes, %.0f kbit/s video, AAC 1024-sample frames\n", seconds, passes,
           bytes * 8.0 / seconds / 1000);

    default_config();
    muxer_param p = make_muxer_param(0, 1280, 720);
    p.bitrate = 3200;
    p.video_extradata = clip[0].bytes;

    struct row {
        const char *name;
        bool own;
    } rows[] = {{"ffmpeg_muxer (FFmpeg path)", false}, {"tsmux_muxer (own)", true}};
    double figures[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        i_muxer *m = rows[k].own ? (i_muxer *)new tsmux_muxer() : ffmpeg_muxer_create(nullptr);
        if (m->open(p) != 0) {
            fprintf(stderr, "tsmux_cost: %s does not open\n", rows[k].name);
            return 1;
        }
        double t0 = process_cpu_seconds();
        int64_t audio_ms = 1000;
        int64_t span = (int64_t)seconds * 1000;
        for (int pass = 0; pass < passes; pass++) {
            for (auto &u : clip) {
                int64_t v_ms = 1000 + pass * span + u.pts;
                for (; audio_ms <= v_ms; audio_ms += 21)
                    m->write_audio(adts.data(), (int)adts.size(), 0, audio_ms);
                if (u.kind != 2)
                    m->write_video(u.bytes.data(), (int)u.bytes.size(), u.kind, v_ms);
            }
        }
        delete m;
        double used = process_cpu_seconds() - t0;
        figures[k] = used * 1000 / (seconds * passes);
        printf("%-28s %7.3f ms CPU per s of media (%.3f %% of a core)\n", rows[k].name, figures[k],
               figures[k] / 10);
    }
    printf("own / FFmpeg: %.2f\n", figures[1] / figures[0]);
    return 0;
}
