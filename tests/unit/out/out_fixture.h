// out_fixture.h - media for the output tests: a short H.264 clip encoded at test time and cut the
// way the encoder pull thread cuts it, ADTS frames of silence-shaped bytes, and loopback sockets.
#pragma once

#include "muxer_slot.h"

#include <cstdint>
#include <vector>

struct out_unit {
    std::vector<uint8_t> bytes;
    int kind;    // 0 delta, 1 key with parameter sets, 2 parameter sets only
    int64_t pts;
};

// frames pictures at fps with a key frame every gop frames; each key frame is preceded by its
// kind-2 parameter-set unit (same pts). noisy pictures reach about kbps; plain ones stay tiny.
std::vector<out_unit> make_h264_clip(int frames, int width, int height, int fps, int gop,
                                     bool noisy = false, int kbps = 500);
// The parameters of an enabled output of the type: H.264 at 25 fps, 48 kHz stereo AAC, ts_once 7.
muxer_param make_muxer_param(int type, int width = 320, int height = 240);
// CPU seconds the process has used so far (user and system), for the benches.
double process_cpu_seconds();

// One ADTS frame (7-byte header and payload) of 48 kHz stereo AAC LC.
std::vector<uint8_t> make_adts_frame(int payload = 32);

// A socket of the given type (SOCK_STREAM, SOCK_DGRAM) bound to a free loopback port, stored in
// port; -1 when the socket cannot be made.
int bind_loopback(int type, int &port);

// A TCP port that accepts connections (the kernel completes them) but never says a word.
struct silent_listener {
    int fd = -1;
    int port = 0;
    explicit silent_listener(int backlog = 64);
    ~silent_listener();
    silent_listener(const silent_listener &) = delete;
    silent_listener &operator=(const silent_listener &) = delete;
};
