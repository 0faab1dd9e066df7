// rtc_whip.cpp - the WHIP publisher: our offer POSTed to the server (bearer token, for the POST's
// origin only), its answer applied, the session's resource DELETEd when it ends; every exchange
// bounded in time and size and ended by a stop; refusals and failures retried with a back-off
// that a fresh publisher for the same server keeps.
#include "rtc_internal.h"

#include <libsoup/soup.h>

#include <cstring>
#include <map>
#include <thread>

namespace rtc {
namespace {

const int backoff_first_ms = 1000;
const int backoff_max_ms = 30000;
const int64_t connect_timeout_ms = 10000;
// The server's answer is refused beyond this, while it is read.
const gsize max_answer_bytes = 256 * 1024;
// A DELETE made or under way when the publisher stops gets this long, then it is cancelled.
const int64_t delete_grace_ms = 1000;

// What came back of one HTTP exchange.
struct http_reply {
    guint status = 0;
    std::string body;
    bool too_big = false;
    std::string error;     // a transport error or a cancellation ("" when the server answered)
    std::string location;  // the Location header, made absolute against the request's URI
};

int default_port(const char *scheme)
{
    return scheme && g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
}

// Same scheme, host and port.
bool same_origin(GUri *a, GUri *b)
{
    const char *sa = g_uri_get_scheme(a), *sb = g_uri_get_scheme(b);
    const char *ha = g_uri_get_host(a), *hb = g_uri_get_host(b);
    int pa = g_uri_get_port(a) > 0 ? g_uri_get_port(a) : default_port(sa);
    int pb = g_uri_get_port(b) > 0 ? g_uri_get_port(b) : default_port(sb);
    return sa && sb && ha && hb && g_ascii_strcasecmp(sa, sb) == 0 && g_ascii_strcasecmp(ha, hb) == 0 && pa == pb;
}

// Per server URL: when the next attempt may go out and the wait after the next failure. A
// publisher that the program drops and makes again must not hammer a server that refuses it.
std::mutex backoff_lock;
// In each pair, first is the now_ms() time before which no attempt goes out, and second is the
// wait that the next failure will use.
std::map<std::string, std::pair<int64_t, int>> backoff;   // protected by backoff_lock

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
    bool finished = false;              // protected by lock: the thread's work is over
    std::shared_ptr<peer> conn;         // protected by lock: the session's peer, from its offer on
    GCancellable *exchange = nullptr;   // protected by lock: the HTTP exchange under way
    bool exchange_is_delete = false;    // protected by lock
    int64_t exchange_deadline = 0;      // protected by lock
    int tick = 0;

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

    int64_t exchange_bound_ms() const { return cfg.timeout_ms > 0 ? cfg.timeout_ms : 10000; }

    // Event thread: an exchange past its deadline is cancelled.
    void watch()
    {
        std::lock_guard<std::mutex> g(lock);
        if (exchange && exchange_deadline && now_ms() >= exchange_deadline)
            g_cancellable_cancel(exchange);
    }

    // One exchange, its body read up to limit bytes (more is refused at once, the rest unread).
    // The whole of it is bounded by the record's timeout and ended by a stop: a POST at once, a
    // DELETE (made while stopping too) after delete_grace_ms.
    http_reply send(SoupSession *s, SoupMessage *m, gsize limit, bool is_delete)
    {
        http_reply r;
        GCancellable *c = g_cancellable_new();
        {
            std::lock_guard<std::mutex> g(lock);
            if (stop && !is_delete) {
                g_object_unref(c);
                r.error = "stopped";
                return r;
            }
            exchange = c;
            exchange_is_delete = is_delete;
            exchange_deadline = now_ms() + (stop ? delete_grace_ms : exchange_bound_ms());
        }
        GError *err = nullptr;
        GInputStream *in = soup_session_send(s, m, c, &err);
        if (in) {
            char buf[16384];
            for (;;) {
                gssize n = g_input_stream_read(in, buf, sizeof buf, c, &err);
                if (n <= 0)
                    break;
                if (r.body.size() + (gsize)n > limit) {
                    r.too_big = true;
                    g_cancellable_cancel(c);   // the rest is neither read nor waited for
                    break;
                }
                r.body.append(buf, (size_t)n);
            }
            g_input_stream_close(in, c, nullptr);
            g_object_unref(in);
        }
        r.status = soup_message_get_status(m);
        if (err) {
            r.error = err->message ? err->message : "exchange failed";
            g_error_free(err);
        }
        if (const char *loc = soup_message_headers_get_one(soup_message_get_response_headers(m), "Location")) {
            GUri *abs = g_uri_parse_relative(soup_message_get_uri(m), loc, (GUriFlags)SOUP_HTTP_URI_FLAGS, nullptr);
            if (abs) {
                gchar *t = g_uri_to_string(abs);
                r.location = t;
                g_free(t);
                g_uri_unref(abs);
            }
        }
        {
            std::lock_guard<std::mutex> g(lock);
            exchange = nullptr;
            exchange_deadline = 0;
        }
        g_object_unref(c);
        return r;
    }

    // The token travels with the DELETE only to the origin the POST was made to.
    bool token_goes_to(const std::string &resource)
    {
        GUri *post = g_uri_parse(url.c_str(), (GUriFlags)SOUP_HTTP_URI_FLAGS, nullptr);
        GUri *res = g_uri_parse(resource.c_str(), (GUriFlags)SOUP_HTTP_URI_FLAGS, nullptr);
        bool same = post && res && same_origin(post, res);
        if (post)
            g_uri_unref(post);
        if (res)
            g_uri_unref(res);
        return same;
    }

    void delete_resource(SoupSession *s, const std::string &resource)
    {
        if (resource.empty())
            return;
        SoupMessage *m = soup_message_new("DELETE", resource.c_str());
        if (!m)
            return;
        if (token_goes_to(resource))
            add_auth(m);
        http_reply r = send(s, m, 64 * 1024, true);
        log(4, "whip %d: resource deleted (%u%s%s)", handle, r.status, r.error.empty() ? "" : ", ",
            r.error.c_str());
        g_object_unref(m);
    }

    // One session: offer, POST, answer, connected until it drops. The resource URL (or "").
    void session_once(SoupSession *s)
    {
        auto p = std::make_shared<peer>(plan);
        std::weak_ptr<whip_object> weak = std::static_pointer_cast<whip_object>(self.lock());
        p->on_state = [weak](peer::state_t) {
            if (auto o = weak.lock()) {
                std::lock_guard<std::mutex> g(o->lock);
                o->cv.notify_all();
            }
        };
        p->on_keyframe = [weak] {
            if (auto o = weak.lock())
                o->emit(WHIP_EVENT_KEYFRAME, 0, "");
        };
        {
            // From here a stop closes the peer, which ends its negotiation too.
            std::lock_guard<std::mutex> g(lock);
            if (stop)
                return;
            conn = p;
        }
        emit(WHIP_EVENT_CONNECTING, 0, "");
        std::string offer, why;
        int r = p->offer(offer, why);
        if (r != WEBRTC_OK) {
            end_session(p);
            if (!stopping()) {
                emit(WHIP_EVENT_ERROR, r, why);
                failed();
            }
            return;
        }
        SoupMessage *m = soup_message_new("POST", url.c_str());
        if (!m) {
            end_session(p);
            emit(WHIP_EVENT_ERROR, WEBRTC_ERR_ARG, "WHIP URL does not parse");
            failed();
            return;
        }
        GBytes *sdp = g_bytes_new(offer.data(), offer.size());
        soup_message_set_request_body_from_bytes(m, "application/sdp", sdp);
        g_bytes_unref(sdp);
        add_auth(m);
        http_reply post = send(s, m, max_answer_bytes, false);
        g_object_unref(m);
        const std::string &resource = post.location;
        guint status = post.status;
        if (!post.error.empty() || post.too_big || (status != 201 && status != 200)) {
            bool net = !post.error.empty() && !post.too_big;
            std::string text = post.too_big ? "answer too large"
                               : net        ? post.error
                               : status == 401 || status == 403 ? "not authorised"
                                                                : "refused";
            end_session(p);
            if (!stopping()) {
                log(3, "whip %d: server answered %u: %s", handle, status, text.c_str());
                emit(WHIP_EVENT_ERROR, net ? WEBRTC_ERR_NET : post.too_big ? WEBRTC_ERR_SDP : (int)status, text);
                failed();
            }
            delete_resource(s, resource);
            return;
        }
        const std::string &answer = post.body;
        r = p->accept_answer(answer, why);
        if (r != WEBRTC_OK) {
            end_session(p);
            if (!stopping()) {
                emit(WHIP_EVENT_ERROR, r, why);
                failed();
            }
            delete_resource(s, resource);
            return;
        }
        emit(WHIP_EVENT_ANSWERED, 0, "");
        int64_t until = now_ms() + connect_timeout_ms;
        {
            std::unique_lock<std::mutex> g(lock);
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
                cv.wait_for(g, std::chrono::milliseconds(500));
                peer::state_t st = p->state();
                if ((st == peer::st_connected && !p->silent(now_ms())) ||
                    (st == peer::st_disconnected && now_ms() - p->state_ms() < 5000))
                    continue;
                break;
            }
        }
        end_session(p);
        if (up)
            emit(WHIP_EVENT_DISCONNECTED, 0, "");
        else if (!stopping()) {
            emit(WHIP_EVENT_ERROR, WEBRTC_ERR_TIMEOUT, "no connection");
            failed();
        }
        delete_resource(s, resource);
    }

    void end_session(const std::shared_ptr<peer> &p)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            conn.reset();
        }
        p->close();
    }

    void run()
    {
        GMainContext *ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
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
        std::lock_guard<std::mutex> g(lock);
        finished = true;
        cv.notify_all();
    }

    // Weak, so the object doesn't own itself; session_once uses it to give peer callbacks a
    // pointer that doesn't prolong its life.
    std::weak_ptr<object> self;
};

std::shared_ptr<whip_object> find_whip(int handle)
{
    return std::static_pointer_cast<whip_object>(find_object(handle, object::whip));
}

// The thread ends within delete_grace_ms (and what a cancelled call takes to return): a POST
// or a negotiation under way ends at once, a DELETE gets its grace.
void stop_thread(whip_object &o)
{
    std::shared_ptr<peer> p;
    {
        std::lock_guard<std::mutex> g(o.lock);
        o.stop = true;
        o.cv.notify_all();
        p = o.conn;
        if (o.exchange && !o.exchange_is_delete)
            g_cancellable_cancel(o.exchange);
        else if (o.exchange && o.exchange_deadline > now_ms() + delete_grace_ms)
            o.exchange_deadline = now_ms() + delete_grace_ms;
    }
    if (p)
        p->close();
    if (!o.th.joinable())
        return;
    {
        std::unique_lock<std::mutex> g(o.lock);
        while (!o.finished) {
            if (o.exchange && o.exchange_deadline && now_ms() >= o.exchange_deadline)
                g_cancellable_cancel(o.exchange);
            o.cv.wait_for(g, std::chrono::milliseconds(50));
        }
    }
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
    o->cfg.url = o->cfg.token = nullptr;
    o->plan = plan_of(config->media);
    o->self = o;
    o->handle = add_object(o);
    std::weak_ptr<whip_object> weak = o;
    o->tick = add_tick([weak] {
        if (auto p = weak.lock())
            p->watch();
    });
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
    remove_tick(o->tick);
    stop_thread(*o);
    retire(o->who);
    return WEBRTC_OK;
}

} // extern "C"
