// webrtc_outputs.h - the hub's three WebRTC outputs: WHIP publishing and WebSocket viewers, each
// fed from its own queue by its worker, and HTTP viewers, handed the media directly.
#pragma once

#include "hub_output.h"
#include "packet_queue.h"
#include "webrtc_p2p_http_muxer.h"
#include "webrtc_p2p_ws_muxer.h"
#include "whip_muxer.h"
#include "worker.h"

#include <atomic>
#include <string>

// What they share: the sound rule, the last open's result, and whether a start is a restart by
// muxer_manager_reconfigure (their failure lines differ).
class webrtc_output : public hub_output {
public:
    explicit webrtc_output(const hub_row &row) : hub_output(row) {}
    bool reconfigurable() const override { return true; }
    int start_result() const override { return last_open.load(); }

protected:
    // True when this start follows one of the same hub run (no runtime cleanup since).
    bool restarted();
    // Opus goes out while the window's sound is on and not video only.
    static bool sound_on();
    static int sound_kbps();
    bool queue_frame(packet_queue &q, int c, int codec, const uint8_t *data, int len, int kind, int64_t pts);
    std::atomic<int> last_open{0};

private:
    int started_epoch = -1;
};

class whip_output : public webrtc_output {
public:
    explicit whip_output(const hub_row &row) : webrtc_output(row), queue(row.name, row.queue_bound) {}
    void start(const muxer_param &p, const output_config &o) override;
    void stop() override;
    void video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts) override;
    int audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate) override;

    whip_muxer publisher;

private:
    struct worker_config {
        std::string url, token;
        int codec = 4, width = 0, height = 0, frame_rate = 0, kbps = 0;
        bool audio = false;
        int audio_kbps = 0;
    };
    void worker(int c, const worker_config &cfg);

    packet_queue queue;
    worker_thread thread;
};

class p2p_http_output : public webrtc_output {
public:
    explicit p2p_http_output(const hub_row &row) : webrtc_output(row) {}
    void start(const muxer_param &p, const output_config &o) override;
    void stop() override;
    void video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts) override;
    int audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate) override;

    webrtc_p2p_http_muxer viewers;
};

class p2p_ws_output : public webrtc_output {
public:
    explicit p2p_ws_output(const hub_row &row) : webrtc_output(row), queue(row.name, row.queue_bound) {}
    void start(const muxer_param &p, const output_config &o) override;
    void stop() override;
    void video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts) override;
    int audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate) override;

    webrtc_p2p_ws_muxer viewers;

private:
    void worker(int c);

    packet_queue queue;
    worker_thread thread;
};

hub_output *whip_output_create(const hub_row &row);
hub_output *p2p_http_output_create(const hub_row &row);
hub_output *p2p_ws_output_create(const hub_row &row);

// Before the hub starts (outside its lock): a WebSocket output without a valid UUID gets a fresh
// one, stored and saved.
void webrtc_ws_ensure_uuid();
