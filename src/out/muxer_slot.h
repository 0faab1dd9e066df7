// muxer_slot.h - one lazily opened output of the hub: its parameters, the muxer interface and the
// slot that opens the muxer on the first frame that can start the output and drops it on errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "media_codes.h"

// What a slot's muxer makes (muxer_param::type); the numbers appear in log lines.
enum {
    muxer_type_ts = 0,            // the main MPEG-TS output
    muxer_type_hls = 1,           // MPEG-TS cut into HLS segments
    muxer_type_flv = 2,           // HTTP-FLV
    muxer_type_rtmp_push = 3,     // FLV pushed to an RTMP URL
    muxer_type_rtsp_video = 4,    // RTP for the RTSP server's video track
    muxer_type_rtsp_audio = 5,    // RTP for the RTSP server's audio track
    muxer_type_rtp_ts = 6,        // MPEG-TS over RTP
    muxer_type_rtsp_push = 7,     // pushed to an RTSP URL
};

// The sound a slot's muxer carries (muxer_param::audio_type).
enum {
    audio_type_aac = 0,
    audio_type_aac_half_rate = 1,        // AAC stating half the rate
    audio_type_aac_half_rate_mono = 2,   // AAC stating half the rate and one channel
    audio_type_mp3 = 4,
    audio_type_g711a = 5,
    audio_type_mp2 = 6,
    audio_type_ac3 = 7,
    audio_type_opus = 8,
};

// Whether a slot of audio_type takes sound of the class (audio_type_aac stands for all three
// AAC types).
inline bool audio_class_match(int audio_type, int audio_class)
{
    if (audio_class == audio_type_aac)
        return audio_type == audio_type_aac || audio_type == audio_type_aac_half_rate ||
               audio_type == audio_type_aac_half_rate_mono;
    return audio_type == audio_class;
}

struct muxer_param {
    int enable = 0;
    int id = 0;
    int type = 0;             // muxer_type_*
    int video_codec = 0;      // venc_codec_h264, venc_codec_h265
    int audio_type = 0;       // audio_type_*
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
    // kind: frame_kind_delta, frame_kind_key or frame_kind_params.
    virtual int write_video(const uint8_t *data, int len, int kind, int64_t pts_ms) = 0;
    virtual int write_audio(const uint8_t *data, int len, int reserved, int64_t pts_ms) = 0;
    virtual int write_ts(const uint8_t *data, int len) = 0;
    virtual int flush() = 0;
    virtual ~i_muxer() {}
};

// Makes a closed muxer; abort, while set, makes its blocking network calls give up at once.
typedef i_muxer *(*muxer_factory)(const muxer_param &param, const std::atomic<bool> *abort);
// Tests put a fake muxer in for every slot; nullptr restores each slot's own.
void muxer_slot_set_factory(muxer_factory factory);
// The maker of a slot that names none: the libavformat muxer.
i_muxer *muxer_slot_make_ffmpeg(const muxer_param &param, const std::atomic<bool> *abort);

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

    // Replaces the parameters (and the muxer's maker, nullptr: the libavformat one) and lets
    // blocking calls run again after an interrupt.
    void set_param(const muxer_param &param, muxer_factory make = nullptr);
    // Deletes the muxer and disables the slot until the next set_param.
    void close();
    // Makes a write or open stuck in the network give up, without waiting for the slot's lock;
    // stays in force until the next set_param.
    void interrupt();

    // Taken without the slot's lock, which a push worker holds through its connect and writes:
    // a producer asking what the output carries never waits on the network.
    int audio_type() const { return audio_type_now.load(); }
    int audio_only() const { return audio_only_now.load(); }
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
    muxer_factory maker = nullptr;
    int64_t hls_base_ms = 0;         // 0 = unset
    int64_t hls_base_wall_ms = 0;    // monotonic time of the last cut
    std::atomic<bool> abort_io{false};
    std::atomic<int> audio_type_now{0};    // param.audio_type, as of the last set_param
    std::atomic<int> audio_only_now{0};    // param.audio_only
};
