// webrtc_p2p_ws_muxer.h - WebRTC viewers that find the device through an outside WebSocket
// signalling server: the library registers the device's UUID there and answers the viewers; this
// output feeds it while viewers are connected, each starting at a key frame.
#pragma once

#include "webrtc_runtime.h"

#include <atomic>
#include <cstdint>
#include <string>

class webrtc_p2p_ws_muxer {
public:
    webrtc_p2p_ws_muxer() {}
    ~webrtc_p2p_ws_muxer();
    webrtc_p2p_ws_muxer(const webrtc_p2p_ws_muxer &) = delete;
    webrtc_p2p_ws_muxer &operator=(const webrtc_p2p_ws_muxer &) = delete;

    int open(int channel, const std::string &url, const std::string &uuid, const std::string &token, int sdk_codec,
             int width, int height, int frame_rate, int kbps, int audio_codec, int sample_rate, int channels,
             int audio_kbps, int max_viewers);
    void close();
    int reopen();

    int send_video(int sdk_codec, const uint8_t *data, int length, int kind, int64_t pts);
    int send_audio(const uint8_t *data, int length, int64_t pts);
    void poll_viewers();

    bool has_viewers() const { return viewers.load() > 0; }
    int viewer_count() const { return viewers.load(); }
    bool is_registered() const { return registered.load(); }
    bool is_open() const { return open_flag.load(); }
    int errors() const { return error_count.load(); }
    // The URL as used (after the scheme default).
    const std::string &used_url() const { return url; }

    void on_event(const webrtc_signaling_event *e);

private:
    int channel = -1;
    std::atomic<int> handle{0};
    std::atomic<bool> open_flag{false};
    std::atomic<bool> ws_connected{false};
    std::atomic<bool> registered{false};
    std::atomic<bool> gate{false};
    std::atomic<bool> refresh{false};
    std::atomic<int> viewers{0};
    std::atomic<int> error_count{0};
    std::string url, uuid, token;
    int video_codec = 4;
    int width = 0, height = 0, frame_rate = 0, kbps = 0;
    int audio_codec = 8;
    int sample_rate = 0, channels = 0, audio_kbps = 0;
    int max_viewers = 8;
    bool audio = false;
};

webrtc_p2p_ws_muxer *webrtc_p2p_ws_get(int index);
int webrtc_p2p_ws_registered(int index);
void webrtc_p2p_ws_event(int handle, const void *event, void *user);
