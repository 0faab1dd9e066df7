// webrtc_runtime.h - the program's side of the outside WebRTC library: loading ./lib/libwebrtc.so,
// its one-time start and cleanup, the log bridge, the media block the outputs share, and the
// device UUID used at the signalling server.
#pragma once

#include "webrtc/webrtc.h"

#include <cstdint>
#include <string>

// The library's calls, resolved once from ./lib/libwebrtc.so (tests may put their own in place).
struct webrtc_api {
    int (*global_init)(int);
    void (*global_cleanup)(void);
    void (*set_log)(int, webrtc_log_fn);
    const char *(*get_version)(void);
    const char *(*error_string)(int);
    void (*free_string)(char *);
    int (*p2p_create)(const webrtc_p2p_config *, int *);
    int (*p2p_handle_offer)(int, const char *, const char *, char **, int *);
    int (*p2p_client_is_ready)(int, int);
    int (*p2p_send_video)(int, const uint8_t *, int, int64_t);
    int (*p2p_send_audio)(int, const uint8_t *, int, int64_t);
    int (*p2p_disconnect_client)(int, int);
    int (*p2p_destroy)(int);
    int (*signaling_create)(const webrtc_signaling_config *, int *);
    int (*signaling_start)(int);
    int (*signaling_stop)(int);
    int (*signaling_send_video)(int, const uint8_t *, int, int64_t);
    int (*signaling_send_audio)(int, const uint8_t *, int, int64_t);
    int (*signaling_get_viewer_count)(int);
    int (*signaling_destroy)(int);
    int (*whip_create)(const webrtc_whip_config *, int *);
    int (*whip_start)(int);
    int (*whip_stop)(int);
    int (*whip_send_video)(int, const uint8_t *, int, int64_t);
    int (*whip_send_audio)(int, const uint8_t *, int, int64_t);
    int (*whip_destroy)(int);
};

// The loaded library, or null when it cannot be loaded (logged once per attempt).
const webrtc_api *webrtc_lib();
// Tests: where the library is loaded from, or a table of their own (null: load again).
void webrtc_lib_set_path(const std::string &path);
void webrtc_lib_set_for_test(const webrtc_api *api);

// First open of any WebRTC output; 0 or -1. Cleanup at hub stop.
int webrtc_runtime_init();
void webrtc_runtime_cleanup();
// Counts the cleanups: outputs started within one count belong to one run of the hub.
int webrtc_runtime_epoch();
const char *webrtc_error_text(int code);

// One line to standard error (at most 1023 characters).
void webrtc_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void webrtc_log_callback(int level, const char *message);

// SDK video codec 36 (H.265) -> 3, anything else -> 0 (H.264).
int webrtc_codec_of(int sdk_codec);
// The media block every record carries; audio when codec 8 with a rate and channels.
webrtc_media webrtc_media_block(int sdk_codec, int width, int height, int frame_rate, int kbps, int audio_codec,
                                int sample_rate, int channels, int audio_kbps, webrtc_event_fn fn, void *user);

bool webrtc_uuid_valid(const std::string &text);
std::string webrtc_make_uuid(uint32_t seed);
void webrtc_uuid_stamp(std::string &uuid, uint32_t seed);

// 24 lower-case hexadecimal digits from the system's random source.
std::string webrtc_random_id();
