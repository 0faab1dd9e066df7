// srt_output.h - the hub's two SRT outputs of a channel: the listener serves the main TS to every
// connected SRT client, the publisher ("srt" worker) calls one SRT server. Each writes, opens and
// reopens from its own worker behind a bounded queue, so the encoder thread never waits on SRT.
#pragma once

#include "log_limiter.h"
#include "packet_queue.h"
#include "srt_muxer.h"
#include "worker.h"

#include <atomic>
#include <cstdint>
#include <string>

class srt_listen_output {
public:
    // About 2.5 s of a 4 Mbit/s stream in 1316-byte chunks; beyond it the newest are dropped.
    static constexpr size_t queue_bound = 1000;
    // Longest wait between two tries to open a listener whose port is busy.
    static constexpr int max_retry_ms = 10000;

    srt_listen_output() {}
    ~srt_listen_output() { stop(); }

    // Starts the worker, which opens the listener on port and opens it again whenever it fails;
    // with a pass phrase libsrt refuses (srt_key_refused) nothing starts.
    void start(int c, int port);
    void stop();
    // A chunk of the main TS: copied into the queue when a client is connected; never blocks.
    void ts(int c, const uint8_t *data, int len);

    size_t clients() const { return muxer.client_count(); }
    size_t queued() const { return queue.size(); }
    // The port listened on, 0 while not listening (port 0 at start takes a free one).
    int port() const { return bound_port.load(); }

private:
    void worker(int c, int port);

    srt_muxer muxer;    // used by the worker only, but for its client count
    packet_queue queue{"srt_listen", queue_bound};
    worker_thread thread;
    std::atomic<int> bound_port{0};
    log_limiter open_failed_log{60000};
};

class srt_publish_output {
public:
    static constexpr size_t queue_bound = 300;
    // After a failed open, the next try waits this long (a fast failure, such as a name that does
    // not resolve, would otherwise repeat ten times a second).
    static constexpr int retry_after_failed_open_ms = 1000;

    srt_publish_output() {}
    ~srt_publish_output() { stop(); }

    // Starts the "srt" worker; its first send connects. A refused pass phrase starts nothing.
    void start(int c, const std::string &url);
    // Stops the worker; queued chunks stay for the next start.
    void stop();
    void ts(int c, const uint8_t *data, int len);

    // 0 connected, -1 not (muxer_manager_srt_status).
    int status() const { return muxer.state(); }
    size_t queued() const { return queue.size(); }

private:
    void worker(int c, std::string url);

    srt_muxer muxer;
    packet_queue queue{"srt", queue_bound};
    worker_thread thread;
};
