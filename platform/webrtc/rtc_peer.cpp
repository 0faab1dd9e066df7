// rtc_peer.cpp - one sending WebRTC peer: appsrc -> RTP payloader -> webrtcbin, negotiated as
// the answerer (viewers) or the offerer (WHIP), with the payload types the far side offered.
#include "rtc_internal.h"

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace rtc {
namespace {

// Builds one GStreamer pipeline per peer, takes it through the SDP exchange and then feeds it
// timed frames. A viewer's peer uses answer(), a publisher's offer() and then accept_answer();
// these block their caller while webrtcbin works on its own threads. Callbacks from those threads
// record the connection state, when the far side was last heard and whether candidates are
// gathered. Two mutexes split the data: life guards the element pointers, lock the time base and
// the key frame gate. A thread takes its own reference to an element before using it, so close()
// can run at the same moment.
const int promise_timeout_ms = 5000;
const guint64 video_backlog_bytes = 4u << 20;   // a peer that cannot keep up loses frames, not memory

// Owned jointly by the waiting thread and the promise, so a reply that comes after the wait has
// timed out still finds live memory.
struct promise_state {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

void promise_changed(GstPromise *, gpointer data)
{
    auto &s = *static_cast<std::shared_ptr<promise_state> *>(data);
    std::lock_guard<std::mutex> g(s->m);
    s->done = true;
    s->cv.notify_all();
}

// Runs when the promise itself is freed and drops the promise's share of the state.
void promise_free(gpointer data)
{
    delete static_cast<std::shared_ptr<promise_state> *>(data);
}

// Emits a promise-taking signal and waits for its reply (bounded). The reply's structure is
// valid while the returned promise lives; null when there was none in time.
GstPromise *call_and_wait(GstElement *webrtc, const char *signal, gpointer arg)
{
    // Each wait is limited to 5 s. Waiting on a condition variable is what allows the limit, since
    // gst_promise_wait takes no time-out.
    auto state = std::make_shared<promise_state>();
    GstPromise *p = gst_promise_new_with_change_func(promise_changed, new std::shared_ptr<promise_state>(state),
                                                     promise_free);
    if (arg)
        g_signal_emit_by_name(webrtc, signal, arg, p);
    else
        g_signal_emit_by_name(webrtc, signal, nullptr, p);
    std::unique_lock<std::mutex> g(state->m);
    bool ok = state->cv.wait_for(g, std::chrono::milliseconds(promise_timeout_ms), [&] { return state->done; });
    // Interrupting a pending promise runs promise_changed on this very thread, and that takes the
    // same mutex; keeping it locked would deadlock.
    g.unlock();
    // done is also set when a promise is interrupted or expires, so the result has to be checked
    // as well.
    if (!ok || gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) {
        gst_promise_interrupt(p);
        gst_promise_unref(p);
        return nullptr;
    }
    return p;
}

// Fills why only when the reply carries an error. A missing reply counts as no error here; callers
// that need something out of the reply test for it themselves.
bool reply_error(GstPromise *p, std::string &why)
{
    const GstStructure *s = gst_promise_get_reply(p);
    if (!s || !gst_structure_has_field(s, "error"))
        return false;
    GError *err = nullptr;
    gst_structure_get(s, "error", G_TYPE_ERROR, &err, NULL);
    why = err && err->message ? err->message : "webrtcbin refused the description";
    if (err)
        g_error_free(err);
    return true;
}

// Constrained baseline first (what aiortc and every browser decode), then baseline, then any.
int h264_score(const GstStructure *s)
{
    const char *pm = gst_structure_get_string(s, "packetization-mode");
    // Without the attribute a format means mode 0, so it is refused as well. Mode 1 allows a NAL
    // unit to be split over several packets, which large pictures need.
    if (!pm || strcmp(pm, "1") != 0)
        return -1;
    // GStreamer's SDP caps carry the profile by name; a raw profile-level-id is read too.
    const char *profile = gst_structure_get_string(s, "profile");
    if (profile)
        return strcmp(profile, "constrained-baseline") == 0 ? 4 : strcmp(profile, "baseline") == 0 ? 3 : 2;
    const char *pl = gst_structure_get_string(s, "profile-level-id");
    if (!pl || strlen(pl) != 6)
        return 1;
    // The six hex digits hold profile, constraint flags and level. 42e01f gives idc 0x42 and flags
    // 0xe0, whose 0x40 bit marks constrained baseline, so 4; 42001f gives 3, and 640028 gives 2.
    unsigned v = (unsigned)strtoul(pl, nullptr, 16);
    unsigned idc = v >> 16, iop = (v >> 8) & 0xff;
    if (idc == 0x42 && (iop & 0x40))
        return 4;
    if (idc == 0x42)
        return 3;
    return 2;
}

// The offer's payload type for our codec in media m, with its caps; -1 when it has none.
int pick_format(const GstSDPMedia *m, const char *encoding, GstCaps **caps)
{
    int best = -1, best_score = -1;
    GstCaps *best_caps = nullptr;
    for (guint i = 0; i < gst_sdp_media_formats_len(m); i++) {
        int pt = atoi(gst_sdp_media_get_format(m, i));
        GstCaps *c = gst_sdp_media_get_caps_from_media(m, pt);
        if (!c)
            continue;
        const GstStructure *s = gst_caps_get_structure(c, 0);
        const char *enc = gst_structure_get_string(s, "encoding-name");
        int score = -1;
        if (enc && strcasecmp(enc, encoding) == 0)
            score = strcasecmp(encoding, "H264") == 0 ? h264_score(s) : 1;
        // Strictly greater, so among equal scores the format listed first wins, which keeps the
        // offerer's order of preference. A score of -1 does not replace the initial -1, so an
        // unsuitable format is dropped at once.
        if (score > best_score) {
            if (best_caps)
                gst_caps_unref(best_caps);
            best = pt;
            best_score = score;
            best_caps = c;
        } else {
            gst_caps_unref(c);
        }
    }
    if (best_score < 0) {
        if (best_caps)
            gst_caps_unref(best_caps);
        return -1;
    }
    GstStructure *s = gst_caps_get_structure(best_caps, 0);
    // Caps made from an SDP media section do not carry the RTP name, which the payloader branch
    // and the transceiver preferences need. The caller receives the reference and must drop it.
    gst_structure_set_name(s, "application/x-rtp");
    *caps = best_caps;
    return best;
}

} // namespace

// A reference held across a call into GStreamer, so a close() meanwhile cannot free the element.
class element_ref {
public:
    element_ref() {}
    ~element_ref() { reset(); }
    element_ref(const element_ref &) = delete;
    element_ref &operator=(const element_ref &) = delete;
    // Takes a reference of its own. When the pointer comes from a peer's member, life must be held
    // during this call, or close() could free the element first.
    void hold(GstElement *e) { reset(); el = e ? GST_ELEMENT(gst_object_ref(e)) : nullptr; }
    void reset()
    {
        if (el)
            gst_object_unref(el);
        el = nullptr;
    }
    GstElement *get() const { return el; }

private:
    GstElement *el = nullptr;
};

peer::peer(const media_plan &p) : plan(p), created(now_ms())
{
    // Both clocks start at creation instead of 0, so time differences are meaningful before the
    // first state change.
    state_since = created;
    heard = created;
}

// With connect_ms 10000, a peer that has not connected 10 s after its creation is gone. Once it
// has been connected that limit no longer applies, and a broken connection is measured by grace_ms
// from its last state change.
bool peer::gone(int64_t now, int64_t connect_ms, int64_t grace_ms) const
{
    state_t s = cur_state.load();
    return s == st_failed || s == st_closed || (!was_connected.load() && now - created >= connect_ms) ||
           (s == st_disconnected && now - state_since.load() >= grace_ms) || silent(now);
}

bool peer::silent(int64_t now) const
{
    return cur_state.load() == st_connected && now - heard.load() >= silence_timeout_ms;
}

peer::~peer()
{
    close();
}

void peer::set_state(state_t s)
{
    // The exchange returns the previous state, so a repeated notification neither restarts
    // state_since nor reaches on_state a second time.
    if (cur_state.exchange(s) == s)
        return;
    state_since = now_ms();
    if (s == st_connected) {
        was_connected = true;
        // The silence count starts at the connection; otherwise a negotiation longer than 15 s
        // would make a new peer look silent at once.
        heard = now_ms();
    }
    // Called with neither mutex held. answer() and accept_answer() also come through here, so
    // on_state can run on the negotiating thread too.
    if (on_state)
        on_state(s);
}

void peer::on_connection_state(GObject *o, GParamSpec *, gpointer self)
{
    peer *p = static_cast<peer *>(self);
    GstWebRTCPeerConnectionState s;
    g_object_get(o, "connection-state", &s, NULL);
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: p->set_state(st_connecting); break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: p->set_state(st_connected); break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: p->set_state(st_disconnected); break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: p->set_state(st_failed); break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: p->set_state(st_closed); break;
    // Other values, such as the initial one, leave the state as it is.
    default: break;
    }
}

void peer::on_rtcp(GstElement *, guint, guint, gpointer self)
{
    static_cast<peer *>(self)->heard = now_ms();
}

void peer::on_gathering_state(GObject *o, GParamSpec *, gpointer self)
{
    peer *p = static_cast<peer *>(self);
    GstWebRTCICEGatheringState s;
    g_object_get(o, "ice-gathering-state", &s, NULL);
    if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
        // Set under lock so that wait_gathered cannot miss the wake-up between testing the mark
        // and going to sleep.
        std::lock_guard<std::mutex> g(p->lock);
        p->gathered = true;
        p->gathered_cv.notify_all();
    }
}

GstPadProbeReturn peer::on_upstream(GstPad *, GstPadProbeInfo *info, gpointer self)
{
    peer *p = static_cast<peer *>(self);
    GstEvent *ev = GST_PAD_PROBE_INFO_EVENT(info);
    // A key frame request from the far side arrives as this event, travelling from webrtcbin back
    // through the payloader to the appsrc pad.
    if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_UPSTREAM &&
        gst_structure_has_name(gst_event_get_structure(ev), "GstForceKeyUnit")) {
        int64_t now = now_ms();
        // Viewers repeat their requests while they wait; one is enough per half second.
        if (now - p->last_key_request.load() >= 500) {
            // After a request passed on at 1000 ms, one at 1300 ms is swallowed and one at 1600 ms
            // is passed on.
            p->last_key_request = now;
            if (p->on_keyframe)
                p->on_keyframe();
        }
    }
    // The probe only watches; the event continues on its way whether or not it was reported.
    return GST_PAD_PROBE_OK;
}

// The caps remain the caller's to release. On failure, the elements already stored or added are
// left for close() to take down, and once pipeline is set the same peer cannot be built again.
bool peer::build(int video_pt, GstCaps *video_caps, int audio_pt, GstCaps *audio_caps, std::string &why)
{
    std::lock_guard<std::mutex> g(life);
    if (closed || pipeline) {
        why = closed ? "closed" : "already built";
        return false;
    }
    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
        why = "webrtcbin missing";
        return false;
    }
    // Sound and picture share one transport, so there is one set of candidates to gather and one
    // connection to watch.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, NULL);
    // From here the pipeline owns webrtcbin and the member is a borrowed pointer. rtpbin and ice,
    // fetched below, each carry a reference that close() must drop.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    // Sender reports date each stream by its buffers' running time, the one clock both share;
    // the default adds a send latency that nothing here configures (nothing renders).
    rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (rtpbin) {
        g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, NULL);
        // The far side's receiver reports say it is still there; nothing else does (a viewer
        // that just goes away leaves ICE "connected").
        g_signal_connect(rtpbin, "on-ssrc-active", G_CALLBACK(on_rtcp), this);
    }
    g_object_get(webrtc, "ice-agent", &ice, NULL);
    if (ice) {
        g_object_set(ice, "ice-tcp", FALSE, NULL);
        // Tests on loopback name the addresses to gather (libnice skips 127.0.0.1 by itself).
        if (const char *list = getenv("MG_WEBRTC_ICE_ADDRESSES")) {
            // Gives at most 16 pieces; empty ones, as from a doubled comma, are skipped in the
            // loop.
            gchar **addrs = g_strsplit(list, ",", 16);
            for (gchar **a = addrs; a && *a; a++) {
                gboolean ok = FALSE;
                if (**a)
                    g_signal_emit_by_name(ice, "add-local-ip-address", *a, &ok);
            }
            g_strfreev(addrs);
        }
    }
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), this);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), this);

    // One row per stream, so video and audio go through the same steps. prefs holds the caps
    // negotiated for the payload type, and src says which member receives the finished appsrc.
    struct branch {
        GstElement **src;
        const char *src_caps;
        const char *parse;
        const char *pay;
        int pt;
        GstCaps *prefs;
        bool video;
    };
    const char *vcaps = plan.video_codec == 3 ? "video/x-h265,stream-format=byte-stream,alignment=au"
                                              : "video/x-h264,stream-format=byte-stream,alignment=au";
    const char *vpay = plan.video_codec == 3 ? "rtph265pay" : "rtph264pay";
    branch branches[2] = {
        {&vsrc, vcaps, plan.video_codec == 3 ? "h265parse" : "h264parse", vpay, video_pt, video_caps, true},
        {&asrc, "audio/x-opus,channel-mapping-family=0,channels=2,rate=48000", "identity", "rtpopuspay", audio_pt,
         audio_caps, false},
    };
    for (branch &b : branches) {
        // A payload type of -1 means the stream was not negotiated. Its member stays null, and
        // hold_media later refuses pushes for it.
        if (b.pt < 0)
            continue;
        GstElement *src = gst_element_factory_make("appsrc", nullptr);
        // The parser states the stream's profile, which the payloader must match to the offer.
        GstElement *parse = gst_element_factory_make(b.parse, nullptr);
        GstElement *pay = gst_element_factory_make(b.pay, nullptr);
        GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
        if (!src || !parse || !pay || !filter) {
            why = std::string("missing element for ") + b.pay;
            return false;
        }
        GstCaps *sc = gst_caps_from_string(b.src_caps);
        // Timestamps are supplied by the push methods, so appsrc must not add its own. With
        // blocking off it accepts a buffer whatever its level, which is why push_video and
        // push_audio test the backlog themselves.
        g_object_set(src, "caps", sc, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
                     "block", FALSE, "max-bytes", (guint64)(16u << 20), NULL);
        gst_caps_unref(sc);
        // The SSRC is ours before any packet flows: the description then states the one the
        // media really carries (a browser binds its track to that SSRC, and to nothing else).
        guint ssrc = 0;
        while (ssrc == 0)
            ssrc = g_random_int();
        g_object_set(pay, "pt", (guint)b.pt, "mtu", (guint)plan.mtu, "ssrc", ssrc, NULL);
        if (b.video) {
            // Repeats the parameter sets with every IDR picture, so a viewer that joins or
            // recovers in mid-stream can start decoding there.
            g_object_set(pay, "config-interval", -1, NULL);
            if (plan.video_codec != 3)
                gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
        }
        const GstStructure *ps = gst_caps_get_structure(b.prefs, 0);
        // States payload type, clock rate and SSRC in fixed caps, so that webrtcbin can describe
        // the stream while no data has flowed yet. RTP counts H.264 and H.265 video at 90000 Hz
        // and Opus at 48000 Hz.
        GstCaps *fc = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, b.video ? "video" : "audio",
                                          "encoding-name", G_TYPE_STRING,
                                          gst_structure_get_string(ps, "encoding-name"), "payload", G_TYPE_INT,
                                          b.pt, "clock-rate", G_TYPE_INT, b.video ? 90000 : 48000, "ssrc",
                                          G_TYPE_UINT, ssrc, NULL);
        g_object_set(filter, "caps", fc, NULL);
        gst_caps_unref(fc);
        gst_bin_add_many(GST_BIN(pipeline), src, parse, pay, filter, NULL);
        if (!gst_element_link_many(src, parse, pay, filter, NULL)) {
            why = "cannot link the payloader";
            return false;
        }
        // The filter is linked to a newly requested pad, and that request is what creates the
        // transceiver read from the pad below.
        GstPad *sink = gst_element_request_pad_simple(webrtc, "sink_%u");
        GstPad *out = gst_element_get_static_pad(filter, "src");
        bool linked = sink && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
        gst_object_unref(out);
        if (!linked) {
            if (sink)
                gst_object_unref(sink);
            why = "cannot link to webrtcbin";
            return false;
        }
        GstWebRTCRTPTransceiver *trans = nullptr;
        g_object_get(sink, "transceiver", &trans, NULL);
        gst_object_unref(sink);
        if (!trans) {
            why = "no transceiver";
            return false;
        }
        // The far side's own caps for the chosen payload type: webrtcbin then matches this
        // sender to its m-line instead of making a second transceiver (which aborts it).
        g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                     b.prefs, NULL);
        // Lets lost video packets be sent again on request; a loss would otherwise damage the
        // pictures up to the next key frame.
        if (b.video)
            g_object_set(trans, "do-nack", TRUE, NULL);
        gst_object_unref(trans);
        GstPad *srcpad = gst_element_get_static_pad(src, "src");
        // Key frame requests concern video only, so audio gets no probe. The probe holds a bare
        // pointer to the peer, one reason close() has to stop the pipeline before the peer goes.
        if (b.video)
            gst_pad_add_probe(srcpad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream, this, nullptr);
        gst_object_unref(srcpad);
        *b.src = src;
    }
    // webrtcbin handles negotiation signals only after it has left the NULL state, so the pipeline
    // has to be started before answer() or offer() emits the first one.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        why = "pipeline does not start";
        return false;
    }
    return true;
}

bool peer::wait_gathered()
{
    std::unique_lock<std::mutex> g(lock);
    // The marks are tested before sleeping, so gathering that finished earlier returns at once.
    // abandoned ends the wait when close() runs; a time-out is no error to the callers, who read
    // whatever description exists by then.
    return gathered_cv.wait_for(g, std::chrono::milliseconds(plan.gather_timeout_ms),
                                [this] { return gathered || abandoned; });
}

// After a true result the element stays valid for the lifetime of the reference, even if close()
// clears the member a moment later.
bool peer::hold_webrtc(element_ref &w)
{
    std::lock_guard<std::mutex> g(life);
    if (closed || !webrtc)
        return false;
    w.hold(webrtc);
    return true;
}

bool peer::hold_media(bool video, element_ref &src, element_ref &pipe)
{
    std::lock_guard<std::mutex> g(life);
    GstElement *s = video ? vsrc : asrc;
    if (closed || !s || !pipeline)
        return false;
    src.hold(s);
    // The pipeline is held along with the source because running_time_for needs its clock and base
    // time.
    pipe.hold(pipeline);
    return true;
}

// Works on the element passed in, not on the member, so the caller's reference covers the whole
// call. An empty string means there is no local description.
std::string peer::local_sdp(GstElement *webrtc)
{
    GstWebRTCSessionDescription *d = nullptr;
    g_object_get(webrtc, "local-description", &d, NULL);
    if (!d)
        return "";
    gchar *text = gst_sdp_message_as_text(d->sdp);
    std::string s = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(d);
    return s;
}

// Blocks its caller: three exchanges of up to 5 s and the gathering, 3 s by default, can add up to
// about 18 s. The result tells the stage that failed: an unusable description, a pipeline that
// could not be built, a peer closed meanwhile, or no reply in time.
int peer::answer(const std::string &offer_text, std::string &answer_sdp, std::string &why)
{
    std::string fixed = unify_bundle_credentials(offer_text);
    GstSDPMessage *sdp = nullptr;
    if (gst_sdp_message_new_from_text(fixed.c_str(), &sdp) != GST_SDP_OK || !sdp) {
        why = "offer does not parse";
        return WEBRTC_ERR_SDP;
    }
    int vpt = -1, apt = -1;
    GstCaps *vcaps = nullptr, *acaps = nullptr;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
        const GstSDPMedia *m = gst_sdp_message_get_media(sdp, i);
        const char *kind = gst_sdp_media_get_media(m);
        // The first video section with a usable format wins; while none is found, later video
        // sections are still tried.
        if (vpt < 0 && kind && strcmp(kind, "video") == 0)
            vpt = pick_format(m, plan.video_codec == 3 ? "H265" : "H264", &vcaps);
        else if (plan.audio && apt < 0 && kind && strcmp(kind, "audio") == 0)
            apt = pick_format(m, "OPUS", &acaps);
    }
    // Video is required. Audio is optional: without a matching format apt stays -1 and the peer is
    // built with video alone.
    if (vpt < 0) {
        if (acaps)
            gst_caps_unref(acaps);
        gst_sdp_message_free(sdp);
        why = plan.video_codec == 3 ? "offer has no H.265" : "offer has no H.264 in packetization mode 1";
        return WEBRTC_ERR_SDP;
    }
    bool built = build(vpt, vcaps, apt, acaps, why);
    // The elements keep references of their own to the caps they use, so these can go whether or
    // not the build succeeded.
    gst_caps_unref(vcaps);
    if (acaps)
        gst_caps_unref(acaps);
    if (!built) {
        gst_sdp_message_free(sdp);
        return WEBRTC_ERR_MEDIA;
    }
    element_ref hold;
    if (!hold_webrtc(hold)) {
        gst_sdp_message_free(sdp);
        why = "closed";
        return WEBRTC_ERR_STATE;
    }
    // Hides the member of the same name, which close() may set to null at any moment; the steps
    // below work on the held reference.
    GstElement *webrtc = hold.get();
    // The description takes over the parsed message, so from here freeing desc frees sdp too. The
    // earlier exits had to free it themselves.
    GstWebRTCSessionDescription *desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise *p = call_and_wait(webrtc, "set-remote-description", desc);
    gst_webrtc_session_description_free(desc);
    if (!p) {
        why = "offer not taken in time";
        return WEBRTC_ERR_TIMEOUT;
    }
    bool refused = reply_error(p, why);
    gst_promise_unref(p);
    if (refused)
        return WEBRTC_ERR_SDP;
    p = call_and_wait(webrtc, "create-answer", nullptr);
    if (!p) {
        why = "no answer in time";
        return WEBRTC_ERR_TIMEOUT;
    }
    GstWebRTCSessionDescription *ans = nullptr;
    const GstStructure *reply = gst_promise_get_reply(p);
    // gst_structure_get hands out a copy of the description, so it outlives the promise released
    // below and must be freed separately.
    if (reply && !reply_error(p, why))
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &ans, NULL);
    gst_promise_unref(p);
    if (!ans) {
        if (why.empty())
            why = "webrtcbin made no answer";
        return WEBRTC_ERR_SDP;
    }
    p = call_and_wait(webrtc, "set-local-description", ans);
    gst_webrtc_session_description_free(ans);
    if (!p) {
        why = "answer not applied in time";
        return WEBRTC_ERR_TIMEOUT;
    }
    refused = reply_error(p, why);
    gst_promise_unref(p);
    if (refused)
        return WEBRTC_ERR_SDP;
    // Without trickle the answer must carry our candidates; a slow gathering sends what it has.
    wait_gathered();
    // Read back from webrtcbin instead of using the answer created above, because only the stored
    // description gains the candidates found since.
    answer_sdp = local_sdp(webrtc);
    if (answer_sdp.empty()) {
        why = "no local description";
        return WEBRTC_ERR_SDP;
    }
    set_state(st_connecting);
    return WEBRTC_OK;
}

// Can block for about 13 s: two exchanges of up to 5 s and the default 3 s of gathering. The peer
// then waits for accept_answer() with its elements in place.
int peer::offer(std::string &offer_sdp, std::string &why)
{
    const char *venc = plan.video_codec == 3 ? "H265" : "H264";
    // As the offering side we choose the payload numbers, 96 for video and 111 for audio, both in
    // RTP's dynamic range of 96 to 127. The rtcp-fb fields announce that the far side may ask for
    // resends and key frames.
    GstCaps *vcaps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                         G_TYPE_STRING, venc, "payload", G_TYPE_INT, 96, "clock-rate", G_TYPE_INT,
                                         90000, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack",
                                         G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, NULL);
    // No profile-level-id: the payloader states the stream's own (from its SPS) and would refuse
    // a different one; without it the server takes what comes in packetization mode 1.
    if (plan.video_codec != 3)
        gst_caps_set_simple(vcaps, "packetization-mode", G_TYPE_STRING, "1", "level-asymmetry-allowed",
                            G_TYPE_STRING, "1", NULL);
    GstCaps *acaps = nullptr;
    if (plan.audio)
        acaps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                    G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, 111, "clock-rate", G_TYPE_INT,
                                    48000, "encoding-params", G_TYPE_STRING, "2", "minptime", G_TYPE_STRING, "10",
                                    "useinbandfec", G_TYPE_STRING, "1", NULL);
    // These caps play the part that the far side's own caps play in answer(): build() makes them
    // the transceiver's preferences, from which webrtcbin writes the offer.
    bool built = build(96, vcaps, plan.audio ? 111 : -1, acaps, why);
    gst_caps_unref(vcaps);
    if (acaps)
        gst_caps_unref(acaps);
    if (!built)
        return WEBRTC_ERR_MEDIA;
    element_ref hold;
    if (!hold_webrtc(hold)) {
        why = "closed";
        return WEBRTC_ERR_STATE;
    }
    GstElement *webrtc = hold.get();
    GstPromise *p = call_and_wait(webrtc, "create-offer", nullptr);
    if (!p) {
        why = "no offer in time";
        return WEBRTC_ERR_TIMEOUT;
    }
    GstWebRTCSessionDescription *off = nullptr;
    const GstStructure *reply = gst_promise_get_reply(p);
    if (reply && !reply_error(p, why))
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &off, NULL);
    gst_promise_unref(p);
    if (!off) {
        if (why.empty())
            why = "webrtcbin made no offer";
        return WEBRTC_ERR_SDP;
    }
    p = call_and_wait(webrtc, "set-local-description", off);
    gst_webrtc_session_description_free(off);
    if (!p) {
        why = "offer not applied in time";
        return WEBRTC_ERR_TIMEOUT;
    }
    bool refused = reply_error(p, why);
    gst_promise_unref(p);
    if (refused)
        return WEBRTC_ERR_SDP;
    wait_gathered();
    offer_sdp = local_sdp(webrtc);
    if (offer_sdp.empty()) {
        why = "no local description";
        return WEBRTC_ERR_SDP;
    }
    return WEBRTC_OK;
}

int peer::accept_answer(const std::string &answer_text, std::string &why)
{
    GstSDPMessage *sdp = nullptr;
    // A text that parses but has no media section is refused as well, since it answers none of the
    // offered streams.
    if (answer_text.empty() || gst_sdp_message_new_from_text(answer_text.c_str(), &sdp) != GST_SDP_OK || !sdp ||
        gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp)
            gst_sdp_message_free(sdp);
        why = "answer does not parse";
        return WEBRTC_ERR_SDP;
    }
    element_ref hold;
    if (!hold_webrtc(hold)) {
        gst_sdp_message_free(sdp);
        why = "closed";
        return WEBRTC_ERR_STATE;
    }
    GstWebRTCSessionDescription *desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    // Needs the offer from offer() to be in place already: an answer can only be applied after a
    // local offer has been set.
    GstPromise *p = call_and_wait(hold.get(), "set-remote-description", desc);
    gst_webrtc_session_description_free(desc);
    if (!p) {
        why = "answer not taken in time";
        return WEBRTC_ERR_TIMEOUT;
    }
    bool refused = reply_error(p, why);
    gst_promise_unref(p);
    if (refused)
        return WEBRTC_ERR_SDP;
    set_state(st_connecting);
    return WEBRTC_OK;
}

// Maps a source time in microseconds to the pipeline's running time in nanoseconds. It locks lock
// itself, so a caller must not hold that mutex.
GstClockTime peer::running_time_for(GstElement *pipeline, int64_t pts_us)
{
    GstClock *clock = gst_element_get_clock(pipeline);
    if (!clock)
        return GST_CLOCK_TIME_NONE;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(pipeline);
    // Running time is the clock reading minus the base time set when the pipeline started; it is
    // kept at 0 if the clock is not yet past the base.
    GstClockTime rt = now > base ? now - base : 0;
    std::lock_guard<std::mutex> g(lock);
    // One time base for sound and picture keeps them in step at the viewer; a jump of the
    // source's clock starts a new one.
    int64_t mapped = have_base ? (int64_t)base_rt + (pts_us - base_pts_us) * 1000 : -1;
    // With base_pts_us 1000000 and base_rt at 5 s, a frame at 1040000 maps to 5.04 s. If the
    // running time is then 5.05 s the value stands; if it is 8 s, the gap exceeds 2 s and this
    // frame becomes the new base, placed at 8 s.
    if (!have_base || mapped < 0 || mapped > (int64_t)rt + 2000000000LL || mapped < (int64_t)rt - 2000000000LL) {
        have_base = true;
        base_pts_us = pts_us;
        base_rt = rt;
        mapped = (int64_t)rt;
    }
    return (GstClockTime)mapped;
}

void peer::push_video(GstBuffer *au, int64_t pts_us, bool key)
{
    element_ref src, pipe;
    // Frames that come before the connection is up are dropped, not queued, so a viewer does not
    // begin with old pictures.
    if (cur_state.load() != st_connected || !hold_media(true, src, pipe))
        return;
    {
        std::lock_guard<std::mutex> g(lock);
        guint64 level = gst_app_src_get_current_level_bytes(GST_APP_SRC(src.get()));
        // Above 4 MiB the gate closes until a key frame arrives, because dropping single delta
        // frames would leave the rest undecodable. A key frame passes whatever the level, and the
        // next frame is measured again.
        if (level > video_backlog_bytes)
            need_key = true;
        if (need_key && !key)
            return;
        need_key = false;
    }
    // Called after the block above has released lock, which running_time_for takes again;
    // std::mutex cannot be locked twice by one thread.
    GstClockTime t = running_time_for(pipe.get(), pts_us);
    if (t == GST_CLOCK_TIME_NONE)
        return;
    // One frame can go to several peers, each with its own time base. The copy has its own
    // timestamps and flags while it normally shares the bytes.
    GstBuffer *b = gst_buffer_copy(au);
    GST_BUFFER_PTS(b) = t;
    // Decoding and presentation time are equal, which suits a stream whose pictures are sent in
    // display order.
    GST_BUFFER_DTS(b) = t;
    if (!key)
        GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    // appsrc takes over the reference to the copy, so it is not released here; the caller still
    // owns au.
    gst_app_src_push_buffer(GST_APP_SRC(src.get()), b);
}

void peer::push_audio(GstBuffer *packet, int64_t pts_us)
{
    element_ref src, pipe;
    if (cur_state.load() != st_connected || !hold_media(false, src, pipe))
        return;
    // At the default of 128 packets of 20 ms, up to 2.56 s of sound can wait. There is no gate as
    // for video: sound recovers by itself after a lost packet.
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(src.get())) >= (guint64)plan.audio_queue)
        return;
    GstClockTime t = running_time_for(pipe.get(), pts_us);
    if (t == GST_CLOCK_TIME_NONE)
        return;
    GstBuffer *b = gst_buffer_copy(packet);
    GST_BUFFER_PTS(b) = t;
    GST_BUFFER_DTS(b) = t;
    GST_BUFFER_DURATION(b) = 20 * GST_MSECOND;
    gst_app_src_push_buffer(GST_APP_SRC(src.get()), b);
}

// Must not be called from on_state or on_keyframe while they run on a GStreamer thread: stopping
// the pipeline waits for its streaming threads, and so possibly for the caller itself.
void peer::close()
{
    // The elements leave the peer under its lock; a send or a negotiation on another thread
    // holds references of its own, so the teardown below frees nothing it is using.
    GstElement *pipe, *bin, *rb;
    GObject *agent;
    {
        std::lock_guard<std::mutex> g(life);
        // Makes a repeated call harmless, such as the destructor's after an explicit close().
        if (closed)
            return;
        closed = true;
        pipe = pipeline;
        bin = webrtc;
        rb = rtpbin;
        agent = ice;
        // vsrc and asrc need no release of their own, as the pipeline owns them. With the members
        // null and closed set, hold_webrtc and hold_media refuse new users.
        pipeline = webrtc = rtpbin = vsrc = asrc = nullptr;
        ice = nullptr;
    }
    {
        // A negotiation waiting for its candidates gives up now.
        std::lock_guard<std::mutex> g(lock);
        abandoned = true;
    }
    gathered_cv.notify_all();
    if (pipe) {
        // Done with neither mutex held, because callbacks still running may need lock to finish
        // before the threads can stop.
        gst_element_set_state(pipe, GST_STATE_NULL);
        // The handlers carry a bare pointer to this peer, while a negotiation on another thread
        // may keep webrtcbin alive after this returns; they must be gone before the peer is.
        if (bin)
            g_signal_handlers_disconnect_by_data(bin, this);
        if (rb)
            g_signal_handlers_disconnect_by_data(rb, this);
    }
    if (rb)
        gst_object_unref(rb);
    if (agent)
        g_object_unref(agent);
    // The pipeline's last reference takes its child elements with it. webrtcbin is released
    // directly only if no pipeline was made to own it.
    if (pipe)
        gst_object_unref(pipe);
    else if (bin)
        gst_object_unref(bin);
    // Stored directly, not through set_state, so on_state is not called for a close from our own
    // side; gone() is true from here on.
    cur_state = st_closed;
}

} // namespace rtc
