// rtmp_push.cpp - the push output: frames queued on the producers' threads, a worker that waits
// until the server is reachable and then writes them through its slot (FLV over RTMP, or RTSP).
#include "rtmp_push.h"

#include "sockets.h"
#include "thread_registry.h"
#include "timeutil.h"
#include "weblog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

std::atomic<int> uptime_offset{0};

} // namespace

rtmp_push_output::rtmp_push_output(const hub_row &row) : hub_output(row), queue(row.name, row.queue_bound) {}

hub_output *rtmp_push_output_create(const hub_row &row)
{
    return new rtmp_push_output(row);
}

void rtmp_push_output::start(const muxer_param &p, const output_config &o)
{
    (void)o;
    result = -1;
    slot.set_param(p, row.muxer);
    running = true;
    if (p.enable && thread.start(row.name, [this, p] { worker(p.id); }, [this] { queue.wake(); }) != 0)
        weblog_write("muxer_manager: %s worker start failed", row.name);
}

void rtmp_push_output::interrupt()
{
    running = false;
    // A push stuck connecting or writing gives up now instead of holding the worker.
    slot.interrupt();
}

void rtmp_push_output::stop()
{
    running = false;
    thread.stop();
    // The slot is still interrupted here, so its trailer cannot wait on the server.
    slot.close();
    queue.clear();
}

void rtmp_push_output::queue_packet(int c, const uint8_t *data, int len, int kind, int64_t pts, size_t limit)
{
    vexa::shared_buffer p;
    p.assign(data, (uint32_t)len);
    p.words[0] = c;
    p.words[2] = kind;
    p.word64 = pts;
    queue.push(p, limit);
}

void rtmp_push_output::video(int c, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    (void)codec;
    if (running && on())
        queue_packet(c, data, len, kind, pts, SIZE_MAX);
}

// FLV carries the AAC types and MP3 only.
int rtmp_push_output::audio(int c, int audio_class, const uint8_t *data, int len, int64_t pts, int sample_rate)
{
    (void)sample_rate;
    if (audio_class != audio_type_aac && audio_class != audio_type_mp3)
        return 0;
    if (audio_class_match(slot.audio_type(), audio_class) && running && on())
        queue_packet(c, data, len, frame_kind_audio, pts, audio_bound);
    return 0;
}

void rtmp_push_output::write(int c, const vexa::shared_buffer &packet)
{
    (void)c;
    int kind = packet.words[2];
    int r;
    if (kind == frame_kind_audio) {
        r = slot.write_audio(packet.data(), (int)packet.size(), packet.word64);
        if (slot.audio_only())
            result = r;
    } else {
        r = slot.write_video(packet.data(), (int)packet.size(), kind, packet.word64);
        result = r;
    }
    if (r != 0)
        queue.clear();
}

void rtmp_push_output::worker(int c)
{
    thread_register_indexed(row.name, c, false);
    std::string url = slot.url();
    // An RTSP receiver may take exactly one connection (ffmpeg's listen mode does): a probe's
    // bare connect would use it up, so RTSP pushes rely on the open's back-off instead.
    bool probe = strncasecmp(url.c_str(), "rtsp", 4) != 0;
    for (int n = 0; running && probe; n++) {
        if (n % 1000 == 80 && muxer_probe_push_url(url.c_str()))
            break;
        thread.wait_for(10);
    }
    while (running && thread.running()) {
        queued_packet p = queue.pop_wait(100);
        if (p.ok)
            write(c, p.packet);
    }
    thread_unregister(false);
}

void muxer_probe_set_uptime_offset(int seconds)
{
    uptime_offset = seconds;
}

bool muxer_probe_push_url(const char *url)
{
    if (uptime_seconds() + uptime_offset.load() <= 14 || !url || !*url)
        return false;
    static const struct {
        const char *scheme;
        int port;
    } schemes[] = {{"rtmp://", 1935}, {"rtmps://", 1935}, {"rtmpt://", 1935}, {"rtsp://", 554}};
    const char *rest = nullptr;
    int port = 0;
    for (const auto &s : schemes) {
        const char *at = strstr(url, s.scheme);
        if (at) {
            rest = at + strlen(s.scheme);
            port = s.port;
            break;
        }
    }
    if (!rest)
        return false;
    std::string authority(rest, strcspn(rest, "/"));
    if (authority.empty())
        return false;
    size_t at = authority.find('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string host = authority;
    size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        host = authority.substr(0, colon);
        std::string port_text = authority.substr(colon + 1);
        if (!port_text.empty())
            port = atoi(port_text.c_str());
    }
    if (host.empty())
        return false;
    printf("push:%s,%d\n", host.c_str(), port);
    tcp_socket s;
    int ok = s.connect(host.c_str(), port, rtmp_push_output::probe_timeout_ms);
    s.closesocket();
    return ok == 1;
}
