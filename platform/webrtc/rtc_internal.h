// rtc_internal.h - what the parts of libwebrtc.so share: the event thread that alone runs the
// caller's callbacks, the object table behind the integer handles, and one sending peer
// (a webrtcbin pipeline fed from appsrc) used by the viewers and the WHIP publisher alike.
#pragma once

#include "webrtc.h"

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtc {

int64_t now_ms();
// A line for the caller's log callback (1 fatal .. 5 debug); delivered on the event thread.
void log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool initialised();

// Who callbacks run for: once retired, nothing more is delivered for it, and retire() returns
// only after a callback running for it has ended.
struct owner {
    std::atomic<bool> alive{true};
};
// Runs fn on the event thread while owner is alive (never inside an API call).
void post(const std::shared_ptr<owner> &who, std::function<void()> fn);
void retire(const std::shared_ptr<owner> &who);
bool on_event_thread();

// Housekeeping every 250 ms on the event thread; remove_tick returns once the tick cannot run.
int add_tick(std::function<void()> fn);
void remove_tick(int id);

// Handles: one table for every kind of object.
struct object {
    enum kind_t { p2p, signaling, whip } kind;
    explicit object(kind_t k) : kind(k) {}
    virtual ~object() {}
};
int add_object(const std::shared_ptr<object> &o);
std::shared_ptr<object> find_object(int handle, object::kind_t kind);
std::shared_ptr<object> take_object(int handle, object::kind_t kind);

// What a sending peer carries; from the record's media block.
struct media_plan {
    int video_codec = 0;        // 0 H.264, 3 H.265
    bool audio = false;
    int mtu = 1200;
    int gather_timeout_ms = 3000;
    int audio_queue = 128;
    int video_kbps = 0;
};
media_plan plan_of(const webrtc_media &m);

// An Annex-B access unit holding an IDR (H.264) or IRAP (H.265) picture.
bool is_key_frame(int video_codec, const uint8_t *data, int length);
// BUNDLE offers that give every m-line its own ICE credentials (aiortc does) get the first
// m-line's, which webrtcbin insists on.
std::string unify_bundle_credentials(const std::string &sdp);

class element_ref;

class peer {
public:
    enum state_t { st_new, st_connecting, st_connected, st_disconnected, st_failed, st_closed };

    explicit peer(const media_plan &plan);
    ~peer();
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;

    // Both run on GStreamer's threads: they may only post.
    std::function<void(state_t)> on_state;
    std::function<void()> on_keyframe;

    // Viewer side: the offer in, the answer (with our candidates) out. 0 or WEBRTC_ERR_*.
    int answer(const std::string &offer, std::string &answer_sdp, std::string &why);
    // Publisher side: our offer out, then the server's answer in.
    int offer(std::string &offer_sdp, std::string &why);
    int accept_answer(const std::string &answer_sdp, std::string &why);

    // Media for a connected peer; the first video frame sent is a key frame.
    void push_video(GstBuffer *au, int64_t pts_us, bool key);
    void push_audio(GstBuffer *packet, int64_t pts_us);
    // Stops the pipeline; no callback of it runs once this returns. Safe beside sends and
    // negotiation on other threads: they end early, or finish on elements they still hold.
    void close();

    state_t state() const { return cur_state.load(); }
    int64_t created_ms() const { return created; }
    int64_t state_ms() const { return state_since.load(); }
    bool ever_connected() const { return was_connected.load(); }
    // Connected, but no RTCP from the far side for this long: it is gone.
    static constexpr int64_t silence_timeout_ms = 15000;
    bool silent(int64_t now) const;
    // A viewer to drop: failed or closed, not connected within connect_ms of its making, broken
    // for grace_ms, or silent.
    bool gone(int64_t now, int64_t connect_ms, int64_t grace_ms) const;

private:
    bool build(int video_pt, GstCaps *video_caps, int audio_pt, GstCaps *audio_caps, std::string &why);
    bool wait_gathered();
    // References to the live elements, taken under life; false once closed.
    bool hold_webrtc(element_ref &w);
    bool hold_media(bool video, element_ref &src, element_ref &pipe);
    std::string local_sdp(GstElement *webrtc);
    GstClockTime running_time_for(GstElement *pipeline, int64_t pts_us);
    void set_state(state_t s);
    static void on_connection_state(GObject *o, GParamSpec *p, gpointer self);
    static void on_gathering_state(GObject *o, GParamSpec *p, gpointer self);
    static void on_rtcp(GstElement *rtpbin, guint session, guint ssrc, gpointer self);
    static GstPadProbeReturn on_upstream(GstPad *pad, GstPadProbeInfo *info, gpointer self);

    media_plan plan;
    // locking order: life, then lock
    std::mutex life;                 // the elements and the closed mark
    GstElement *pipeline = nullptr;  // protected by life, like the five below
    GstElement *webrtc = nullptr;
    GstElement *rtpbin = nullptr;
    GstElement *vsrc = nullptr;
    GstElement *asrc = nullptr;
    GObject *ice = nullptr;
    bool closed = false;
    std::mutex lock;                 // the time base and the gate
    std::condition_variable gathered_cv;
    bool gathered = false;           // protected by lock
    bool abandoned = false;          // protected by lock: closed, nobody waits for candidates
    bool need_key = true;            // protected by lock
    bool have_base = false;          // protected by lock
    int64_t base_pts_us = 0;         // protected by lock
    GstClockTime base_rt = 0;        // protected by lock
    std::atomic<state_t> cur_state{st_new};
    std::atomic<int64_t> state_since{0};
    std::atomic<bool> was_connected{false};
    std::atomic<int64_t> last_key_request{0};
    std::atomic<int64_t> heard{0};
    int64_t created;
};

// A copy of a frame for the peers of one object.
GstBuffer *wrap_bytes(const uint8_t *data, int length);
// One frame to every peer given (the connected ones of an object).
void send_to_peers(const std::vector<std::shared_ptr<peer>> &to, const media_plan &plan, const uint8_t *data,
                   int length, int64_t pts_us, bool video);

} // namespace rtc
