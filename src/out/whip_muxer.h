// whip_muxer.h - the WHIP publisher: the WebRTC library offers to the WHIP server and carries the
// media; this output gates video on key frames, counts send errors and follows the connection.
#pragma once

#include "log_limiter.h"
#include "webrtc_runtime.h"

#include <atomic>
#include <cstdint>
#include <string>

class whip_muxer {
public:
    whip_muxer() {}
    ~whip_muxer();
    whip_muxer(const whip_muxer &) = delete;
    whip_muxer &operator=(const whip_muxer &) = delete;

    int open(int channel, const std::string &url, const std::string &token, int sdk_codec, int width, int height,
             int frame_rate, int kbps, int audio_codec, int sample_rate, int channels, int audio_kbps);
    void close();
    int reopen();

    int send_video(int sdk_codec, const uint8_t *data, int length, int kind, int64_t pts);
    int send_audio(const uint8_t *data, int length, int64_t pts);

    bool is_open() const { return handle.load() != 0; }
    bool is_connected() const { return connected.load(); }
    int error_count() const { return errors.load(); }
    const std::string &used_url() const { return url; }

    void on_event(const webrtc_whip_event *e);

private:
    int channel = -1;
    std::string url, token;
    std::atomic<int> handle{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> open_flag{false};
    std::atomic<bool> gate{false};
    std::atomic<int> errors{0};
    // The hub's worker opens again every few seconds while the server stays out of reach: each
    // outcome of a try is logged once per period (at once after a connection); the closed line
    // of a try held back is held back too.
    line_limiter tries{600000};
    std::atomic<bool> quiet_try{false};
    int video_codec = 4;
    int width = 0, height = 0, frame_rate = 0, kbps = 0;
    int audio_codec = 8;
    int sample_rate = 0, channels = 0, audio_kbps = 0;
    bool audio = false;
};

// A server given without a scheme is reached over https: its bearer token must not travel in clear.
std::string whip_url_with_scheme(const std::string &url);
// The URL as used (whip_url_with_scheme) names a server: a scheme, a host, no blanks.
bool whip_url_usable(const std::string &url);
int whip_connected(int index);
void whip_event(int handle, const void *event, void *user);
