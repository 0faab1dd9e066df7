// venc.h - the encoder pull thread: takes every encoded NAL unit from the hardware encoders, groups
// parameter sets with key frames and hands each access unit on with its frame_kind.
#pragma once
#include "media_codes.h"
#include <cstdint>

int monitor_startvencthread();
int monitor_stopvencthread();

// The pull thread's exit to the outputs: routes the unit through route_video_frame; returns 0.
int push_venc_frame(int window, const uint8_t *data, int len, int64_t pts_ms, int codec, int kind);
