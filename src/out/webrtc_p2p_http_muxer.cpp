// webrtc_p2p_http_muxer.cpp - the HTTP-negotiated WebRTC viewers: a bounded command queue worked
// by one control thread that alone calls the library, a client map, and the key-frame gate.
#include "webrtc_p2p_http_muxer.h"

#include "timeutil.h"
#include "weblog.h"

#include <cstring>

namespace {

// Guards only the pointer below, which open() sets as its last step and close() clears before it
// tears anything down, so a lookup does not find a half-built output.
std::mutex registry_lock;
webrtc_p2p_http_muxer *registry = nullptr;   // protected by registry_lock

} // namespace

webrtc_p2p_http_muxer *webrtc_p2p_http_get(int index)
{
    if (index != 0)
        return nullptr;
    std::lock_guard<std::mutex> g(registry_lock);
    return registry;
}

// The user pointer is the muxer that open() put into the media block; the cast holds only for
// events registered that way.
void webrtc_p2p_http_event(int handle, const void *event, void *user)
{
    (void)handle;
    if (!event || !user)
        return;
    static_cast<webrtc_p2p_http_muxer *>(user)->on_event(static_cast<const webrtc_p2p_event *>(event));
}

webrtc_p2p_http_muxer::~webrtc_p2p_http_muxer()
{
    close();
}

// Builds the output in order: library handle, queue state, flags, control thread, watch, registry.
// A failure undoes what was already made and returns -1, so open() can be tried again.
int webrtc_p2p_http_muxer::open(int ch, int sdk_codec, int width, int height, int frame_rate, int kbps,
                                int audio_codec, int sample_rate, int channels, int audio_kbps, int max)
{
    std::lock_guard<std::mutex> g(open_lock);
    if (open_flag || control.joinable())
        return -1;
    if (sdk_codec != 4 && sdk_codec != 36)
        return -1;
    if (webrtc_runtime_init() != 0)
        return -1;
    const webrtc_api *api = webrtc_lib();
    channel = ch;
    video_codec = sdk_codec;
    // Audio is optional: another codec, or a rate or channel count of zero, does not fail open();
    // push_audio() then returns -1.
    audio = audio_codec == 8 && sample_rate > 0 && channels > 0;
    // Clamped to 1..16: 0 becomes 1, 40 becomes 16, 5 stays 5.
    max_clients = max <= 0 ? 1 : max > 16 ? 16 : max;
    connected = 0;
    gate = false;

    webrtc_p2p_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.media = webrtc_media_block(sdk_codec, width, height, frame_rate, kbps, audio_codec, sample_rate, channels,
                                   audio_kbps, webrtc_p2p_http_event, this);
    cfg.max_clients = max_clients;
    cfg.shared_certificate = 1;
    int h = 0;
    int r = api->p2p_create(&cfg, &h);
    if (r != 0 || h == 0) {
        weblog_write("P2P_HTTP[%d]: create failed: %d (%s)", ch, r, webrtc_error_text(r));
        return -1;
    }
    {
        // Must come before the control thread starts: a stopping flag left true by an open() that
        // failed at the watch would make the new thread leave at once.
        std::lock_guard<std::mutex> q(queue_lock);
        handle = h;
        stopping = false;
        queue.clear();
    }
    accepting = true;
    open_flag = true;
    bool started = false;
    try {
        control = std::thread([this, h] { control_thread(h); });
        started = true;
    } catch (...) {
    }
    if (started && watch.start("p2p_http_watch", [this] { watch_offers(); }) != 0) {
        {
            // The control thread already runs, so it is stopped and joined before the handle is
            // destroyed further down; otherwise it could go on calling the library with a dead
            // handle.
            std::lock_guard<std::mutex> q(queue_lock);
            stopping = true;
            queue_cv.notify_all();
        }
        control.join();
        started = false;
    }
    if (!started) {
        accepting = false;
        open_flag = false;
        handle = 0;
        api->p2p_destroy(h);
        weblog_write("P2P_HTTP[%d]: cannot create control thread", ch);
        return -1;
    }
    {
        std::lock_guard<std::mutex> reg(registry_lock);
        registry = this;
    }
    weblog_write("P2P_HTTP[%d]: opened, max clients: %d", ch, max_clients);
    return 0;
}

// Finishes an offer at most once. The first caller to find done false sets the status, wakes
// offer() and takes the callback; later ones return without effect, so the control thread, the
// watch and close() may race for the same offer. Null is accepted because enqueue() passes it for
// a refused command that is no offer.
void webrtc_p2p_http_muxer::complete(const std::shared_ptr<offer_result> &r, int status)
{
    if (!r)
        return;
    offer_done cb;
    std::string answer, id;
    {
        std::lock_guard<std::mutex> g(r->m);
        if (r->done)
            return;
        r->done = true;
        r->status = status;
        cb = std::move(r->on_done);
        answer = r->answer;
        id = r->client_id;
        r->cv.notify_all();
    }
    // Runs on copies after r->m is released, so a slow callback holds up nobody who looks at this
    // offer.
    if (cb)
        cb(status, answer, id);
}

// Stops new work first, answers queued offers with -1, ends the threads and only then destroys the
// handle. It joins the control thread, so it must not be called on that thread, for example from
// an offer's callback.
void webrtc_p2p_http_muxer::close()
{
    std::lock_guard<std::mutex> g(open_lock);
    if (!handle && !control.joinable())
        return;
    open_flag = false;
    accepting = false;
    {
        std::lock_guard<std::mutex> reg(registry_lock);
        if (registry == this)
            registry = nullptr;
    }
    std::vector<std::shared_ptr<offer_result>> offers;
    {
        std::lock_guard<std::mutex> q(queue_lock);
        stopping = true;
        for (p2p_command &c : queue)
            if (c.type == 0 && c.result)
                offers.push_back(c.result);
        queue.clear();
        queue_cv.notify_all();
    }
    for (auto &r : offers)
        complete(r, -1);
    // An exchange already inside do_offer() runs to its end here and may still complete its offer.
    // The map is cleared and the handle destroyed only afterwards, because that thread uses both.
    if (control.joinable())
        control.join();
    watch.stop();
    {
        std::lock_guard<std::mutex> p(pending_lock);
        offers.swap(pending);
    }
    for (auto &r : offers)
        complete(r, -1);
    int h = handle.exchange(0);
    {
        std::lock_guard<std::mutex> m(map_lock);
        clients.clear();
    }
    connected = 0;
    gate = false;
    if (h)
        if (const webrtc_api *api = webrtc_lib())
            api->p2p_destroy(h);
    {
        std::lock_guard<std::mutex> q(queue_lock);
        stopping = false;
        queue.clear();
    }
    weblog_write("P2P_HTTP[%d]: closed", channel);
}

// Queues the command or refuses it. A refused offer is completed with -1 here, so its callback has
// run before false is returned.
bool webrtc_p2p_http_muxer::enqueue(p2p_command &&cmd)
{
    std::shared_ptr<offer_result> refused;
    {
        std::lock_guard<std::mutex> q(queue_lock);
        if (stopping || !open_flag || !handle) {
            refused = cmd.type == 0 ? cmd.result : nullptr;
        } else {
            // At the bound of 64 a new media frame is refused outright, while an offer or
            // disconnect erases the oldest media entry, 64 to 63, and goes in. If all 64 entries
            // are offers and disconnects, nothing can be erased and the new command is refused
            // too.
            if ((int)queue.size() >= queue_bound) {
                if (cmd.type == 2 || cmd.type == 3)
                    return false;
                // Control before media: the oldest media gives way.
                for (auto it = queue.begin(); it != queue.end() && (int)queue.size() >= queue_bound;) {
                    if (it->type == 2 || it->type == 3)
                        it = queue.erase(it);
                    else
                        ++it;
                }
            }
            if ((int)queue.size() >= queue_bound) {
                refused = cmd.type == 0 ? cmd.result : nullptr;
            } else {
                queue.push_back(std::move(cmd));
                queue_cv.notify_one();
                return true;
            }
        }
    }
    // Called outside queue_lock, since the callback may come straight back into enqueue() and a
    // std::mutex cannot be locked twice by one thread.
    complete(refused, -1);
    return false;
}

// Blocks on the shared result until the control thread completes it, so it must not be called on
// that thread. An SDP of 65536 bytes is still taken, and the output strings are written only on
// status 0.
int webrtc_p2p_http_muxer::offer(const std::string &sdp, std::string &answer, std::string &client_id)
{
    if (!open_flag || sdp.empty() || sdp.size() >= 65537)
        return -1;
    auto r = std::make_shared<offer_result>();
    p2p_command c;
    c.type = 0;
    c.text = sdp;
    c.result = r;
    if (!enqueue(std::move(c)))
        return -1;
    std::unique_lock<std::mutex> g(r->m);
    if (!r->cv.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return r->done; })) {
        // Setting done turns a late complete() into a no-op, and abandoned tells do_offer() to
        // disconnect the client it has just made. The control thread's shared pointer keeps the
        // result alive after this return.
        r->abandoned = true;
        r->done = true;
        r->status = -3;
        return -3;
    }
    if (r->status == 0) {
        answer = r->answer;
        client_id = r->client_id;
    }
    return r->status;
}

int webrtc_p2p_http_muxer::offer_async(const std::string &sdp, offer_done done)
{
    if (!open_flag || sdp.empty() || sdp.size() >= 65537) {
        done(-1, "", "");
        return -1;
    }
    auto r = std::make_shared<offer_result>();
    r->on_done = std::move(done);
    r->deadline_ms = monotonic_ms() + wait_ms;
    {
        // Registered before queueing, so the deadline also covers the time spent in the queue. If
        // enqueue() refuses, the entry is already done and the watch drops it on a later pass.
        std::lock_guard<std::mutex> p(pending_lock);
        pending.push_back(r);
    }
    p2p_command c;
    c.type = 0;
    c.text = sdp;
    c.result = r;
    if (!enqueue(std::move(c)))
        return -1;   // completed with -1 by the refusal
    watch.wake();
    return 0;
}

// Completes the offers nobody waits on once their time is up, and forgets the finished ones.
void webrtc_p2p_http_muxer::watch_offers()
{
    while (watch.running()) {
        std::vector<std::shared_ptr<offer_result>> late;
        int64_t now = monotonic_ms();
        {
            // Lock order here is pending_lock, then the offer's own mutex. An overdue offer is
            // marked abandoned first, so that do_offer() gives its client back.
            std::lock_guard<std::mutex> p(pending_lock);
            for (auto it = pending.begin(); it != pending.end();) {
                bool done;
                {
                    std::lock_guard<std::mutex> g((*it)->m);
                    done = (*it)->done;
                    if (!done && now >= (*it)->deadline_ms)
                        (*it)->abandoned = true;
                }
                if (done) {
                    it = pending.erase(it);
                } else if (now >= (*it)->deadline_ms) {
                    late.push_back(*it);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Done after pending_lock is released, because a callback may call offer_async(), which
        // takes that lock.
        for (auto &r : late)
            complete(r, -3);
        watch.wait_for(100);
    }
}

// 0 means queued, not disconnected: the control thread looks the id up later and ignores one it
// does not know.
int webrtc_p2p_http_muxer::disconnect(const std::string &id)
{
    if (!open_flag || id.empty() || id.size() >= 65)
        return -1;
    p2p_command c;
    c.type = 1;
    c.text = id;
    return enqueue(std::move(c)) ? 0 : -1;
}

// Also returns 0 for frames skipped on purpose: no connected client, kind 2, or a closed gate and
// a kind other than 1.
int webrtc_p2p_http_muxer::push_video(int sdk_codec, const uint8_t *data, int length, int kind, int64_t pts)
{
    if (!accepting || sdk_codec != video_codec || !data || length <= 0)
        return -1;
    if (connected.load() <= 0 || kind == 2)
        return 0;
    if (!gate && kind != 1)
        return 0;
    p2p_command c;
    c.type = 2;
    c.bytes.assign(data, data + length);
    c.pts = pts;
    if (!enqueue(std::move(c)))
        return -1;
    // Opened only once the frame is queued. A key frame refused by a full queue leaves a closed
    // gate closed, and the frames that depend on it stay out.
    gate = true;
    return 0;
}

int webrtc_p2p_http_muxer::push_audio(const uint8_t *data, int length, int64_t pts)
{
    if (!accepting || !audio || !data || length <= 0)
        return -1;
    if (connected.load() <= 0)
        return 0;
    p2p_command c;
    c.type = 3;
    c.bytes.assign(data, data + length);
    c.pts = pts;
    return enqueue(std::move(c)) ? 0 : -1;
}

int webrtc_p2p_http_muxer::mapped_clients()
{
    std::lock_guard<std::mutex> m(map_lock);
    return (int)clients.size();
}

// Random: an id seen by one viewer tells nothing about another's.
std::string webrtc_p2p_http_muxer::make_client_id()
{
    return webrtc_random_id();
}

// Runs at the start of an offer, not on a timer, so a stale entry stays while no offers come. One
// made at 1000 goes in the first pass at or after 21000; counted clients are left alone.
void webrtc_p2p_http_muxer::expire_unconnected(int h)
{
    const webrtc_api *api = webrtc_lib();
    std::vector<int> gone;
    int64_t now = monotonic_ms();
    {
        std::lock_guard<std::mutex> m(map_lock);
        for (auto it = clients.begin(); it != clients.end();) {
            if (!it->second.counted && now - it->second.since_ms >= unconnected_expiry_ms) {
                gone.push_back(it->second.handle);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Disconnected without map_lock, so that a disconnect event raised meanwhile can take that
    // lock in remove_client().
    for (int c : gone)
        api->p2p_disconnect_client(h, c);
}

void webrtc_p2p_http_muxer::do_offer(int h, p2p_command &cmd)
{
    const webrtc_api *api = webrtc_lib();
    expire_unconnected(h);
    int status = -1;
    {
        std::lock_guard<std::mutex> m(map_lock);
        // Uncounted entries hold a place too: with a limit of 4, three connected viewers and one
        // still negotiating make the next offer end with -2.
        if ((int)clients.size() >= max_clients)
            status = -2;
    }
    std::string answer, id;
    int client = 0;
    if (status != -2) {
        id = make_client_id();
        char *text = nullptr;
        // The map is not locked here: events and status queries go on during the exchange.
        int r = api->p2p_handle_offer(h, id.c_str(), cmd.text.c_str(), &text, &client);
        // A zero result is not enough: answer text and client handle must both be there, and
        // whichever was handed out is given back on failure.
        if (r != 0 || !text || client == 0) {
            if (text)
                api->free_string(text);
            if (client)
                api->p2p_disconnect_client(h, client);
            webrtc_log("P2P_HTTP[%d]: offer failed: %d (%s)", channel, r, webrtc_error_text(r));
            status = r == WEBRTC_ERR_FULL ? -2 : -1;
            client = 0;
        } else {
            answer = text;
            api->free_string(text);
            status = 0;
        }
    }
    if (status != 0) {
        complete(cmd.result, status);
        return;
    }
    if (!cmd.result) {
        api->p2p_disconnect_client(h, client);
        return;
    }
    bool abandoned;
    {
        std::lock_guard<std::mutex> g(cmd.result->m);
        abandoned = cmd.result->abandoned || cmd.result->done;
    }
    if (!abandoned) {
        std::lock_guard<std::mutex> m(map_lock);
        client_entry &e = clients[id];
        e.handle = client;
        e.since_ms = monotonic_ms();
        // The connect event may arrive before the entry is in the map, where on_event() finds no
        // id to count. Asking the library here catches that case, and the counted flag keeps the
        // two paths from both adding one.
        if (api->p2p_client_is_ready(h, client)) {
            e.counted = true;
            connected++;
            gate = false;
        }
    }
    {
        std::lock_guard<std::mutex> g(cmd.result->m);
        // Checked again because the caller can time out after the first check; the entry just made
        // is then taken out below.
        if (!cmd.result->done) {
            cmd.result->answer = answer;
            cmd.result->client_id = id;
        } else {
            abandoned = true;
        }
    }
    if (!abandoned) {
        complete(cmd.result, 0);
        return;
    }
    // The caller gave up: nobody will ever connect this client.
    {
        std::lock_guard<std::mutex> m(map_lock);
        auto it = clients.find(id);
        if (it != clients.end()) {
            if (it->second.counted)
                connected--;
            clients.erase(it);
        }
    }
    api->p2p_disconnect_client(h, client);
}

void webrtc_p2p_http_muxer::control_thread(int h)
{
    const webrtc_api *api = webrtc_lib();
    while (handle.load() == h) {
        p2p_command cmd;
        {
            std::unique_lock<std::mutex> q(queue_lock);
            queue_cv.wait(q, [this] { return stopping || !queue.empty(); });
            // Stopping wins over queued work: the remaining commands are discarded, and their
            // offers get -1 once the lock is released.
            if (stopping) {
                std::vector<std::shared_ptr<offer_result>> offers;
                for (p2p_command &c : queue)
                    if (c.type == 0 && c.result)
                        offers.push_back(c.result);
                queue.clear();
                q.unlock();
                for (auto &r : offers)
                    complete(r, -1);
                return;
            }
            cmd = std::move(queue.front());
            queue.pop_front();
        }
        switch (cmd.type) {
        case 0:
            do_offer(h, cmd);
            break;
        case 1: {
            int client = 0;
            {
                std::lock_guard<std::mutex> m(map_lock);
                auto it = clients.find(cmd.text);
                if (it == clients.end())
                    break;
                // The entry leaves the map before the library call, so a disconnect event that
                // follows finds nothing and connected is not lowered twice.
                client = it->second.handle;
                if (it->second.counted)
                    connected--;
                clients.erase(it);
                if (connected.load() <= 0)
                    gate = false;
            }
            api->p2p_disconnect_client(h, client);
            break;
        }
        case 2:
        case 3:
            if (!cmd.bytes.empty()) {
                if (cmd.type == 2)
                    api->p2p_send_video(h, cmd.bytes.data(), (int)cmd.bytes.size(), cmd.pts * 1000);
                else
                    api->p2p_send_audio(h, cmd.bytes.data(), (int)cmd.bytes.size(), cmd.pts * 1000);
            }
            break;
        }
    }
}

// The map is keyed by id but the event carries the library's handle, hence the scan. An unknown
// handle changes nothing.
void webrtc_p2p_http_muxer::remove_client(int client_handle)
{
    std::lock_guard<std::mutex> m(map_lock);
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (it->second.handle != client_handle)
            continue;
        if (it->second.counted)
            connected--;
        clients.erase(it);
        if (connected.load() <= 0)
            gate = false;
        return;
    }
}

void webrtc_p2p_http_muxer::on_event(const webrtc_p2p_event *e)
{
    // Drops events that arrive before open() has set its flags or after close() has begun.
    if (!open_flag)
        return;
    switch (e->type) {
    case 1: {
        bool counted = false;
        if (e->client_id) {
            std::lock_guard<std::mutex> m(map_lock);
            auto it = clients.find(e->client_id);
            // A repeated connect event for the same id is not counted again. The first one closes
            // the gate, so the new viewer's video begins with a kind 1 frame.
            if (it != clients.end() && !it->second.counted) {
                it->second.counted = true;
                connected++;
                gate = false;
                counted = true;
            }
        }
        if (counted)
            webrtc_log("P2P_HTTP[%d]: client connected, clients: %d", channel, connected.load());
        break;
    }
    case 2:
        remove_client(e->client);
        webrtc_log("P2P_HTTP[%d]: client disconnected, clients: %d", channel, connected.load());
        break;
    case 5:
        webrtc_log("P2P_HTTP[%d]: error %d: %s", channel, e->code, e->message ? e->message : "");
        break;
    case 6:
        gate = false;
        break;
    default:
        break;
    }
}
