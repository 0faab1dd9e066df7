// muxer_slot.h - one lazily opened output of the hub: its parameters, the muxer interface and the
// slot that opens the muxer on the first frame that can start the output and drops it on errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Muxer types: 0 main MPEG-TS, 1 HLS, 2 HTTP-FLV, 3 RTMP push, 4 RTSP video, 5 RTSP audio,
// 6 TS over RTP, 7 RTSP push.
// Audio types: 0 AAC, 1 AAC stating half the rate, 2 AAC stating half the rate and one channel,
// 4 MP3, 5 G.711 A-law, 6 MP2, 7 AC-3, 8 Opus.
struct muxer_param {
    int enable = 0;
    int id = 0;
    int type = 0;
    int video_codec = 0;      // 4 H.264, 36 H.265
    int audio_type = 0;
    int width = 0;
    int height = 0;
    int frame_rate = 0;
    int bitrate = 0;          // video, kbps
    int audio_enable = 0;
    int sample_rate = 0;
    int channels = 0;
    int audio_bitrate = 0;    // bit/s
    int audio_only = 0;
    int reserved = 0;
    int ts_chunk_bytes = 0;   // ts_once x 188
    std::vector<uint8_t> video_extradata;
    std::vector<uint8_t> audio_extradata;
    std::string url;
};

class i_muxer {
public:
    virtual int open(muxer_param param) = 0;
    // kind: 0 predicted frame, 1 key frame with parameter sets, 2 parameter sets only.
    virtual int write_video(const uint8_t *data, int len, int kind, int64_t pts_ms) = 0;
    virtual int write_audio(const uint8_t *data, int len, int reserved, int64_t pts_ms) = 0;
    virtual int write_ts(const uint8_t *data, int len) = 0;
    virtual int flush() = 0;
    virtual ~i_muxer() {}
};

// Makes a closed muxer; abort, while set, makes its blocking network calls give up at once.
typedef i_muxer *(*muxer_factory)(const muxer_param &param, const std::atomic<bool> *abort);
// Tests put a fake muxer in; nullptr restores the real one.
void muxer_slot_set_factory(muxer_factory factory);

int aac_sampling_index(int rate);
void aac_audio_specific_config(int audio_type, int sample_rate, int channels, uint8_t out[2]);

class muxer_slot {
public:
    static constexpr int hls_cut_ms = 3000;
    static constexpr int open_backoff_frames = 20;

    muxer_slot() {}
    ~muxer_slot() { close(); }
    muxer_slot(const muxer_slot &) = delete;
    muxer_slot &operator=(const muxer_slot &) = delete;

    // Replaces the parameters and lets blocking calls run again after an interrupt.
    void set_param(const muxer_param &param);
    // Deletes the muxer and disables the slot until the next set_param.
    void close();
    // Makes a write or open stuck in the network give up, without waiting for the slot's lock;
    // stays in force until the next set_param.
    void interrupt();

    int audio_type();
    int audio_only();
    std::string url();
    bool is_open();

    int write_video(const uint8_t *data, int len, int kind, int64_t pts_ms);
    int write_audio(const uint8_t *data, int len, int64_t pts_ms);
    int write_ts(const uint8_t *data, int len);

private:
    int open_muxer();
    void drop_muxer_after_error();
    void hls_cut(int64_t pts_ms);

    std::recursive_mutex lock;
    i_muxer *muxer = nullptr;        // protected by lock
    int countdown = 0;
    muxer_param param;
    int64_t hls_base_ms = 0;         // 0 = unset
    int64_t hls_base_wall_ms = 0;    // monotonic time of the last cut
    std::atomic<bool> abort_io{false};
};
