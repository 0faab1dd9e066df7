// muxer_manager.h - the output hub: every encoded frame and muxed chunk of a channel reaches the
// channel's outputs through here, written at once or queued for an output's own worker.
//
// The outputs are the rows of one list, hub_rows in muxer_manager.cpp. A row says:
//
//   {name, enabled, param, queue_bound, create, muxer}
//
//   name         the output's name; also the name of its queue and its worker thread
//   enabled      the setting that turns it on: read from the settings copy at start, and live
//                at every push (an output may have been turned off since)
//   param        its parameters: changes to the base muxer_param (type, URL, sound); nullptr
//                keeps the base
//   queue_bound  packets its queue holds, for outputs that write from their own worker because
//                a remote peer may stall them; 0 for an output written on the producer's thread
//   create       makes the output object (a hub_output), once, when the hub is first used
//   muxer        for an output that is one muxer slot: the maker of its muxer (nullptr: the
//                libavformat one)
//
// A new output is one row plus its own file with a hub_output: take only the media it wants
// (every method has a do-nothing default), check on() before doing anything, and start and
// stop whatever it owns (queue, worker, sockets) in start and stop. An output that takes the
// main TS output's chunks (ts()) also adds its setting to main_ts_on in muxer_manager.cpp, so
// that the TS output runs for it.
#pragma once

#include "config.h"
#include "hub_output.h"
#include "media_route.h"
#include "muxer_slot.h"
#include "rtmp_push.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class muxer_manager {
public:
    static constexpr int channels = 1;
    // Longest the push worker's reachability probe may wait for a connection.
    static constexpr int probe_timeout_ms = rtmp_push_output::probe_timeout_ms;

    static muxer_manager &instance();

    void start();
    void stop();
    // Stops and starts again, with the settings as they are now, only the outputs that are
    // reconfigurable (hub_output.h): 0, a failed open's result, or -1 for another channel.
    int reconfigure(int group, int stream);

    void push_video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts);
    void push_aac(int c, const uint8_t *data, int len, int64_t pts);
    void push_opus(int c, const uint8_t *data, int len, int64_t pts);
    int push_g711(int c, const uint8_t *data, int len, int64_t pts, int sample_rate = 8000);
    void push_mp3(int c, const uint8_t *data, int len, int64_t pts);
    void push_mp2(int c, const uint8_t *data, int len, int64_t pts);
    void push_ac3(int c, const uint8_t *data, int len, int64_t pts);
    void push_rtsp_video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts);
    void push_ts(int c, const uint8_t *data, int len);
    void push_rtp(int c, const uint8_t *data, int len);
    void push_private(int c, const uint8_t *data, int len);

    int rtmp_status(int c) const;
    // The SRT caller's state: 0 connected, -1 not.
    int srt_status(int c) const;
    size_t rtmp_queue_size() const;

    // The output of the row with this name, nullptr when there is none.
    hub_output *output(const char *name) const;

private:
    muxer_manager();
    ~muxer_manager();

    int push_audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate);

    hub_output **outputs;       // one per row, in the list's order, kept for the process's life
    size_t output_count;
    std::atomic<bool> running{false};
    std::mutex manager_lock;    // start, stop and reconfigure
};

void muxer_manager_start();
void muxer_manager_stop();
int muxer_manager_reconfigure(int group, int stream);
void muxer_manager_pushopus(int channel, const uint8_t *data, int len, int64_t pts);
void muxer_manager_pushvideo(int channel, int codec, const uint8_t *data, int len, int kind, int64_t pts);
void muxer_manager_pushaac(int channel, const uint8_t *data, int len, int64_t pts);
int muxer_manager_pushg711(int channel, const uint8_t *data, int len, int64_t pts, int sample_rate = 8000);
void muxer_manager_pushmp3(int channel, const uint8_t *data, int len, int64_t pts);
void muxer_manager_pushmp2(int channel, const uint8_t *data, int len, int64_t pts);
void muxer_manager_pushac3(int channel, const uint8_t *data, int len, int64_t pts);
void muxer_manager_pushrtspvideo(int channel, int codec, const uint8_t *data, int len, int kind, int64_t pts);
void muxer_manager_pushts(int channel, const uint8_t *data, int len);
void muxer_manager_pushrtp(int channel, const uint8_t *data, int len);
void muxer_manager_pushprivate(int channel, const uint8_t *data, int len);
// The hub's entries of the routing glue (main wires them at start-up).
void muxer_manager_route_entries(route_targets &targets);
int muxer_manager_rtmp_status(int channel);
int muxer_manager_srt_status(int channel);
