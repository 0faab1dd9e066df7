// whip_muxer.cpp - the WHIP publisher output: open and close of the library's publisher, its
// events, the key-frame gate and the error count the hub's worker acts on.
#include "whip_muxer.h"

#include "weblog.h"

#include <cctype>
#include <cstring>
#include <mutex>

namespace {

std::mutex registry_lock;
whip_muxer *registry = nullptr;   // protected by registry_lock

} // namespace

std::string whip_url_with_scheme(const std::string &url)
{
    return url.find("://") == std::string::npos ? "https://" + url : url;
}

bool whip_url_usable(const std::string &url)
{
    std::string u = whip_url_with_scheme(url);
    size_t sep = u.find("://");
    if (sep == 0 || !isalpha((unsigned char)u[0]))
        return false;
    for (size_t i = 0; i < sep; i++)
        if (!isalnum((unsigned char)u[i]) && u[i] != '+' && u[i] != '-' && u[i] != '.')
            return false;
    size_t host = sep + 3;
    size_t end = u.find_first_of("/?#", host);
    std::string authority = u.substr(host, end == std::string::npos ? std::string::npos : end - host);
    size_t at = authority.rfind('@');
    std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
    if (hostport.empty() || hostport[0] == ':')
        return false;
    for (unsigned char c : u)
        if (c <= ' ' || c == 0x7f)
            return false;
    return true;
}

int whip_connected(int index)
{
    if (index != 0)
        return -1;
    std::lock_guard<std::mutex> g(registry_lock);
    return registry && registry->is_connected() ? 0 : -1;
}

void whip_event(int handle, const void *event, void *user)
{
    (void)handle;
    if (!event || !user)
        return;
    static_cast<whip_muxer *>(user)->on_event(static_cast<const webrtc_whip_event *>(event));
}

whip_muxer::~whip_muxer()
{
    close();
}

int whip_muxer::open(int ch, const std::string &u, const std::string &tok, int sdk_codec, int w, int h, int fps,
                     int rate, int acodec, int srate, int chans, int akbps)
{
    if (u.empty() || !whip_url_usable(u)) {
        quiet_try = !tries.weblog("WHIP[%d]: invalid URL", ch);
        return -1;
    }
    std::string used = whip_url_with_scheme(u);
    if (sdk_codec != 4 && sdk_codec != 36)
        return -1;
    close();
    if (webrtc_runtime_init() != 0)
        return -1;
    const webrtc_api *api = webrtc_lib();
    channel = ch;
    url = used;
    token = tok;
    video_codec = sdk_codec;
    width = w;
    height = h;
    frame_rate = fps;
    kbps = rate;
    audio_codec = acodec;
    sample_rate = srate;
    channels = chans;
    audio_kbps = akbps;
    audio = acodec == 8 && srate > 0 && chans > 0;
    connected = false;
    open_flag = false;
    gate = false;
    errors = 0;

    webrtc_whip_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.url = url.c_str();
    cfg.token = token.empty() ? nullptr : token.c_str();
    cfg.media = webrtc_media_block(sdk_codec, w, h, fps, rate, acodec, srate, chans, akbps, whip_event, this);
    cfg.timeout_ms = 10000;
    int hd = 0;
    int r = api->whip_create(&cfg, &hd);
    if (r != 0 || hd == 0) {
        quiet_try = !tries.weblog("WHIP[%d]: create failed: %d (%s)", ch, r, webrtc_error_text(r));
        return -1;
    }
    handle = hd;
    open_flag = true;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        registry = this;
    }
    r = api->whip_start(hd);
    if (r != 0) {
        quiet_try = !tries.weblog("WHIP[%d]: start failed: %d (%s)", ch, r, webrtc_error_text(r));
        close();
        return -1;
    }
    // Which scheme is used matters (the token rides on it); credentials are never shown.
    quiet_try = !tries.weblog("WHIP[%d]: connecting to %s", ch, mask_secrets(url).c_str());
    return 0;
}

void whip_muxer::close()
{
    int h = handle.exchange(0);
    if (!h)
        return;
    connected = false;
    open_flag = false;
    gate = false;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        if (registry == this)
            registry = nullptr;
    }
    if (const webrtc_api *api = webrtc_lib()) {
        api->whip_stop(h);
        api->whip_destroy(h);
    }
    connected = false;
    gate = false;
    if (!quiet_try)
        weblog_write("WHIP[%d]: closed", channel);
}

int whip_muxer::reopen()
{
    close();
    return open(channel, url, token, video_codec, width, height, frame_rate, kbps, audio_codec, sample_rate,
                channels, audio_kbps);
}

int whip_muxer::send_video(int sdk_codec, const uint8_t *data, int length, int kind, int64_t pts)
{
    if (!data || length <= 0 || sdk_codec != video_codec || kind == 2)
        return 0;
    int h = handle.load();
    if (!h || !connected)
        return -1;
    if (!gate) {
        if (kind != 1)
            return 0;
        gate = true;
    }
    if (webrtc_lib()->whip_send_video(h, data, length, pts * 1000) != 0) {
        errors++;
        return -1;
    }
    errors = 0;
    return 0;
}

int whip_muxer::send_audio(const uint8_t *data, int length, int64_t pts)
{
    int h = handle.load();
    if (!audio || !data || length <= 0 || !h || !connected)
        return -1;
    return webrtc_lib()->whip_send_audio(h, data, length, pts * 1000) != 0 ? -1 : 0;
}

void whip_muxer::on_event(const webrtc_whip_event *e)
{
    if (!open_flag)
        return;
    switch (e->type) {
    case 3:
        connected = true;
        gate = false;
        errors = 0;
        // This try's end and the next try's outcome are news again.
        quiet_try = false;
        tries.reset();
        webrtc_log("WHIP[%d]: connected", channel);
        break;
    case 4:
        connected = false;
        gate = false;
        webrtc_log("WHIP[%d]: disconnected", channel);
        break;
    case 2:
        connected = false;
        errors++;
        webrtc_log("WHIP[%d]: error %d: %s", channel, e->code, e->message ? e->message : "");
        break;
    default:
        break;
    }
}
