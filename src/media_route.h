// media_route.h - the routing glue: one function per kind of media unit, fixing where each goes,
// so producers never name their consumers. Times are 64-bit milliseconds.
#pragma once
#include "media_codes.h"
#include "vexa_buffer.h"
#include <cstdint>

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

// Whole seconds since the last routed video frame (or since the program started), on the
// monotonic clock so that a clock change does not fake or hide idleness.
int64_t media_idle_seconds();

// Sees every routed video frame on the producer's thread, after its consumers; for the tests and
// the pipeline bench. nullptr removes it.
typedef void (*video_frame_observer)(int window, int codec, const uint8_t *data, int len, int kind,
                                     int64_t pts_ms);
void route_set_video_observer(video_frame_observer fn);
