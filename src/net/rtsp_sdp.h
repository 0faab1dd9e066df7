// rtsp_sdp.h - the media descriptions the RTP muxers publish, and the session description DESCRIBE
// answers with.
#pragma once
#include <mutex>
#include <string>

// The system has one stream; every stream index is clamped into 0..rtsp_stream_count-1.
const int rtsp_stream_count = 1;
int rtsp_clamp_stream(int stream);

// Per stream the last description of the video, the audio and the MPEG-TS RTP output.
class sdp_store {
public:
    void set(int stream, int is_video, int is_ts, const std::string &text);
    // With ts_over_rtsp the TS part and nothing, else the video part and the audio part.
    void get(int stream, std::string &first, std::string &second);

private:
    struct parts {
        std::string video;
        std::string audio;
        std::string ts;
    };
    std::recursive_mutex lock;
    parts streams[rtsp_stream_count];   // protected by lock
};

sdp_store &get_sdp_store();

// The "m=", "a=rtpmap:" and "a=fmtp:" lines of a muxer's description, each ended by "\r\n".
std::string sdp_keep_media_lines(const std::string &text);
// Entry point of the RTP muxers once their output is open: is_ts for the MPEG-TS RTP output, else
// is_video for the video and neither for the audio output.
void push_sdp(int stream, int is_video, int is_ts, const std::string &sdp);
std::string rtsp_build_sdp(int stream);
