// ffmpeg_muxer.h - the muxer over libavformat: MPEG-TS, FLV, RTP and RTSP, into the program's own
// consumers through write callbacks or to a push URL opened by FFmpeg; what differs between the
// muxer types is one row of ffmpeg_types (ffmpeg_muxer.cpp).
#pragma once

#include "muxer_slot.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct AVFormatContext;
struct AVStream;
struct AVIOContext;
struct ffmpeg_type_row;

class ffmpeg_muxer : public i_muxer {
public:
    // Longest a push target may keep one FFmpeg call waiting before it counts as failed.
    static constexpr int64_t open_timeout_ms = 10000;
    static constexpr int64_t write_timeout_ms = 5000;
    // How long the first packets of one track wait for the other track's first one.
    static constexpr int64_t max_hold_ms = 1000;
    static constexpr size_t max_held_packets = 200;

    explicit ffmpeg_muxer(const std::atomic<bool> *abort);
    ~ffmpeg_muxer() override;

    int open(muxer_param param) override;
    int write_video(const uint8_t *data, int len, int kind, int64_t pts_ms) override;
    int write_audio(const uint8_t *data, int len, int reserved, int64_t pts_ms) override;
    int write_ts(const uint8_t *data, int len) override;
    int flush() override;

    // FFmpeg's interrupt callback: gives up when the owner asks or the current call is overdue.
    bool interrupted() const;

private:
    void release();
    int submit(bool video, const uint8_t *data, int len, int kind, int64_t pts_ms);
    int write_held();
    int write_packet(bool video, const uint8_t *data, int len, int kind, int64_t ms);
    int make_sdp();
    AVStream *add_video_stream();
    AVStream *add_audio_stream();

    AVFormatContext *ctx = nullptr;
    AVStream *video_stream = nullptr;
    AVStream *audio_stream = nullptr;
    AVStream *data_stream = nullptr;
    int audio_codec_id;
    muxer_param param;
    const ffmpeg_type_row *row = nullptr;    // of param.type, set by open
    int64_t start_ms = 0;
    bool started = false;
    bool early_logged = false;
    struct held_packet {
        std::vector<uint8_t> bytes;
        bool video;
        int kind;
        int64_t pts_ms;
    };
    std::vector<held_packet> held;
    bool header_written = false;
    AVIOContext *custom_io = nullptr;
    const std::atomic<bool> *abort_flag;
    std::atomic<int64_t> deadline_ms{0};
};

i_muxer *ffmpeg_muxer_create(const std::atomic<bool> *abort);

// The constant rate (bit/s) the MPEG-TS output pads to: the video with room for its peaks, the
// sound (audio_bps 0: none), and the packets they cost on their own (a part-filled packet per
// frame, a PCR every pcr_ms, the tables).
int64_t ts_mux_rate(int video_kbps, int frame_rate, int audio_bps, int pcr_ms);
