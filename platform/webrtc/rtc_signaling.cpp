// rtc_signaling.cpp - viewers found through a WebSocket signalling server: the device registers
// its UUID, answers each viewer's offer over the socket, and dials again when the socket drops.
//
// Messages are JSON text frames:
//   device -> server  {"type":"register","uuid":U,"token":T}      (token only when set)
//   server -> device  {"type":"registered"} | {"type":"error","code":N,"message":M}
//   server -> device  {"type":"offer","viewer":V,"sdp":S}
//   device -> server  {"type":"answer","viewer":V,"sdp":S}
//   either way        {"type":"bye","viewer":V}                   (the viewer is gone or refused)
#include "rtc_internal.h"

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <cstring>
#include <map>
#include <thread>

namespace rtc {
namespace {

// Both limits are passed to peer::gone by expire, which runs once a second, so a viewer can
// outlast its limit by about one more tick.
const int64_t viewer_connect_timeout_ms = 15000;
const int64_t viewer_disconnect_grace_ms = 5000;
// 262144 bytes, set as the limit on incoming payloads for each new socket in connected_cb.
const gsize max_message_bytes = 256 * 1024;

// One entry of the viewers map. announced goes from false to true once, so a peer that drops and
// recovers doesn't produce a second VIEWER_CONNECTED event.
struct sig_viewer {
    std::string id;
    std::shared_ptr<peer> conn;
    bool announced = false;
};

// One registered device. The thread running run() owns the socket, the session, the retry timer
// and changes to the set of viewers. Other threads reach in through the send and count calls,
// which read viewers under lock, and through stop_thread. Peer callbacks also take lock, and it is
// not recursive, so peers are closed, and asked for an answer, with lock released.
struct sig_object : object {
    sig_object() : object(object::signaling) {}
    std::string url, uuid, token;
    webrtc_signaling_config cfg{};
    media_plan plan;
    std::shared_ptr<owner> who = std::make_shared<owner>();
    int handle = 0;

    std::mutex lock;
    std::map<int, sig_viewer> viewers;   // protected by lock
    int next_viewer = 1;                 // protected by lock

    std::thread th;
    std::atomic<bool> running{false};
    GMainContext *ctx = nullptr;
    GMainLoop *loop = nullptr;
    SoupSession *session = nullptr;
    SoupWebsocketConnection *ws = nullptr;
    GCancellable *cancel = nullptr;
    GSource *retry = nullptr;
    bool ever_connected = false;

    // Hands an event to post under who instead of calling the program here. Without a callback the
    // event is dropped.
    void emit(int type, int viewer, const std::string &vid, int code, const std::string &message)
    {
        webrtc_event_fn fn = cfg.media.on_event;
        void *user = cfg.media.user;
        int h = handle;
        if (!fn)
            return;
        // The capture copies vid and message, so the c_str() pointers in the event stay valid
        // while the callback runs. They die with the closure, so a receiver that wants the text
        // later must copy it.
        post(who, [=] {
            webrtc_signaling_event e{type, viewer, vid.c_str(), code, message.c_str()};
            fn(h, &e, user);
        });
    }

    // Borrows b, which the caller still has to unref. The root node and the generated text are
    // owned here and freed on both paths.
    void send_json(JsonBuilder *b)
    {
        JsonNode *root = json_builder_get_root(b);
        JsonGenerator *gen = json_generator_new();
        json_generator_set_root(gen, root);
        gchar *text = json_generator_to_data(gen, nullptr);
        // With no open socket the message is dropped, not queued. Callers therefore need no check
        // of their own, for example when a viewer expires between two connections.
        if (ws && soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_send_text(ws, text);
        g_free(text);
        g_object_unref(gen);
        json_node_unref(root);
    }

    // Builds the small messages: an empty viewer leaves out that member, and a null key leaves out
    // the extra key and value.
    void send_simple(const char *type, const std::string &viewer, const char *key, const std::string &value)
    {
        JsonBuilder *b = json_builder_new();
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "type");
        json_builder_add_string_value(b, type);
        if (!viewer.empty()) {
            json_builder_set_member_name(b, "viewer");
            json_builder_add_string_value(b, viewer.c_str());
        }
        if (key) {
            json_builder_set_member_name(b, key);
            json_builder_add_string_value(b, value.c_str());
        }
        json_builder_end_object(b);
        send_json(b);
        g_object_unref(b);
    }

    // Removes one viewer and reports VIEWER_LEFT. A number that is no longer in the map does
    // nothing, so a viewer isn't reported twice. say_bye is false when the server itself sent the
    // bye.
    void drop_viewer(int v, bool say_bye)
    {
        sig_viewer gone;
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = viewers.find(v);
            if (it == viewers.end())
                return;
            // The copy keeps the peer and its id alive past the erase, so that close() can run
            // after lock is released; the peer's on_state callback takes the same lock.
            gone = it->second;
            viewers.erase(it);
        }
        gone.conn->close();
        if (say_bye)
            send_simple("bye", gone.id, nullptr, "");
        emit(SIG_EVENT_VIEWER_LEFT, v, gone.id, 0, "");
    }

    // Closes all viewers when the socket is lost or the thread ends. No bye is sent, since both
    // callers have already let go of ws.
    void drop_all()
    {
        std::map<int, sig_viewer> all;
        {
            // The swap empties the shared map in one step. Senders then find no viewers while the
            // peers are closed outside the lock.
            std::lock_guard<std::mutex> g(lock);
            all.swap(viewers);
        }
        for (auto &v : all) {
            v.second.conn->close();
            emit(SIG_EVENT_VIEWER_LEFT, v.first, v.second.id, 0, "");
        }
    }

    // Admits a viewer: reserves a place in the map, sets the peer's callbacks, then makes the
    // answer and sends it. Empty fields or an id over 128 bytes are ignored without a reply.
    void on_offer(const std::string &vid, const std::string &sdp)
    {
        if (vid.empty() || vid.size() > 128 || sdp.empty())
            return;
        auto conn = std::make_shared<peer>(plan);
        int v;
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto &e : viewers)
                if (e.second.id == vid)
                    return;   // a repeated offer of a known viewer
            // Viewers still connecting count too. With max_viewers 2 and two entries in the map, a
            // third offer gets v = 0, a bye with reason "full", and no event to the program. Zero
            // can mark refusal because next_viewer starts at 1.
            if ((int)viewers.size() >= cfg.max_viewers) {
                v = 0;
            } else {
                v = next_viewer++;
                // The entry goes in before the answer is made, because on_state looks the viewer
                // up by v and ignores numbers it can't find.
                viewers[v] = sig_viewer{vid, conn, false};
            }
        }
        if (!v) {
            send_simple("bye", vid, "reason", "full");
            return;
        }
        // Posted before on_state is set, so VIEWER_CONNECTED can't be posted ahead of
        // VIEWER_JOINED.
        emit(SIG_EVENT_VIEWER_JOINED, v, vid, 0, "");
        // A strong pointer in the callbacks would close a cycle: this object holds viewers, a
        // viewer holds its peer, and the peer holds its callbacks.
        std::weak_ptr<sig_object> weak = std::static_pointer_cast<sig_object>(self.lock());
        conn->on_state = [weak, v](peer::state_t s) {
            auto o = weak.lock();
            if (!o || s != peer::st_connected)
                return;
            std::string id;
            {
                std::lock_guard<std::mutex> g(o->lock);
                auto it = o->viewers.find(v);
                if (it == o->viewers.end() || it->second.announced)
                    return;
                // Tested and set under one hold of lock, so two state callbacks arriving together
                // still give one event.
                it->second.announced = true;
                id = it->second.id;
            }
            o->emit(SIG_EVENT_VIEWER_CONNECTED, v, id, 0, "");
        };
        conn->on_keyframe = [weak] {
            if (auto o = weak.lock())
                o->emit(SIG_EVENT_KEYFRAME, 0, "", 0, "");
        };
        std::string answer, why;
        int r = conn->answer(sdp, answer, why);
        if (r != WEBRTC_OK) {
            log(3, "signaling %d: offer of %s refused: %s", handle, vid.c_str(), why.c_str());
            // VIEWER_JOINED has already gone out, so the refusal goes through drop_viewer, which
            // pairs it with VIEWER_LEFT and tells the viewer bye.
            drop_viewer(v, true);
            return;
        }
        send_simple("answer", vid, "sdp", answer);
    }

    // Dispatches one text frame by its "type" member. Text that isn't JSON is ignored, and so are
    // unknown types.
    void on_message(const char *text, gsize n)
    {
        JsonParser *p = json_parser_new();
        if (!json_parser_load_from_data(p, text, (gssize)n, nullptr)) {
            g_object_unref(p);
            return;
        }
        JsonNode *root = json_parser_get_root(p);
        // The object is borrowed from the parser, so the parser is released only after the last
        // use of o and str.
        JsonObject *o = root && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
        // Yields "" for a missing member, a non-string value or a root that isn't an object, so
        // the branches below need to deal only with empty strings.
        auto str = [o](const char *k) -> std::string {
            if (!o || !json_object_has_member(o, k))
                return "";
            JsonNode *n = json_object_get_member(o, k);
            const char *s = JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING
                                ? json_node_get_string(n)
                                : nullptr;
            return s ? s : "";
        };
        std::string type = str("type");
        if (type == "registered") {
            emit(SIG_EVENT_REGISTERED, 0, "", 0, "");
        } else if (type == "error") {
            int code = o && json_object_has_member(o, "code") ? (int)json_object_get_int_member(o, "code") : 0;
            emit(SIG_EVENT_ERROR, 0, "", code, str("message"));
        } else if (type == "offer") {
            on_offer(str("viewer"), str("sdp"));
        } else if (type == "bye") {
            std::string vid = str("viewer");
            // Viewer numbers start at 1, so 0 means that no entry has this id. The number is taken
            // out of the lock's scope because drop_viewer locks again.
            int found = 0;
            {
                std::lock_guard<std::mutex> g(lock);
                for (auto &e : viewers)
                    if (e.second.id == vid)
                        found = e.first;
            }
            if (found)
                drop_viewer(found, false);
        }
        g_object_unref(p);
    }

    // Signalling thread, every second: viewers that never connect, failed, or stayed down.
    void expire()
    {
        // Numbers are collected first and dropped afterwards: drop_viewer takes lock itself and
        // erases from the map being walked here.
        std::vector<int> gone;
        int64_t now = now_ms();
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto &e : viewers)
                if (e.second.conn->gone(now, viewer_connect_timeout_ms, viewer_disconnect_grace_ms))
                    gone.push_back(e.first);
        }
        for (int v : gone)
            drop_viewer(v, true);
    }

    static gboolean expire_cb(gpointer data)
    {
        static_cast<sig_object *>(data)->expire();
        return G_SOURCE_CONTINUE;
    }

    static void message_cb(SoupWebsocketConnection *, gint type, GBytes *msg, gpointer data)
    {
        if (type != SOUP_WEBSOCKET_DATA_TEXT)
            return;
        gsize n = 0;
        const char *text = static_cast<const char *>(g_bytes_get_data(msg, &n));
        static_cast<sig_object *>(data)->on_message(text, n);
    }

    // Handles the loss of the current socket: lets it go, closes its viewers, reports the loss and
    // sets the timer for the next dial.
    static void closed_cb(SoupWebsocketConnection *c, gpointer data)
    {
        sig_object *o = static_cast<sig_object *>(data);
        // A close from a socket that is no longer the current one must not tear down its
        // successor.
        if (c != o->ws)
            return;
        // Handlers carry a bare pointer to this object, so they are removed before our reference
        // to the socket is given up.
        g_signal_handlers_disconnect_by_data(c, o);
        g_object_unref(o->ws);
        o->ws = nullptr;
        o->drop_all();
        log(3, "signaling %d: WebSocket closed", o->handle);
        o->emit(SIG_EVENT_DISCONNECTED, 0, "", 0, "");
        o->schedule_retry();
    }

    // Runs on the signalling thread when a dial ends, either with a socket, which is then
    // registered, or with an error, which leads to a retry.
    static void connected_cb(GObject *src, GAsyncResult *res, gpointer data)
    {
        GError *err = nullptr;
        SoupWebsocketConnection *c = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &err);
        // Tested before data is turned into an object, so a cancelled connect touches nothing of
        // it.
        if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(err);
            return;   // stopping: the object may be on its way out
        }
        sig_object *o = static_cast<sig_object *>(data);
        if (!c) {
            std::string why = err ? err->message : "connect failed";
            if (err)
                g_error_free(err);
            log(3, "signaling %d: cannot reach the server: %s", o->handle, why.c_str());
            o->emit(SIG_EVENT_ERROR, 0, "", WEBRTC_ERR_NET, why);
            o->schedule_retry();
            return;
        }
        // The finish call hands over a reference, which ws keeps until closed_cb or the end of
        // run. It must be set before send_register, since send_json writes to ws.
        o->ws = c;
        soup_websocket_connection_set_max_incoming_payload_size(c, max_message_bytes);
        // The interval is in seconds. The pings keep traffic on a connection that may otherwise
        // carry nothing between offers.
        soup_websocket_connection_set_keepalive_interval(c, 10);
        g_signal_connect(c, "message", G_CALLBACK(message_cb), o);
        g_signal_connect(c, "closed", G_CALLBACK(closed_cb), o);
        o->ever_connected = true;
        o->emit(SIG_EVENT_CONNECTED, 0, "", 0, "");
        o->send_register();
    }

    void send_register()
    {
        JsonBuilder *b = json_builder_new();
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "type");
        json_builder_add_string_value(b, "register");
        json_builder_set_member_name(b, "uuid");
        json_builder_add_string_value(b, uuid.c_str());
        if (!token.empty()) {
            json_builder_set_member_name(b, "token");
            json_builder_add_string_value(b, token.c_str());
        }
        json_builder_end_object(b);
        send_json(b);
        g_object_unref(b);
    }

    // Starts one connection attempt; the result arrives in connected_cb.
    void dial()
    {
        SoupMessage *msg = soup_message_new("GET", url.c_str());
        // Null means the URL could not be parsed. That is reported as an error and tried again at
        // the usual interval, so the event repeats until the object is stopped.
        if (!msg) {
            emit(SIG_EVENT_ERROR, 0, "", WEBRTC_ERR_ARG, "signalling URL does not parse");
            schedule_retry();
            return;
        }
        soup_session_websocket_connect_async(session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, cancel,
                                             connected_cb, this);
        // The session holds its own reference for as long as the request runs.
        g_object_unref(msg);
    }

    static gboolean retry_cb(gpointer data)
    {
        sig_object *o = static_cast<sig_object *>(data);
        // retry is cleared before dial, because dial may call schedule_retry at once, and that
        // does nothing while retry is set.
        g_source_unref(o->retry);
        o->retry = nullptr;
        o->dial();
        return G_SOURCE_REMOVE;
    }

    // Keeps at most one timer pending, and sets none once stop_thread has cleared running.
    void schedule_retry()
    {
        if (!running || retry)
            return;
        // The wait is the same after each failure: reconnect_ms if positive, otherwise 3000 ms.
        retry = g_timeout_source_new((guint)(cfg.reconnect_ms > 0 ? cfg.reconnect_ms : 3000));
        g_source_set_callback(retry, retry_cb, this, nullptr);
        g_source_attach(retry, ctx);
    }

    // Body of the signalling thread: sets up the session and the one-second tick, dials, serves
    // the loop until stop_thread quits it, then takes everything down in order.
    void run()
    {
        // libsoup delivers asynchronous results to the thread's default context, so this must come
        // before the session is made and used.
        g_main_context_push_thread_default(ctx);
        session = soup_session_new_with_options("timeout", 10, "idle-timeout", 60, NULL);
        GSource *tick = g_timeout_source_new_seconds(1);
        g_source_set_callback(tick, expire_cb, this, nullptr);
        g_source_attach(tick, ctx);
        dial();
        g_main_loop_run(loop);
        // Unref alone would leave the source attached to ctx, still able to call back with this;
        // destroy detaches it first.
        g_source_destroy(tick);
        g_source_unref(tick);
        if (retry) {
            g_source_destroy(retry);
            g_source_unref(retry);
            retry = nullptr;
        }
        if (ws) {
            // Handlers go first, so that our own close doesn't come back through closed_cb and
            // report a disconnect.
            g_signal_handlers_disconnect_by_data(ws, this);
            if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
            g_object_unref(ws);
            ws = nullptr;
        }
        drop_all();
        // Let the cancelled connect finish while our context is still the default.
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        g_object_unref(session);
        session = nullptr;
        g_main_context_pop_thread_default(ctx);
    }

    // Set by signaling_create. Weak, so the object doesn't keep itself alive; on_offer locks it to
    // build the weak pointer for the peer callbacks.
    std::weak_ptr<object> self;
};

std::shared_ptr<sig_object> find_sig(int handle)
{
    return std::static_pointer_cast<sig_object>(find_object(handle, object::signaling));
}

// Sends one frame to the viewers connected at this moment. Having none is not an error: the call
// still returns WEBRTC_OK.
int sig_send(int handle, const uint8_t *data, int length, int64_t pts_us, bool video)
{
    if (!data || length <= 0)
        return WEBRTC_ERR_ARG;
    auto o = find_sig(handle);
    if (!o)
        return WEBRTC_ERR_HANDLE;
    if (!video && !o->plan.audio)
        return WEBRTC_ERR_STATE;
    // The list shares ownership of the peers, so sending runs without lock and a viewer dropped
    // meanwhile keeps its peer until the send is over.
    std::vector<std::shared_ptr<peer>> to;
    {
        std::lock_guard<std::mutex> g(o->lock);
        for (auto &v : o->viewers)
            if (v.second.conn->state() == peer::st_connected)
                to.push_back(v.second.conn);
    }
    send_to_peers(to, o->plan, data, length, pts_us, video);
    return WEBRTC_OK;
}

// Ends the signalling thread and waits for it. Does nothing if the thread never started or has
// already been joined, so destroy can follow stop.
void stop_thread(sig_object &o)
{
    if (!o.th.joinable())
        return;
    // Cleared before the loop is told to quit, so a callback that still runs can't set a new retry
    // timer.
    o.running = false;
    g_cancellable_cancel(o.cancel);
    g_main_loop_quit(o.loop);
    g_main_context_wakeup(o.ctx);
    o.th.join();
}

} // namespace
} // namespace rtc

using namespace rtc;

extern "C" {

// Checks and copies the configuration and registers the object; nothing is dialled until
// signaling_start. On failure past the pointer check, *handle is left at 0.
int signaling_create(const webrtc_signaling_config *config, int *handle)
{
    if (!config || !handle)
        return WEBRTC_ERR_ARG;
    *handle = 0;
    if (!initialised())
        return WEBRTC_ERR_STATE;
    if (!config->url || !*config->url || !config->uuid || !*config->uuid)
        return WEBRTC_ERR_ARG;
    auto o = std::make_shared<sig_object>();
    o->cfg = *config;
    o->url = config->url;
    o->uuid = config->uuid;
    o->token = config->token ? config->token : "";
    // The strings now live in the object. Clearing the copied pointers keeps later code from
    // reading the caller's memory.
    o->cfg.url = o->cfg.uuid = o->cfg.token = nullptr;
    // Limits are clamped, not refused: 0 becomes 1 and 50 becomes 16.
    if (o->cfg.max_viewers < 1)
        o->cfg.max_viewers = 1;
    if (o->cfg.max_viewers > 16)
        o->cfg.max_viewers = 16;
    o->plan = plan_of(config->media);
    o->self = o;
    o->handle = add_object(o);
    *handle = o->handle;
    return WEBRTC_OK;
}

int signaling_start(int handle)
{
    auto o = find_sig(handle);
    if (!o)
        return WEBRTC_ERR_HANDLE;
    // ctx stays set until destroy, so an object starts once; after a stop, a second start returns
    // WEBRTC_ERR_STATE.
    if (o->th.joinable() || o->ctx)
        return WEBRTC_ERR_STATE;
    o->ctx = g_main_context_new();
    o->loop = g_main_loop_new(o->ctx, FALSE);
    o->cancel = g_cancellable_new();
    o->running = true;
    try {
        // The thread holds its own shared pointer, so the object outlives run(). The catch keeps a
        // failed thread start from throwing through the C interface.
        o->th = std::thread([o] { o->run(); });
    } catch (...) {
        o->running = false;
        return WEBRTC_ERR_STATE;
    }
    return WEBRTC_OK;
}

int signaling_stop(int handle)
{
    auto o = find_sig(handle);
    if (!o)
        return WEBRTC_ERR_HANDLE;
    stop_thread(*o);
    return WEBRTC_OK;
}

int signaling_send_video(int handle, const uint8_t *data, int length, int64_t pts_us)
{
    return sig_send(handle, data, length, pts_us, true);
}

int signaling_send_audio(int handle, const uint8_t *data, int length, int64_t pts_us)
{
    return sig_send(handle, data, length, pts_us, false);
}

// Counts viewers that are connected or still on their way. Disconnected and failed ones are left
// out, though they stay in the map, and count against max_viewers, until expire drops them. An
// unknown handle gives 0.
int signaling_get_viewer_count(int handle)
{
    auto o = find_sig(handle);
    if (!o)
        return 0;
    std::lock_guard<std::mutex> g(o->lock);
    int n = 0;
    for (auto &v : o->viewers) {
        peer::state_t s = v.second.conn->state();
        if (s == peer::st_connected || s == peer::st_connecting || s == peer::st_new)
            n++;
    }
    return n;
}

int signaling_destroy(int handle)
{
    // Taking the object out of the table comes first, so later calls with this handle no longer
    // find it while the thread is being stopped.
    auto o = std::static_pointer_cast<sig_object>(take_object(handle, object::signaling));
    if (!o)
        return WEBRTC_ERR_HANDLE;
    stop_thread(*o);
    // Retired after the join, when the signalling thread can post no more events under who.
    retire(o->who);
    // The loop and context are released only after the join, because run() uses both up to its
    // last line.
    if (o->loop)
        g_main_loop_unref(o->loop);
    if (o->ctx)
        g_main_context_unref(o->ctx);
    if (o->cancel)
        g_object_unref(o->cancel);
    o->loop = nullptr;
    o->ctx = nullptr;
    o->cancel = nullptr;
    return WEBRTC_OK;
}

} // extern "C"
