// webrtc_p2p_ws_muxer.cpp - the WebSocket-signalled WebRTC viewers: open and close of the
// library's signalling client, its events, the viewer count and the key-frame gate.
#include "webrtc_p2p_ws_muxer.h"

#include "weblog.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex registry_lock;
webrtc_p2p_ws_muxer *registry = nullptr;   // protected by registry_lock

} // namespace

webrtc_p2p_ws_muxer *webrtc_p2p_ws_get(int index)
{
    if (index != 0)
        return nullptr;
    std::lock_guard<std::mutex> g(registry_lock);
    return registry;
}

// Returns a status, not a truth value: 0 when the output exists and is registered, -1 otherwise.
int webrtc_p2p_ws_registered(int index)
{
    webrtc_p2p_ws_muxer *m = webrtc_p2p_ws_get(index);
    return m && m->is_registered() ? 0 : -1;
}

void webrtc_p2p_ws_event(int handle, const void *event, void *user)
{
    (void)handle;
    if (!event || !user)
        return;
    static_cast<webrtc_p2p_ws_muxer *>(user)->on_event(static_cast<const webrtc_signaling_event *>(event));
}

webrtc_p2p_ws_muxer::~webrtc_p2p_ws_muxer()
{
    close();
}

// Checks its input before storing anything, so a call refused for its URL, UUID or codec leaves
// the settings that reopen() uses as they were. Success means the signalling client was started;
// registration is reported later through on_event().
int webrtc_p2p_ws_muxer::open(int ch, const std::string &u, const std::string &id, const std::string &tok,
                              int sdk_codec, int w, int h, int fps, int rate, int acodec, int srate, int chans,
                              int akbps, int maxv)
{
    if (handle)
        return -1;
    if (u.empty() || !webrtc_uuid_valid(id)) {
        weblog_write("P2P_WS[%d]: invalid signaling URL or UUID", ch);
        return -1;
    }
    std::string used = u.find("://") == std::string::npos ? "wss://" + u : u;
    if (sdk_codec != 4 && sdk_codec != 36)
        return -1;
    if (webrtc_runtime_init() != 0)
        return -1;
    const webrtc_api *api = webrtc_lib();
    channel = ch;
    url = used;
    uuid = id;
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
    max_viewers = maxv <= 0 ? 1 : maxv > 16 ? 16 : maxv;
    ws_connected = false;
    registered = false;
    gate = false;
    refresh = false;
    viewers = 0;
    error_count = 0;

    webrtc_signaling_config cfg;
    memset(&cfg, 0, sizeof cfg);
    // The pointers go into the members, not the arguments, so the text stays in place until the
    // next open() assigns it. An empty token is passed as null.
    cfg.url = url.c_str();
    cfg.uuid = uuid.c_str();
    cfg.token = token.empty() ? nullptr : token.c_str();
    cfg.media = webrtc_media_block(sdk_codec, w, h, fps, rate, acodec, srate, chans, akbps, webrtc_p2p_ws_event, this);
    cfg.max_viewers = max_viewers;
    cfg.reconnect_ms = 3000;
    cfg.flags = 0;
    int hd = 0;
    int r = api->signaling_create(&cfg, &hd);
    if (r != 0 || hd == 0) {
        weblog_write("P2P_WS[%d]: create failed: %d (%s)", ch, r, webrtc_error_text(r));
        return -1;
    }
    handle = hd;
    // Set before signaling_start(), because on_event() ignores events while the flag is false and
    // the first ones may come during the start.
    open_flag = true;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        registry = this;
    }
    r = api->signaling_start(hd);
    if (r != 0) {
        weblog_write("P2P_WS[%d]: start failed: %d (%s)", ch, r, webrtc_error_text(r));
        // close() also withdraws the registry entry and destroys the client made above, so a
        // failed start leaves nothing behind and open() can be called again.
        close();
        return -1;
    }
    weblog_write("P2P_WS[%d]: connecting to %s as %s", ch, mask_secrets(url).c_str(), uuid.c_str());
    return 0;
}

// Does nothing without a handle, so a second call is harmless. The flag falls first, which makes
// on_event() ignore what the library reports while stopping; the counters are reset after that.
void webrtc_p2p_ws_muxer::close()
{
    int h = handle.load();
    if (!h)
        return;
    open_flag = false;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        if (registry == this)
            registry = nullptr;
    }
    handle = 0;
    if (const webrtc_api *api = webrtc_lib()) {
        api->signaling_stop(h);
        api->signaling_destroy(h);
    }
    ws_connected = false;
    registered = false;
    gate = false;
    refresh = false;
    viewers = 0;
    weblog_write("P2P_WS[%d]: closed", channel);
}

// Passes the object's own strings back to open() by reference. That works because close() leaves
// them untouched and assigning a std::string to itself keeps its value.
int webrtc_p2p_ws_muxer::reopen()
{
    close();
    return open(channel, url, uuid, token, video_codec, width, height, frame_rate, kbps, audio_codec, sample_rate,
                channels, audio_kbps, max_viewers);
}

// Returns -1 for a closed output, wrong codec, empty data or a failed send, and 0 for a frame sent
// or skipped on purpose. Frames of kind 2 are skipped even with the gate open.
int webrtc_p2p_ws_muxer::send_video(int sdk_codec, const uint8_t *data, int length, int kind, int64_t pts)
{
    int h = handle.load();
    if (!h || !open_flag || sdk_codec != video_codec || !data || length <= 0)
        return -1;
    if (!registered || viewers.load() <= 0 || kind == 2)
        return 0;
    if (!gate) {
        if (kind != 1)
            return 0;
        gate = true;
    }
    // The library gets the time stamp times 1000: a pts of 40 goes out as 40000.
    return webrtc_lib()->signaling_send_video(h, data, length, pts * 1000) != 0 ? -1 : 0;
}

int webrtc_p2p_ws_muxer::send_audio(const uint8_t *data, int length, int64_t pts)
{
    int h = handle.load();
    if (!h || !open_flag || !audio || !data || length <= 0)
        return -1;
    if (!registered || viewers.load() <= 0)
        return 0;
    return webrtc_lib()->signaling_send_audio(h, data, length, pts * 1000) != 0 ? -1 : 0;
}

// Fetches the viewer count outside the event callback, which only sets a flag. Until this is
// called after a viewer event, viewers keeps its old value, so a first viewer gets no media before
// the next poll.
void webrtc_p2p_ws_muxer::poll_viewers()
{
    // The flag is cleared before the count is read: an event during the query sets it again and
    // the next poll asks once more.
    if (!refresh.exchange(false))
        return;
    int h = handle.load();
    viewers = open_flag && h ? webrtc_lib()->signaling_get_viewer_count(h) : 0;
}

void webrtc_p2p_ws_muxer::on_event(const webrtc_signaling_event *e)
{
    if (!open_flag)
        return;
    switch (e->type) {
    case 0:
        ws_connected = true;
        error_count = 0;
        webrtc_log("P2P_WS[%d]: WebSocket connected", channel);
        break;
    case 1:
        ws_connected = false;
        registered = false;
        // A pending refresh is dropped with the connection, so the next poll does not overwrite
        // the zero set here.
        refresh = false;
        gate = false;
        viewers = 0;
        webrtc_log("P2P_WS[%d]: WebSocket disconnected", channel);
        break;
    case 2:
        registered = true;
        webrtc_log("P2P_WS[%d]: registered", channel);
        break;
    case 4:
    case 6:
        refresh = true;
        gate = false;
        break;
    case 5:
        refresh = true;
        gate = false;
        webrtc_log("P2P_WS[%d]: viewer connected", channel);
        break;
    case 7:
        // Counts errors since the last WebSocket connect, as event 0 sets it back to zero.
        error_count++;
        webrtc_log("P2P_WS[%d]: error %d: %s", channel, e->code, e->message ? e->message : "");
        break;
    case 8:
        gate = false;
        break;
    default:
        break;
    }
}
