// rtc_core.cpp - libwebrtc.so's global part: start and cleanup, the log bridge, the error texts,
// the event thread that delivers every callback, the handle table and small SDP/H.264 helpers.
#include "rtc_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <time.h>

namespace rtc {
namespace {

// Runs the library's callbacks on one event thread and holds the state shared by all peers. Calls
// from other threads post jobs to a bounded queue; the event thread pops them in order, skips
// those whose owner has been retired, and runs the periodic ticks in between. Objects are reached
// through integer handles that are checked against their kind. webrtc_global_init must succeed
// before posted jobs are delivered, and webrtc_global_cleanup drains the queue and joins the
// thread, after which init may be called again.
struct job {
    std::shared_ptr<owner> who;
    std::function<void()> fn;
};

std::mutex state_lock;              // init and cleanup
bool is_init = false;               // protected by state_lock

std::mutex queue_lock;
std::condition_variable queue_cv;
std::deque<job> queue;              // protected by queue_lock
bool stopping = false;              // protected by queue_lock
const size_t queue_bound = 4096;    // a caller that never returns from a callback cannot grow us

std::mutex deliver_lock;            // held while a callback runs
std::thread event_thread;
// Atomic because on_event_thread reads it from other threads while event_loop sets and clears it.
std::atomic<std::thread::id> event_thread_id;

std::mutex tick_lock;               // held while ticks run
std::map<int, std::function<void()>> ticks;   // protected by tick_lock
int next_tick = 1;                  // protected by tick_lock

std::mutex log_lock;
webrtc_log_fn log_fn = nullptr;     // protected by log_lock
int log_level = 0;                  // protected by log_lock
std::shared_ptr<owner> log_owner = std::make_shared<owner>();

std::mutex table_lock;
std::map<int, std::shared_ptr<object>> table;   // protected by table_lock
int next_handle = 1;                            // protected by table_lock

// The DTLS certificate is made once (an RSA key takes a few hundred ms) and shared by every peer.
GstElement *warm_dtls = nullptr;

void event_loop()
{
    event_thread_id = std::this_thread::get_id();
    int64_t next_tick_at = now_ms() + 250;
    for (;;) {
        job j;
        {
            std::unique_lock<std::mutex> g(queue_lock);
            // The 50 ms limit lets ticks run when no job arrives; they come at least 250 ms apart,
            // and later if a callback is slow.
            queue_cv.wait_for(g, std::chrono::milliseconds(50), [] { return stopping || !queue.empty(); });
            // Stopping alone does not end the loop: jobs already queued are still delivered, and
            // since post refuses new ones the queue does run empty.
            if (stopping && queue.empty())
                break;
            if (!queue.empty()) {
                j = std::move(queue.front());
                queue.pop_front();
            }
        }
        if (j.fn) {
            std::lock_guard<std::mutex> g(deliver_lock);
            // The owner is checked while deliver_lock is held, which is what lets retire promise
            // that no callback of that owner starts after it returns. A job without an owner runs
            // unconditionally.
            if (!j.who || j.who->alive.load())
                j.fn();
        }
        if (now_ms() >= next_tick_at) {
            next_tick_at = now_ms() + 250;
            // Held for the whole round, so remove_tick from another thread returns only when the
            // tick is no longer running. A tick must not call add_tick or remove_tick itself, as
            // the mutex is not recursive.
            std::lock_guard<std::mutex> g(tick_lock);
            for (auto &t : ticks)
                t.second();
        }
    }
    // Cleared because the system may give the same id to a later thread, which on_event_thread
    // would then mistake for this one.
    event_thread_id = std::thread::id();
}

} // namespace

int64_t now_ms()
{
    struct timespec ts;
    // The monotonic clock is not moved by changes to the wall clock, so tick times cannot jump;
    // use the result for intervals, not as a date.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool initialised()
{
    std::lock_guard<std::mutex> g(state_lock);
    return is_init;
}

bool on_event_thread()
{
    return event_thread_id.load() == std::this_thread::get_id();
}

void post(const std::shared_ptr<owner> &who, std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(queue_lock);
    // The job is dropped without notice when the queue is full or stopping, so no caller may
    // depend on its function being run.
    if (stopping || queue.size() >= queue_bound)
        return;
    queue.push_back(job{who, std::move(fn)});
    queue_cv.notify_one();
}

void retire(const std::shared_ptr<owner> &who)
{
    if (!who)
        return;
    who->alive = false;
    // Taking and dropping the lock waits for a callback in progress to end, so the caller can then
    // free what its callbacks use. On the event thread the lock may already be held by this very
    // callback, and waiting would deadlock.
    if (!on_event_thread())
        std::lock_guard<std::mutex> g(deliver_lock);
}

int add_tick(std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(tick_lock);
    int id = next_tick++;
    ticks[id] = std::move(fn);
    return id;
}

void remove_tick(int id)
{
    std::lock_guard<std::mutex> g(tick_lock);
    ticks.erase(id);
}

void log(int level, const char *fmt, ...)
{
    webrtc_log_fn fn;
    {
        std::lock_guard<std::mutex> g(log_lock);
        if (!log_fn || level > log_level)
            return;
        // Copied so that log_lock is free before formatting and posting. The job carries this
        // copy, so a line already queued still goes to the function that was set when it was
        // logged.
        fn = log_fn;
    }
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 1023 characters plus the terminating zero.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string line = text;
    post(log_owner, [fn, level, line] { fn(level, line.c_str()); });
}

int add_object(const std::shared_ptr<object> &o)
{
    std::lock_guard<std::mutex> g(table_lock);
    int h = next_handle++;
    if (next_handle <= 0)
        next_handle = 1;
    table[h] = o;
    return h;
}

std::shared_ptr<object> find_object(int handle, object::kind_t kind)
{
    std::lock_guard<std::mutex> g(table_lock);
    auto it = table.find(handle);
    // A handle of another kind is treated as unknown, so the caller may cast the result to the
    // type it asked for.
    if (it == table.end() || it->second->kind != kind)
        return nullptr;
    return it->second;
}

// Looks up and removes in one locked step, so of two threads closing the same handle only one gets
// the object; the other gets null.
std::shared_ptr<object> take_object(int handle, object::kind_t kind)
{
    std::lock_guard<std::mutex> g(table_lock);
    auto it = table.find(handle);
    if (it == table.end() || it->second->kind != kind)
        return nullptr;
    std::shared_ptr<object> o = it->second;
    table.erase(it);
    return o;
}

// Replaces values out of range with defaults instead of clamping them: an mtu of 9000 becomes
// 1200, not 1500, and a gather timeout of 31 s becomes 3000 ms. video_kbps is passed on unchecked.
media_plan plan_of(const webrtc_media &m)
{
    media_plan p;
    p.video_codec = m.video_codec == 3 ? 3 : 0;
    p.audio = m.audio_enable == 1 && m.sample_rate > 0 && m.channels > 0;
    p.mtu = m.mtu >= 576 && m.mtu <= 1500 ? m.mtu : 1200;
    p.gather_timeout_ms = (m.gather_timeout_s > 0 && m.gather_timeout_s <= 30 ? m.gather_timeout_s : 3) * 1000;
    p.audio_queue = m.audio_queue > 0 && m.audio_queue <= 1024 ? m.audio_queue : 128;
    p.video_kbps = m.video_kbps;
    return p;
}

bool is_key_frame(int video_codec, const uint8_t *d, int n)
{
    // The bound keeps the header byte d[i + 3] inside the data, so fewer than four bytes give
    // false. For 00 00 00 01 65 the match is at i = 1, and 0x65 & 0x1f is 5, an H.264 IDR slice.
    for (int i = 0; i + 3 < n; i++) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        uint8_t h = d[i + 3];
        if (video_codec == 3) {
            int t = (h >> 1) & 0x3f;
            if (t >= 16 && t <= 21)
                return true;
        } else if ((h & 0x1f) == 5) {
            return true;
        }
        i += 2;
    }
    return false;
}

// Bundled media share one transport, so later sections get the ICE credentials seen first, at
// session level or in the first m= section. With "a=ice-ufrag:A" in the first and "a=ice-ufrag:B"
// in the second, both end up with A. If nothing was seen by then, later lines stay as they are.
std::string unify_bundle_credentials(const std::string &sdp)
{
    if (sdp.find("a=group:BUNDLE") == std::string::npos)
        return sdp;
    std::string out, ufrag, pwd;
    int media = -1;
    size_t at = 0;
    while (at < sdp.size()) {
        size_t end = sdp.find('\n', at);
        size_t next = end == std::string::npos ? sdp.size() : end + 1;
        std::string line = sdp.substr(at, next - at);
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r'))
            bare.pop_back();
        // The line's own ending is kept apart, so CRLF, LF or a missing final newline comes out as
        // it went in.
        std::string eol = line.substr(bare.size());
        if (bare.compare(0, 2, "m=") == 0)
            media++;
        if (bare.compare(0, 12, "a=ice-ufrag:") == 0) {
            if (media <= 0 && ufrag.empty())
                ufrag = bare;
            else if (!ufrag.empty())
                line = ufrag + eol;
        } else if (bare.compare(0, 10, "a=ice-pwd:") == 0) {
            if (media <= 0 && pwd.empty())
                pwd = bare;
            else if (!pwd.empty())
                line = pwd + eol;
        }
        out += line;
        at = next;
    }
    return out;
}

GstBuffer *wrap_bytes(const uint8_t *data, int length)
{
    // Copies the bytes, so the caller may reuse its memory as soon as the call returns.
    return gst_buffer_new_memdup(data, (gsize)length);
}

void send_to_peers(const std::vector<std::shared_ptr<peer>> &to, const media_plan &plan, const uint8_t *data,
                   int length, int64_t pts_us, bool video)
{
    if (to.empty())
        return;
    GstBuffer *b = wrap_bytes(data, length);
    // Scanned once for all peers, which also share a single buffer. This function drops its own
    // reference after the loop, so a peer that needs the data longer must hold one itself.
    bool key = video && is_key_frame(plan.video_codec, data, length);
    for (auto &p : to) {
        if (video)
            p->push_video(b, pts_us, key);
        else
            p->push_audio(b, pts_us);
    }
    gst_buffer_unref(b);
}

} // namespace rtc

using namespace rtc;

extern "C" {

int webrtc_global_init(int flags)
{
    (void)flags;
    std::lock_guard<std::mutex> g(state_lock);
    if (is_init)
        return WEBRTC_OK;
    GError *err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
        if (err)
            g_error_free(err);
        return WEBRTC_ERR_MEDIA;
    }
    // Checks for the plugins up front, so a missing one fails here and not later in the middle of
    // a connection.
    static const char *needed[] = {"webrtcbin", "appsrc", "rtph264pay", "rtph265pay", "rtpopuspay", "dtlsdec"};
    for (const char *name : needed) {
        GstElementFactory *f = gst_element_factory_find(name);
        if (!f)
            return WEBRTC_ERR_MEDIA;
        gst_object_unref(f);
    }
    {
        std::lock_guard<std::mutex> q(queue_lock);
        // Must be reset before the thread starts: with stopping still set from an earlier cleanup,
        // event_loop would exit at once and post would refuse jobs.
        stopping = false;
        queue.clear();
    }
    try {
        event_thread = std::thread(event_loop);
    } catch (...) {
        return WEBRTC_ERR_STATE;
    }
    if (!warm_dtls) {
        // Made off the caller's thread: the first offer finds the certificate ready.
        post(nullptr, [] {
            GstElement *e = gst_element_factory_make("dtlsdec", nullptr);
            if (!e)
                return;
            gchar *pem = nullptr;
            g_object_get(e, "pem", &pem, NULL);
            g_free(pem);
            // The element is kept on purpose and survives cleanup, so a later init skips this
            // step; if creating it failed, the next init tries again.
            warm_dtls = e;
        });
    }
    is_init = true;
    return WEBRTC_OK;
}

// Must not be called from a callback, since it waits for the event thread to end. Jobs queued
// before it are still delivered during the join.
void webrtc_global_cleanup(void)
{
    std::lock_guard<std::mutex> g(state_lock);
    if (!is_init)
        return;
    {
        std::lock_guard<std::mutex> q(queue_lock);
        stopping = true;
        queue_cv.notify_all();
    }
    if (event_thread.joinable())
        event_thread.join();
    {
        std::lock_guard<std::mutex> q(queue_lock);
        queue.clear();
    }
    is_init = false;
}

void webrtc_set_log(int level, webrtc_log_fn fn)
{
    std::lock_guard<std::mutex> g(log_lock);
    log_level = level;
    log_fn = fn;
}

const char *webrtc_get_version(void)
{
    static char text[96];
    static std::once_flag once;
    // The text is built once even if threads call together, and the static buffer keeps the
    // returned pointer valid for good; the caller must not free it.
    std::call_once(once, [] {
        guint a, b, c, d;
        gst_version(&a, &b, &c, &d);
        snprintf(text, sizeof text, "1.0.0 (GStreamer %u.%u.%u webrtcbin)", a, b, c);
    });
    return text;
}

const char *webrtc_error_string(int code)
{
    switch (code) {
    case WEBRTC_OK: return "ok";
    case WEBRTC_ERR_ARG: return "invalid argument";
    case WEBRTC_ERR_STATE: return "invalid state";
    case WEBRTC_ERR_HANDLE: return "no such handle";
    case WEBRTC_ERR_SDP: return "unusable SDP";
    case WEBRTC_ERR_MEDIA: return "media pipeline error";
    case WEBRTC_ERR_TIMEOUT: return "timed out";
    case WEBRTC_ERR_FULL: return "too many peers";
    case WEBRTC_ERR_NET: return "network or server error";
    default: return "unknown error";
    }
}

// For strings the library hands over to the caller, not for the fixed texts of webrtc_error_string
// or webrtc_get_version; null is allowed, as free ignores it.
void webrtc_free_string(char *text)
{
    free(text);
}

} // extern "C"
