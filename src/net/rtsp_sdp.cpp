// rtsp_sdp.cpp - keeping the muxers' media lines and wrapping them in the fixed session part.
#include "rtsp_sdp.h"

#include <cstdio>

#include "config.h"

int rtsp_clamp_stream(int stream)
{
    return stream < 0 ? 0 : (stream >= rtsp_stream_count ? rtsp_stream_count - 1 : stream);
}

void sdp_store::set(int stream, int is_video, int is_ts, const std::string &text)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    parts &p = streams[rtsp_clamp_stream(stream)];
    (is_ts ? p.ts : (is_video ? p.video : p.audio)) = text;
}

void sdp_store::get(int stream, std::string &first, std::string &second)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    const parts &p = streams[rtsp_clamp_stream(stream)];
    if (config_number(adv_cfg.ts_over_rtsp)) {
        first = p.ts;
        second.clear();
    } else {
        first = p.video;
        second = p.audio;
    }
}

sdp_store &get_sdp_store()
{
    static sdp_store store;
    return store;
}

std::string sdp_keep_media_lines(const std::string &text)
{
    static const char *const kept[] = {"m=audio", "m=video", "a=rtpmap:", "a=fmtp:"};
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        std::string line = text.substr(pos, end - pos);
        for (const char *k : kept) {
            if (line.find(k) != std::string::npos) {
                out += line;
                out += "\r\n";
                break;
            }
        }
        pos = end + 2;
    }
    return out;
}

void push_sdp(int stream, int is_video, int is_ts, const std::string &sdp)
{
    printf("push_sdp id:%d sdp:\r\n%s\n", stream, sdp.c_str());
    std::string text = is_ts ? std::string("m=video 9400 RTP/AVP 33\r\n") : sdp_keep_media_lines(sdp);
    if (text.empty())
        return;
    get_sdp_store().set(stream, is_video, is_ts, text);
}

std::string rtsp_build_sdp(int stream)
{
    std::string first, second;
    get_sdp_store().get(stream, first, second);
    std::string sdp = "v=0\r\n"
                      "o=- 18467 41 IN IP4 0.0.0.0\r\n"
                      "s=Unnamed\r\n"
                      "i=N/A\r\n"
                      "c=IN IP4 0.0.0.0\r\n"
                      "t=0 0\r\n"
                      "a=control:*\r\n"
                      "a=range:npt=0-\r\n";
    if (first.size() > 5)
        sdp += first + "a=control:track1\r\n";
    if (second.size() > 5)
        sdp += second + "a=control:track2\r\n";
    sdp += "\r\n";
    return sdp;
}
