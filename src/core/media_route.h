// media_route.h - the routing glue: one function per kind of media unit, fixing where each goes,
// so producers never name their consumers. Times are 64-bit milliseconds.
#pragma once
#include "media_codes.h"
#include "vexa_buffer.h"
#include <cstdint>
#include <string>

// kind: frame_kind_*; codec venc_codec_h264 or venc_codec_h265.
int route_video_frame(int window, int codec, const uint8_t *data, int len, int kind, int64_t pts_ms);
void route_aac_frame(int window, const uint8_t *data, int len, int64_t pts_ms);
void route_mp3_frame(int window, const uint8_t *data, int len, int64_t pts_ms);
void route_mp2_frame(int window, const uint8_t *data, int len, int64_t pts_ms);
void route_opus_frame(int window, const uint8_t *data, int len, int64_t pts_ms);
int route_g711_frame(int window, const uint8_t *data, int len, int64_t pts_ms, int sample_rate);
void route_ts_chunk(int channel, const uint8_t *data, int len);
void route_rtp_packet(int channel, const uint8_t *data, int len);
// kind: flv_delta, flv_key, flv_other or flv_stream_header.
void route_flv_tag(int channel, const uint8_t *data, int len, int kind);
void route_hls_segment(int channel, const vexa::shared_buffer &segment);
void route_qvb_datagram(int channel, const uint8_t *data, int len);
// A whole private-stream frame for the HTTP viewers (/0.qvb).
void route_qvb_frame(int channel, const uint8_t *frame, int len);
// The RTSP server's own RTP packets (is_video: the video or TS track, else audio) and the
// descriptions the RTP muxers publish once open.
void route_rtsp_rtp(int channel, int is_video, const void *packet, int len);
void route_sdp(int channel, int is_video, int is_ts, const std::string &sdp);

// The consumers live above this layer: the output hub's and the servers' entry points
// (muxer_manager_push*, web_manager_push*, rtsp_push_rtp, push_sdp), which main hands in once at
// start-up, before any producer runs. An entry left empty takes nothing.
struct route_targets {
    void (*hub_video)(int channel, int codec, const uint8_t *data, int len, int kind, int64_t pts) = nullptr;
    void (*hub_aac)(int channel, const uint8_t *data, int len, int64_t pts) = nullptr;
    void (*hub_mp3)(int channel, const uint8_t *data, int len, int64_t pts) = nullptr;
    void (*hub_mp2)(int channel, const uint8_t *data, int len, int64_t pts) = nullptr;
    void (*hub_opus)(int channel, const uint8_t *data, int len, int64_t pts) = nullptr;
    int (*hub_g711)(int channel, const uint8_t *data, int len, int64_t pts, int sample_rate) = nullptr;
    void (*hub_ts)(int channel, const uint8_t *data, int len) = nullptr;
    void (*hub_rtp)(int channel, const uint8_t *data, int len) = nullptr;
    void (*hub_private)(int channel, const uint8_t *data, int len) = nullptr;
    void (*web_ts)(int stream, const uint8_t *bytes, int len) = nullptr;
    void (*web_flv)(int stream, const uint8_t *bytes, int len, int kind) = nullptr;
    void (*web_hls)(int stream, const vexa::shared_buffer &segment) = nullptr;
    void (*web_qvb)(int stream, const uint8_t *frame, int len) = nullptr;
    void (*rtsp_rtp)(int stream, int is_video, const void *packet, int len) = nullptr;
    void (*rtsp_sdp)(int stream, int is_video, int is_ts, const std::string &sdp) = nullptr;
};
void route_wire(const route_targets &targets);

// Whole seconds since the last routed video frame (or since the program started), on the
// monotonic clock so that a clock change does not fake or hide idleness.
int64_t media_idle_seconds();

// Sees every routed video frame on the producer's thread, after its consumers; for the tests and
// the pipeline bench. nullptr removes it.
typedef void (*video_frame_observer)(int window, int codec, const uint8_t *data, int len, int kind,
                                     int64_t pts_ms);
void route_set_video_observer(video_frame_observer fn);
