// muxer_manager.h - the output hub: every encoded frame and muxed chunk of a channel reaches the
// channel's outputs through here, written at once or queued for the push worker.
#pragma once

#include "muxer_slot.h"
#include "packet_queue.h"
#include "udp_sender.h"
#include "worker.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class muxer_manager {
public:
    static constexpr int channels = 1;
    static constexpr size_t rtmp_video_bound = 1000;
    static constexpr size_t rtmp_audio_bound = 600;
    // Longest the push worker's reachability probe may wait for a connection.
    static constexpr int probe_timeout_ms = 2000;

    static muxer_manager &instance();

    void start();
    void stop();
    // Reopens the outputs that take new settings without a restart: 0, -1 for another channel.
    int reconfigure(int group, int stream);

    void push_video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts);
    void push_aac(int c, const uint8_t *data, int len, int64_t pts);
    int push_g711(int c, const uint8_t *data, int len, int64_t pts);
    void push_mp3(int c, const uint8_t *data, int len, int64_t pts);
    void push_mp2(int c, const uint8_t *data, int len, int64_t pts);
    void push_ac3(int c, const uint8_t *data, int len, int64_t pts);
    void push_rtsp_video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts);
    void push_ts(int c, const uint8_t *data, int len);
    void push_rtp(int c, const uint8_t *data, int len);
    void push_private(int c, const uint8_t *data, int len);

    int rtmp_status(int c) const { return rtmp_result[c].load(); }
    size_t rtmp_queue_size() const { return rtmp_queue.size(); }

    // Slots in the hub's order: A HTTP-TS, B HTTP-FLV, C push, D HLS, E RTSP video, F RTSP
    // audio, G TS over RTP.
    muxer_slot slot_ts[channels];
    muxer_slot slot_flv[channels];
    muxer_slot slot_push[channels];
    muxer_slot slot_hls[channels];
    muxer_slot slot_rtsp_video[channels];
    muxer_slot slot_rtsp_audio[channels];
    muxer_slot slot_rtp_ts[channels];
    udp_sender udp[channels];

private:
    muxer_manager() {}
    ~muxer_manager();

    void push_flv_rtmp_audio(int c, const uint8_t *data, int len, int64_t pts, int audio_class);
    void push_slots_audio(int c, const uint8_t *data, int len, int64_t pts, int audio_type_class);
    void rtmp_worker(int c);
    void rtmp_write(int c, const vexa::shared_buffer &packet);

    packet_queue rtmp_queue{"rtmp", rtmp_video_bound};   // sound is held to rtmp_audio_bound
    worker_thread rtmp_thread;
    std::atomic<int> rtmp_result[channels] = {};
    std::atomic<bool> running{false};
    std::mutex manager_lock;    // start and stop
};

// Whether a push URL's server accepts a TCP connection (rtmp, rtmps, rtmpt, rtsp); false in
// the first 14 s of uptime.
bool muxer_probe_push_url(const char *url);
// Tests ask the probe about a moment later than now.
void muxer_probe_set_uptime_offset(int seconds);

void muxer_manager_start();
void muxer_manager_stop();
int muxer_manager_reconfigure(int group, int stream);
void muxer_manager_pushvideo(int channel, int codec, const uint8_t *data, int len, int kind, int64_t pts);
void muxer_manager_pushaac(int channel, const uint8_t *data, int len, int64_t pts);
int muxer_manager_pushg711(int channel, const uint8_t *data, int len, int64_t pts);
void muxer_manager_pushmp3(int channel, const uint8_t *data, int len, int64_t pts);
void muxer_manager_pushmp2(int channel, const uint8_t *data, int len, int64_t pts);
void muxer_manager_pushac3(int channel, const uint8_t *data, int len, int64_t pts);
void muxer_manager_pushrtspvideo(int channel, int codec, const uint8_t *data, int len, int kind, int64_t pts);
void muxer_manager_pushts(int channel, const uint8_t *data, int len);
void muxer_manager_pushrtp(int channel, const uint8_t *data, int len);
void muxer_manager_pushprivate(int channel, const uint8_t *data, int len);
int muxer_manager_rtmp_status(int channel);
