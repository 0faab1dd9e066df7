// rtmp_push.h - the hub's push output: FLV to an RTMP URL, or to an RTSP URL, written from its own
// worker so that a slow or absent server never holds the encoders.
#pragma once

#include "hub_output.h"
#include "muxer_slot.h"
#include "packet_queue.h"
#include "worker.h"

#include <atomic>

class rtmp_push_output : public hub_output {
public:
    // Sound is held to this many queued packets; video to the row's queue bound.
    static constexpr size_t audio_bound = 600;
    // Longest the worker's reachability probe may wait for a connection.
    static constexpr int probe_timeout_ms = 2000;

    explicit rtmp_push_output(const hub_row &row);

    void start(const muxer_param &p, const output_config &o) override;
    void interrupt() override;
    void stop() override;
    void video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts) override;
    int audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate) override;

    int status() const { return result.load(); }
    size_t queued() const { return queue.size(); }

private:
    void queue_packet(int c, const uint8_t *data, int len, int kind, int64_t pts, size_t limit);
    void worker(int c);
    void write(int c, const vexa::shared_buffer &packet);

    muxer_slot slot;
    packet_queue queue;
    worker_thread thread;
    std::atomic<int> result{-1};        // the last write's result, -1 after start
    std::atomic<bool> running{false};
};

hub_output *rtmp_push_output_create(const hub_row &row);

// Whether a push URL's server accepts a TCP connection (rtmp, rtmps, rtmpt, rtsp); false in
// the first 14 s of uptime.
bool muxer_probe_push_url(const char *url);
// Tests ask the probe about a moment later than now.
void muxer_probe_set_uptime_offset(int seconds);
