// srt_output.h - the hub's two SRT outputs of a channel: "srt_listen" serves the main TS to every
// connected SRT client, "srt" calls one SRT server (publish). Each writes, opens and reopens from
// its own worker behind its row's bounded queue, so the encoder thread never waits on SRT.
#pragma once

#include "hub_output.h"
#include "log_limiter.h"
#include "packet_queue.h"
#include "srt_muxer.h"
#include "worker.h"

#include <atomic>
#include <cstdint>
#include <string>

class srt_listen_output : public hub_output {
public:
    // Longest wait between two tries to open a listener whose port is busy.
    static constexpr int max_retry_ms = 10000;

    explicit srt_listen_output(const hub_row &row);

    // Enabled: the worker opens the listener on srt_port and opens it again whenever it fails.
    // A pass phrase libsrt refuses (srt_key_refused) starts nothing.
    void start(const muxer_param &p, const output_config &o) override;
    void stop() override;
    // Copied into the queue while a client is connected; never blocks.
    void ts(int c, const uint8_t *data, int len) override;

    size_t clients() const { return muxer.client_count(); }
    size_t queued() const { return queue.size(); }
    // The port listened on, 0 while not listening (srt_port 0 takes a free one).
    int port() const { return bound_port.load(); }

private:
    void worker(int c, int port);

    srt_muxer muxer;    // opened, written and closed by the worker only
    packet_queue queue;
    worker_thread thread;
    std::atomic<int> bound_port{0};
    log_limiter open_failed_log{60000};
};

class srt_publish_output : public hub_output {
public:
    // After a failed open, the next try waits this long (a fast failure, such as a name that does
    // not resolve, would otherwise repeat ten times a second).
    static constexpr int retry_after_failed_open_ms = 1000;

    explicit srt_publish_output(const hub_row &row);

    // Enabled: starts the worker, whose first send connects to srt_publish_uri; each connect
    // drops what waited in the queue. A refused pass phrase starts nothing.
    void start(const muxer_param &p, const output_config &o) override;
    // A connect in progress gives up at once.
    void interrupt() override;
    void stop() override;
    void ts(int c, const uint8_t *data, int len) override;

    // 0 connected, -1 not (muxer_manager_srt_status).
    int status() const { return muxer.state(); }
    size_t queued() const { return queue.size(); }

private:
    void worker(int c, std::string url);

    srt_muxer muxer;    // used by the worker only
    packet_queue queue;
    worker_thread thread;
};

hub_output *srt_listen_output_create(const hub_row &row);
hub_output *srt_publish_output_create(const hub_row &row);
