// aenc_manage.h - software sound encoding of a window for the outputs: AAC in ADTS frames for the
// muxed outputs and the private stream, Opus for WebRTC and WHIP, G.711 A-law at 8 kHz for RTSP.
#pragma once
#include <cstddef>
#include <cstdint>

class aenc_manage {
public:
    aenc_manage();
    ~aenc_manage();
    aenc_manage(const aenc_manage &) = delete;
    aenc_manage &operator=(const aenc_manage &) = delete;

    // 0, or -1 when a worker thread cannot start. Stops a running engine first.
    int start(int wnd);
    int stop();
    // Planar 16-bit stereo at 48 kHz: length / 4 left samples, then as many right samples; pts_ms
    // on the player's timeline. Only copies and queues; encoding runs on the engine's worker.
    void push_pcm(int wnd, const uint8_t *pcm, int length, int64_t pts_ms);
    // AAC frames waiting for the dispatch worker (the status of the engine; tests wait on it).
    size_t aac_queued() const;

private:
    class impl;
    impl *engine;
};

// Where the encoded sound leaves: the routing glue, unless a test puts its own sink in.
struct aenc_sink {
    void (*aac)(int wnd, const uint8_t *adts, int length, int64_t pts_ms);
    void (*opus)(int wnd, const uint8_t *packet, int length, int64_t pts_ms);
    int (*g711)(int wnd, const uint8_t *alaw, int count, int64_t pts_ms, int sample_rate);
};
// nullptr puts the routing glue back. Set it while no engine runs.
void aenc_set_sink(const aenc_sink *sink);
