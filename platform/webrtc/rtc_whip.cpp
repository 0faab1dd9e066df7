// rtc_whip.cpp - the WHIP publisher: our offer POSTed to the server (bearer token), its answer
// applied, the session's resource DELETEd when it ends; refusals and failures retried with a
// back-off that a fresh publisher for the same server keeps.
#include "rtc_internal.h"

#include <libsoup/soup.h>

#include <cstring>
#include <map>
#include <thread>

namespace rtc {
namespace {

// Waits after failures in a row are 1000, 2000, 4000, 8000, 16000 and then 30000 ms for each
// further one.
const int backoff_first_ms = 1000;
const int backoff_max_ms = 30000;
const int64_t connect_timeout_ms = 10000;

// Per server URL: when the next attempt may go out and the wait after the next failure. A
// publisher that the program drops and makes again must not hammer a server that refuses it.
std::mutex backoff_lock;
// In each pair, first is the now_ms() time before which no attempt goes out, and second is the
// wait that the next failure will use.
std::map<std::string, std::pair<int64_t, int>> backoff;   // protected by backoff_lock

// One publisher, whose thread runs sessions one after another. lock guards stop and conn; cv wakes
// the thread when stop is set or the peer changes state. stop is never cleared, so a publisher
// runs once.
struct whip_object : object {
    whip_object() : object(object::whip) {}
    std::string url, token;
    webrtc_whip_config cfg{};
    media_plan plan;
    std::shared_ptr<owner> who = std::make_shared<owner>();
    int handle = 0;

    std::thread th;
    std::mutex lock;
    std::condition_variable cv;
    bool stop = false;                  // protected by lock
    std::shared_ptr<peer> conn;         // protected by lock
    GCancellable *cancel = g_cancellable_new();

    ~whip_object() { g_object_unref(cancel); }

    // Hands the event to post with its own copy of message; the pointer in the event is valid only
    // during the callback.
    void emit(int type, int code, const std::string &message)
    {
        webrtc_event_fn fn = cfg.media.on_event;
        void *user = cfg.media.user;
        int h = handle;
        if (!fn)
            return;
        post(who, [=] {
            webrtc_whip_event e{type, code, message.c_str()};
            fn(h, &e, user);
        });
    }

    // Sleeps ms unless stopped; false when stopped.
    bool pause(int64_t ms)
    {
        std::unique_lock<std::mutex> g(lock);
        // The predicate is tested before sleeping, so a stop that came earlier returns false at
        // once. A negative wait counts as 0.
        return !cv.wait_for(g, std::chrono::milliseconds(ms > 0 ? ms : 0), [this] { return stop; });
    }

    bool stopping()
    {
        std::lock_guard<std::mutex> g(lock);
        return stop;
    }

    // Books the next attempt for this URL and doubles the wait. A new entry starts as {0, 0}, so
    // the first failure waits 1000 ms and stores 2000; at a stored 16000, the doubled 32000 is cut
    // to 30000.
    void failed()
    {
        std::lock_guard<std::mutex> g(backoff_lock);
        auto &b = backoff[url];
        int wait = b.second > 0 ? b.second : backoff_first_ms;
        b.first = now_ms() + wait;
        b.second = wait * 2 > backoff_max_ms ? backoff_max_ms : wait * 2;
    }

    // Forgetting the entry means the next attempt goes out at once and the next failure starts
    // again at 1000 ms.
    void succeeded()
    {
        std::lock_guard<std::mutex> g(backoff_lock);
        backoff.erase(url);
    }

    // Zero or negative when an attempt may go out now; pause takes either as no wait.
    int64_t wait_before_attempt()
    {
        std::lock_guard<std::mutex> g(backoff_lock);
        auto it = backoff.find(url);
        return it == backoff.end() ? 0 : it->second.first - now_ms();
    }

    void add_auth(SoupMessage *m)
    {
        if (!token.empty())
            soup_message_headers_replace(soup_message_get_request_headers(m), "Authorization",
                                         ("Bearer " + token).c_str());
    }

    // Does nothing without a resource URL, so session_once can call it whether or not the server
    // named one.
    void delete_resource(SoupSession *s, const std::string &resource)
    {
        if (resource.empty())
            return;
        SoupMessage *m = soup_message_new("DELETE", resource.c_str());
        if (!m)
            return;
        add_auth(m);
        // Also while stopping: its own short bound, not the stop's cancellation.
        GBytes *body = soup_session_send_and_read(s, m, nullptr, nullptr);
        if (body)
            g_bytes_unref(body);
        log(4, "whip %d: resource deleted (%u)", handle, soup_message_get_status(m));
        g_object_unref(m);
    }

    // One session: offer, POST, answer, connected until it drops. The resource URL (or "").
    void session_once(SoupSession *s)
    {
        auto p = std::make_shared<peer>(plan);
        std::weak_ptr<whip_object> weak = std::static_pointer_cast<whip_object>(self.lock());
        p->on_state = [weak](peer::state_t) {
            if (auto o = weak.lock()) {
                // Taken so that the notify can't fall between a waiter's look at the state and its
                // going to sleep. It also means the peer must not be closed while lock is held.
                std::lock_guard<std::mutex> g(o->lock);
                o->cv.notify_all();
            }
        };
        p->on_keyframe = [weak] {
            if (auto o = weak.lock())
                o->emit(WHIP_EVENT_KEYFRAME, 0, "");
        };
        emit(WHIP_EVENT_CONNECTING, 0, "");
        std::string offer, why;
        // Nothing has reached the server yet, so a failure here needs no DELETE.
        int r = p->offer(offer, why);
        if (r != WEBRTC_OK) {
            p->close();
            emit(WHIP_EVENT_ERROR, r, why);
            failed();
            return;
        }
        SoupMessage *m = soup_message_new("POST", url.c_str());
        if (!m) {
            p->close();
            emit(WHIP_EVENT_ERROR, WEBRTC_ERR_ARG, "WHIP URL does not parse");
            failed();
            return;
        }
        GBytes *sdp = g_bytes_new(offer.data(), offer.size());
        soup_message_set_request_body_from_bytes(m, "application/sdp", sdp);
        g_bytes_unref(sdp);
        add_auth(m);
        GError *err = nullptr;
        // Blocks this thread until the body is read, the session times out, or stop_thread cancels
        // it.
        GBytes *body = soup_session_send_and_read(s, m, cancel, &err);
        guint status = soup_message_get_status(m);
        std::string answer, resource;
        if (body) {
            gsize n = 0;
            const char *d = static_cast<const char *>(g_bytes_get_data(body, &n));
            // A body over 262144 bytes is not taken, which leaves answer empty.
            if (n <= 256 * 1024)
                answer.assign(d, n);
            g_bytes_unref(body);
        }
        // Location may be relative, so it is resolved against the request's URI: a bare path such
        // as /res/7 gets that URI's scheme and host. This has to happen before m is released.
        if (const char *loc = soup_message_headers_get_one(soup_message_get_response_headers(m), "Location")) {
            GUri *base = soup_message_get_uri(m);
            GUri *abs = g_uri_parse_relative(base, loc, (GUriFlags)SOUP_HTTP_URI_FLAGS, nullptr);
            if (abs) {
                gchar *t = g_uri_to_string(abs);
                resource = t;
                g_free(t);
                g_uri_unref(abs);
            }
        }
        g_object_unref(m);
        // err covers transport failures. A refusal such as 404 comes without err, and the event
        // then carries the HTTP status as its code instead of WEBRTC_ERR_NET.
        if (err || (status != 201 && status != 200)) {
            std::string text = err ? err->message : status == 401 || status == 403 ? "not authorised" : "refused";
            if (err)
                g_error_free(err);
            p->close();
            // A POST cut short by a stop is not the server's refusal, so it raises no event and
            // adds no back-off for the next publisher.
            if (!stopping()) {
                log(3, "whip %d: server answered %u: %s", handle, status, text.c_str());
                emit(WHIP_EVENT_ERROR, err ? WEBRTC_ERR_NET : (int)status, text);
                failed();
            }
            // The response headers may have named a resource even though the exchange failed, for
            // example when reading the body broke off.
            delete_resource(s, resource);
            return;
        }
        r = p->accept_answer(answer, why);
        if (r != WEBRTC_OK) {
            p->close();
            emit(WHIP_EVENT_ERROR, r, why);
            failed();
            delete_resource(s, resource);
            return;
        }
        emit(WHIP_EVENT_ANSWERED, 0, "");
        {
            std::lock_guard<std::mutex> g(lock);
            // From here whip_send can find the peer, though it still refuses frames until the
            // state is connected.
            conn = p;
        }
        int64_t until = now_ms() + connect_timeout_ms;
        {
            std::unique_lock<std::mutex> g(lock);
            // Ends early on stop, connected or failed; on_state and stop_thread notify cv, so the
            // full 10 seconds pass only if nothing is decided.
            cv.wait_for(g, std::chrono::milliseconds(connect_timeout_ms), [&] {
                return stop || p->state() == peer::st_connected || p->state() == peer::st_failed || now_ms() >= until;
            });
        }
        bool up = p->state() == peer::st_connected;
        if (up) {
            succeeded();
            log(4, "whip %d: connected", handle);
            emit(WHIP_EVENT_CONNECTED, 0, "");
            // Up until it fails, closes, or stays broken for a few seconds.
            std::unique_lock<std::mutex> g(lock);
            while (!stop) {
                // No predicate is needed: each wake, spurious or not, just looks again. The 500 ms
                // limit matters for silence and for the time spent disconnected, which may pass
                // without a state callback.
                cv.wait_for(g, std::chrono::milliseconds(500));
                peer::state_t st = p->state();
                // A connected peer stays while it isn't silent, and a disconnected one for under
                // 5000 ms: at 4900 ms the loop goes on, at 5000 ms it ends.
                if ((st == peer::st_connected && !p->silent(now_ms())) ||
                    (st == peer::st_disconnected && now_ms() - p->state_ms() < 5000))
                    continue;
                break;
            }
        }
        {
            std::lock_guard<std::mutex> g(lock);
            // Stops new frames from finding the peer. p still holds it, so it isn't destroyed
            // under lock, and close() follows once lock is free.
            conn.reset();
        }
        p->close();
        // A session that was up ends without failed(), and succeeded() had cleared the entry, so
        // the next attempt follows without a wait unless another publisher for the URL has failed
        // since.
        if (up)
            emit(WHIP_EVENT_DISCONNECTED, 0, "");
        else if (!stopping()) {
            emit(WHIP_EVENT_ERROR, WEBRTC_ERR_TIMEOUT, "no connection");
            failed();
        }
        delete_resource(s, resource);
    }

    // Body of the publisher's thread: waits out the back-off, runs one session to its end, and
    // repeats until stopped.
    void run()
    {
        GMainContext *ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        // The option is in whole seconds, so the time is rounded up: 1500 ms gives 2 and 1 ms
        // gives 1, never 0. Unset means 10.
        int secs = cfg.timeout_ms > 0 ? (cfg.timeout_ms + 999) / 1000 : 10;
        SoupSession *s = soup_session_new_with_options("timeout", secs, "idle-timeout", secs, NULL);
        while (!stopping()) {
            if (!pause(wait_before_attempt()))
                break;
            session_once(s);
        }
        g_object_unref(s);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    // Weak, so the object doesn't own itself; session_once uses it to give peer callbacks a
    // pointer that doesn't prolong its life.
    std::weak_ptr<object> self;
};

std::shared_ptr<whip_object> find_whip(int handle)
{
    return std::static_pointer_cast<whip_object>(find_object(handle, object::whip));
}

// Ends the thread and waits for it; a repeated call finds nothing to join. The wait can include
// the final DELETE, which the cancellation doesn't cut short.
void stop_thread(whip_object &o)
{
    {
        std::lock_guard<std::mutex> g(o.lock);
        // Set under lock so that a waiter can't test stop, miss the notify and then sleep on.
        o.stop = true;
        o.cv.notify_all();
    }
    // Needed besides the notify, because a thread blocked in the POST isn't waiting on cv.
    g_cancellable_cancel(o.cancel);
    if (o.th.joinable())
        o.th.join();
}

// Unlike the signalling send, this returns WEBRTC_ERR_STATE when there is no connected peer, so
// the caller can tell that the frame was not taken.
int whip_send(int handle, const uint8_t *data, int length, int64_t pts_us, bool video)
{
    if (!data || length <= 0)
        return WEBRTC_ERR_ARG;
    auto o = find_whip(handle);
    if (!o)
        return WEBRTC_ERR_HANDLE;
    if (!video && !o->plan.audio)
        return WEBRTC_ERR_STATE;
    std::shared_ptr<peer> p;
    {
        std::lock_guard<std::mutex> g(o->lock);
        // The copied pointer keeps the peer alive through the push even if the session ends
        // meanwhile.
        p = o->conn;
    }
    if (!p || p->state() != peer::st_connected)
        return WEBRTC_ERR_STATE;
    GstBuffer *b = wrap_bytes(data, length);
    if (video)
        p->push_video(b, pts_us, is_key_frame(o->plan.video_codec, data, length));
    else
        p->push_audio(b, pts_us);
    gst_buffer_unref(b);
    return WEBRTC_OK;
}

} // namespace
} // namespace rtc

using namespace rtc;

extern "C" {

int whip_create(const webrtc_whip_config *config, int *handle)
{
    if (!config || !handle)
        return WEBRTC_ERR_ARG;
    *handle = 0;
    if (!initialised())
        return WEBRTC_ERR_STATE;
    if (!config->url || !*config->url)
        return WEBRTC_ERR_ARG;
    auto o = std::make_shared<whip_object>();
    o->cfg = *config;
    o->url = config->url;
    o->token = config->token ? config->token : "";
    // url and token were copied above; the caller's pointers are cleared so that nothing reads
    // them after this call.
    o->cfg.url = o->cfg.token = nullptr;
    o->plan = plan_of(config->media);
    o->self = o;
    o->handle = add_object(o);
    *handle = o->handle;
    return WEBRTC_OK;
}

int whip_start(int handle)
{
    auto o = find_whip(handle);
    if (!o)
        return WEBRTC_ERR_HANDLE;
    // A stopped publisher can't be started again. A new one for the same URL still finds the
    // back-off, which is kept outside the object.
    if (o->th.joinable() || o->stopping())
        return WEBRTC_ERR_STATE;
    try {
        // The captured shared pointer keeps the object alive until run() returns.
        o->th = std::thread([o] { o->run(); });
    } catch (...) {
        return WEBRTC_ERR_STATE;
    }
    return WEBRTC_OK;
}

int whip_stop(int handle)
{
    auto o = find_whip(handle);
    if (!o)
        return WEBRTC_ERR_HANDLE;
    stop_thread(*o);
    return WEBRTC_OK;
}

int whip_send_video(int handle, const uint8_t *data, int length, int64_t pts_us)
{
    return whip_send(handle, data, length, pts_us, true);
}

int whip_send_audio(int handle, const uint8_t *data, int length, int64_t pts_us)
{
    return whip_send(handle, data, length, pts_us, false);
}

int whip_destroy(int handle)
{
    auto o = std::static_pointer_cast<whip_object>(take_object(handle, object::whip));
    if (!o)
        return WEBRTC_ERR_HANDLE;
    stop_thread(*o);
    // After the join, when the publisher's thread can no longer post events under who.
    retire(o->who);
    return WEBRTC_OK;
}

} // extern "C"
