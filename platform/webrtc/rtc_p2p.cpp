// rtc_p2p.cpp - viewers negotiated by the caller (HTTP offer in, answer out): one peer per
// client, media fanned out to the connected ones, clients that never connect or fail expired.
#include "rtc_internal.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace rtc {
namespace {

// A client that has not connected this long after its answer is dropped (and reported).
const int64_t connect_timeout_ms = 15000;
// A connected client whose path stays broken this long is dropped.
const int64_t disconnect_grace_ms = 5000;

// Entries are copied out of the map by value, and the shared pointer keeps the peer alive after
// its entry is erased. That lets the slow work on a peer happen without the object's lock.
struct p2p_client {
    std::string id;
    std::shared_ptr<peer> conn;
    bool announced = false;   // the connected event went out
};

// Peers are closed with the lock released. close() stops the pipeline, and a state change on one
// of its threads may be waiting in on_state() for this same lock.
struct p2p_object : object {
    p2p_object() : object(object::p2p) {}
    webrtc_p2p_config cfg{};
    media_plan plan;
    std::shared_ptr<owner> who = std::make_shared<owner>();
    std::mutex lock;
    std::map<int, p2p_client> clients;   // protected by lock
    int next_client = 1;                 // protected by lock
    int tick = 0;
    int handle = 0;

    void emit(int type, int client, const std::string &id, int code, const std::string &message)
    {
        webrtc_event_fn fn = cfg.media.on_event;
        void *user = cfg.media.user;
        int h = handle;
        if (!fn)
            return;
        // The closure captures the strings by value because the post runs later, when the caller's
        // copies are gone. The pointers in the event are good only while the callback runs.
        post(who, [=] {
            webrtc_p2p_event e{type, client, id.c_str(), code, message.c_str()};
            fn(h, &e, user);
        });
    }

    // Runs on the thread that changed the state: one of GStreamer's, or the caller's while it is
    // inside answer(). A client already taken out of the map is ignored, so removing it first
    // silences its later state changes.
    void on_state(int client, peer::state_t s)
    {
        std::string id;
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = clients.find(client);
            if (it == clients.end())
                return;
            id = it->second.id;
            if (s == peer::st_connected) {
                // A client that drops and recovers reaches the connected state again, but the
                // caller hears of the connection once per client.
                if (it->second.announced)
                    return;
                it->second.announced = true;
            }
        }
        if (s == peer::st_connected) {
            log(4, "p2p %d: client %s connected", handle, id.c_str());
            emit(P2P_EVENT_CONNECTED, client, id, 0, "");
        } else if (s == peer::st_failed) {
            log(3, "p2p %d: client %s failed", handle, id.c_str());
            emit(P2P_EVENT_FAILED, client, id, WEBRTC_ERR_NET, "ICE or DTLS failed");
        }
    }

    // Event thread: drops clients that never connected, failed, or stayed disconnected.
    void expire()
    {
        // Works in two steps: expired clients leave the map under the lock, then are closed and
        // reported without it. A client made at 1000 ms that never connects goes on the first tick
        // at or after 16000 ms.
        std::vector<std::pair<int, p2p_client>> gone;
        int64_t now = now_ms();
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto it = clients.begin(); it != clients.end();) {
                bool drop = it->second.conn->gone(now, connect_timeout_ms, disconnect_grace_ms);
                if (drop) {
                    gone.emplace_back(it->first, it->second);
                    it = clients.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto &g : gone) {
            bool never = !g.second.conn->ever_connected();
            g.second.conn->close();
            log(4, "p2p %d: client %s %s", handle, g.second.id.c_str(), never ? "never connected" : "gone");
            emit(P2P_EVENT_DISCONNECTED, g.first, g.second.id, 0, never ? "never connected" : "gone");
        }
    }
};

std::shared_ptr<p2p_object> find_p2p(int handle)
{
    return std::static_pointer_cast<p2p_object>(find_object(handle, object::p2p));
}

} // namespace
} // namespace rtc

using namespace rtc;

extern "C" {

int p2p_create(const webrtc_p2p_config *config, int *handle)
{
    if (!config || !handle)
        return WEBRTC_ERR_ARG;
    *handle = 0;
    if (!initialised())
        return WEBRTC_ERR_STATE;
    if (config->media.video_codec != 0 && config->media.video_codec != 3)
        return WEBRTC_ERR_ARG;
    auto o = std::make_shared<p2p_object>();
    o->cfg = *config;
    // The limit is held to 1..16 rather than refused: 0 becomes 1 and 40 becomes 16.
    if (o->cfg.max_clients < 1)
        o->cfg.max_clients = 1;
    if (o->cfg.max_clients > 16)
        o->cfg.max_clients = 16;
    o->plan = plan_of(config->media);
    o->handle = add_object(o);
    // The tick holds a weak pointer, so it does not keep the object alive by itself.
    std::weak_ptr<p2p_object> weak = o;
    o->tick = add_tick([weak] {
        if (auto p = weak.lock())
            p->expire();
    });
    *handle = o->handle;
    return WEBRTC_OK;
}

int p2p_handle_offer(int handle, const char *client_id, const char *offer, char **answer, int *client)
{
    // Outputs are cleared before the arguments are checked, so a refused call leaves a null answer
    // and client 0.
    if (answer)
        *answer = nullptr;
    if (client)
        *client = 0;
    if (!client_id || !*client_id || !offer || !*offer || !answer || !client)
        return WEBRTC_ERR_ARG;
    auto o = find_p2p(handle);
    if (!o)
        return WEBRTC_ERR_HANDLE;
    auto conn = std::make_shared<peer>(o->plan);
    int id;
    {
        // The client holds its place while it negotiates, so two offers cannot both take the last.
        std::lock_guard<std::mutex> g(o->lock);
        if ((int)o->clients.size() >= o->cfg.max_clients)
            return WEBRTC_ERR_FULL;
        id = o->next_client++;
        if (o->next_client <= 0)
            o->next_client = 1;
        o->clients[id] = p2p_client{client_id, conn, false};
    }
    // The object owns the client and the client owns the peer, so a strong pointer in these
    // callbacks would be a cycle that is never freed. They are set before answer(), which builds
    // the pipeline that calls them.
    std::weak_ptr<p2p_object> weak = o;
    conn->on_state = [weak, id](peer::state_t s) {
        if (auto p = weak.lock())
            p->on_state(id, s);
    };
    conn->on_keyframe = [weak, id] {
        // The id string is left empty here; the client number alone says who wants the key frame.
        if (auto p = weak.lock())
            p->emit(P2P_EVENT_KEYFRAME, id, "", 0, "");
    };
    std::string sdp, why;
    // This can block for several replies and for candidate gathering, so it runs without the lock
    // and media keeps flowing to the other viewers.
    int r = conn->answer(offer, sdp, why);
    if (r != WEBRTC_OK) {
        {
            std::lock_guard<std::mutex> g(o->lock);
            // The entry goes before the peer is closed, which frees the place and keeps the
            // closing from being reported as an event.
            o->clients.erase(id);
        }
        conn->close();
        log(3, "p2p %d: offer of %s refused: %s", handle, client_id, why.c_str());
        return r;
    }
    *answer = strdup(sdp.c_str());
    *client = id;
    return *answer ? WEBRTC_OK : WEBRTC_ERR_STATE;
}

// An unknown handle or client simply reads as not ready, not as an error.
int p2p_client_is_ready(int handle, int client)
{
    auto o = find_p2p(handle);
    if (!o)
        return 0;
    std::lock_guard<std::mutex> g(o->lock);
    auto it = o->clients.find(client);
    return it != o->clients.end() && it->second.conn->state() == peer::st_connected;
}

// Having no connected client is not an error: the frame goes nowhere and the result is still
// WEBRTC_OK. Audio on an object planned without it is refused.
static int p2p_send(int handle, const uint8_t *data, int length, int64_t pts_us, bool video)
{
    if (!data || length <= 0)
        return WEBRTC_ERR_ARG;
    auto o = find_p2p(handle);
    if (!o)
        return WEBRTC_ERR_HANDLE;
    if (!video && !o->plan.audio)
        return WEBRTC_ERR_STATE;
    // The connected peers are copied out so that the lock is not held while sending. A client
    // removed meanwhile keeps its peer allocated until this vector is gone.
    std::vector<std::shared_ptr<peer>> to;
    {
        std::lock_guard<std::mutex> g(o->lock);
        for (auto &c : o->clients)
            if (c.second.conn->state() == peer::st_connected)
                to.push_back(c.second.conn);
    }
    send_to_peers(to, o->plan, data, length, pts_us, video);
    return WEBRTC_OK;
}

int p2p_send_video(int handle, const uint8_t *data, int length, int64_t pts_us)
{
    return p2p_send(handle, data, length, pts_us, true);
}

int p2p_send_audio(int handle, const uint8_t *data, int length, int64_t pts_us)
{
    return p2p_send(handle, data, length, pts_us, false);
}

// The caller asked for this removal, so no disconnected event is sent for it.
int p2p_disconnect_client(int handle, int client)
{
    auto o = find_p2p(handle);
    if (!o)
        return WEBRTC_ERR_HANDLE;
    std::shared_ptr<peer> conn;
    {
        std::lock_guard<std::mutex> g(o->lock);
        auto it = o->clients.find(client);
        if (it == o->clients.end())
            return WEBRTC_ERR_ARG;
        conn = it->second.conn;
        o->clients.erase(it);
    }
    conn->close();
    return WEBRTC_OK;
}

int p2p_destroy(int handle)
{
    auto o = std::static_pointer_cast<p2p_object>(take_object(handle, object::p2p));
    if (!o)
        return WEBRTC_ERR_HANDLE;
    // The tick goes first, so expire() cannot run while the clients are torn down. The peers are
    // closed next, and retiring the owner last stops any event still queued for this object.
    remove_tick(o->tick);
    std::map<int, p2p_client> all;
    {
        std::lock_guard<std::mutex> g(o->lock);
        all.swap(o->clients);
    }
    for (auto &c : all)
        c.second.conn->close();
    retire(o->who);
    return WEBRTC_OK;
}

} // extern "C"
