// srt_muxer.cpp - SRT listener and caller over libsrt, live mode, with the listener's accept thread.
#include "srt_muxer.h"

#include "config.h"
#include "thread_registry.h"
#include "timeutil.h"
#include "weblog.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Held across srt_startup and srt_cleanup too, so a second caller of srt_muxer_init(true) returns
// only once the first has finished starting the library.
std::mutex init_lock;
int init_count = 0;    // protected by init_lock

// How long the accept thread waits for a connection before it looks at its run flag again.
constexpr int accept_wait_ms = 100;
constexpr int connect_poll_ms = 50;   // a connect in progress looks at its interrupt this often
// SRTO_PBKEYLEN counts bytes: 16 bytes are a 128-bit key.
constexpr int pbkeylen_aes128 = 16;
// Shared by all muxers and read twice in one open: once for the library's own limit in set_options
// and once for the deadline in wait_connected.
std::atomic<int> connect_timeout{srt_muxer::default_connect_timeout_ms};

// libsrt keeps the last error per thread, so read it before the next SRT call: the error paths
// below print first and call srt_close afterwards.
const char *srt_error_text()
{
    return srt_getlasterror_str();
}

// Frees the address list on every way out of open_listener and open_caller. Pass it by reference,
// since a copy would free the same list again.
struct addrinfo_ptr {
    addrinfo *list = nullptr;
    ~addrinfo_ptr()
    {
        if (list)
            freeaddrinfo(list);
    }
};

// Looks up an IPv4 address for a UDP socket, SRT's transport. A null host together with AI_PASSIVE
// gives the wildcard address, which is what the listener binds; with a host the flag has no
// effect. Returns getaddrinfo's code, 0 on success, and out then owns the list.
int resolve(const char *host, const char *port, addrinfo_ptr &out)
{
    addrinfo hints;
    // getaddrinfo requires the hint fields that are not set below to be zero or null.
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    return getaddrinfo(host, port, &hints, &out.list);
}

} // namespace

void srt_muxer_init(bool start)
{
    std::lock_guard<std::mutex> g(init_lock);
    if (start) {
        if (init_count++ == 0) {
            srt_startup();
            srt_setloglevel(3);
        }
        return;
    }
    // A false without a matching true is ignored, so the count cannot go negative. With two users,
    // 2 to 1 leaves the library running and 1 to 0 cleans it up.
    if (init_count > 0 && --init_count == 0)
        srt_cleanup();
}

bool srt_key_valid(const std::string &key)
{
    // Both ends count as valid, and the size is in bytes: a key with multi-byte characters reaches
    // 79 earlier than its visible length suggests.
    return key.size() >= 10 && key.size() <= 79;
}

bool srt_key_refused(int channel, bool key_enable, const std::string &key)
{
    // With encryption off the key is not looked at, so an empty or short one does not stop the
    // output from opening.
    if (!key_enable || srt_key_valid(key))
        return false;
    weblog_write("SRT[%d]: pass phrase refused (%d characters, needs 10 to 79), not opened", channel,
                 (int)key.size());
    return true;
}

bool srt_parse_caller_url(const char *url, srt_caller_target &out)
{
    // Reset first, so that nothing from an earlier call survives, such as a stream id this URL
    // does not have.
    out = srt_caller_target();
    if (!url || !*url)
        return false;
    static const char scheme[] = "srt://";
    // sizeof counts the terminating zero, hence the minus one here and in the two offsets below.
    if (strncmp(url, scheme, sizeof scheme - 1) != 0)
        return false;
    std::string rest = url + sizeof scheme - 1;
    size_t at = rest.find('@');
    if (at != std::string::npos)
        rest.erase(0, at + 1);
    std::string address = rest;
    static const char key[] = "streamid=";
    size_t sid = rest.find(key);
    if (sid != std::string::npos) {
        out.stream_id = rest.substr(sid + sizeof key - 1);
        address = rest.substr(0, sid);
    }
    // Without a slash find returns npos, and substr then keeps the whole string; the same holds
    // for the question mark on the next line.
    address = address.substr(0, address.find('/'));
    address = address.substr(0, address.find('?'));
    size_t colon = address.find(':');
    if (colon == std::string::npos)
        return false;
    out.host = address.substr(0, colon);
    out.port = address.substr(colon + 1);
    return !out.host.empty() && !out.port.empty();
}

// Gathers the options, checks the key before any socket exists, then hands over to one of the two
// openers. A mode other than mode_listener is taken as a caller.
int srt_muxer::open(int mode, int ch, const char *url, int port)
{
    puts("srt_muxer::open");
    close();    // an open one would be left behind with its thread
    channel = ch;
    const output_targets t = config_snapshot(input_cfg[0].outputs[0].targets);
    options o;
    o.latency_ms = adv_cfg.srt_latency;
    o.ip_ttl = (int)adv_cfg.udp_ttl;
    o.encrypt = t.srt_key_enable != 0;
    o.key = t.srt_key;
    // With udp_ttl 64 and a latency of 120 each message lives 120 ms; with 200 and 120 it lives
    // 200 ms.
    msg_ttl_ms = std::max((int)adv_cfg.udp_ttl, o.latency_ms);
    if (srt_key_refused(ch, o.encrypt, o.key))
        return -1;
    return mode == mode_listener ? open_listener(port, o) : open_caller(url, o);
}

// Every option result counts: a refused one (a pass phrase above all) must not leave a socket
// that works differently from what the settings say.
int srt_muxer::set_options(SRTSOCKET s, bool for_listener, const options &o, const std::string &stream_id)
{
    // Holds only pointers to the values, so the constants and strings they point to must live
    // until the loop below has applied them.
    struct option_value {
        SRT_SOCKOPT opt;
        const char *name;
        const void *value;
        int len;
        bool flag;
    };
    // The option call needs an address, which an enumerator does not have.
    const int live = SRTT_LIVE;
    const bool no = false;
    const int latency = o.latency_ms;
    const int ttl = o.ip_ttl;
    const int keylen = pbkeylen_aes128;
    const int sender = 1;
    const int connect_ms = connect_timeout.load();
    // The order matters: setting the transmission type resets other options to that type's
    // defaults, so it must come before the latency and the rest.
    std::vector<option_value> list = {
        {SRTO_TRANSTYPE, "SRTO_TRANSTYPE", &live, sizeof live, false},
        // Neither accept, connect nor send may block a thread that must stop on request.
        {SRTO_RCVSYN, "SRTO_RCVSYN", &no, sizeof no, false},
        {SRTO_SNDSYN, "SRTO_SNDSYN", &no, sizeof no, false},
    };
    // Accepted sockets inherit what is set on the listener, so the clients get no option calls of
    // their own. The caller branch sets no latency and keeps live mode's default.
    if (for_listener) {
        list.push_back({SRTO_RCVLATENCY, "SRTO_RCVLATENCY", &latency, sizeof latency, false});
        list.push_back({SRTO_PEERLATENCY, "SRTO_PEERLATENCY", &latency, sizeof latency, false});
        list.push_back({SRTO_IPTTL, "SRTO_IPTTL", &ttl, sizeof ttl, false});
    } else {
        // the library's own limit, so that the wait below is the one that ends a connect
        list.push_back({SRTO_CONNTIMEO, "SRTO_CONNTIMEO", &connect_ms, sizeof connect_ms, false});
        if (!stream_id.empty())
            list.push_back({SRTO_STREAMID, "SRTO_STREAMID", stream_id.data(), (int)stream_id.size(), false});
    }
    if (o.encrypt) {
        list.push_back({SRTO_PASSPHRASE, "SRTO_PASSPHRASE", o.key.data(), (int)o.key.size(), false});
        list.push_back({SRTO_PBKEYLEN, "SRTO_PBKEYLEN", &keylen, sizeof keylen, false});
    }
    if (for_listener)
        list.push_back({SRTO_SENDER, "SRTO_SENDER", &sender, sizeof sender, true});
    for (const option_value &v : list) {
        int r = v.flag ? srt_setsockflag(s, v.opt, v.value, v.len) : srt_setsockopt(s, 0, v.opt, v.value, v.len);
        // Stops at the first refusal with the earlier options already applied; both callers then
        // close the socket instead of using it.
        if (r != 0) {
            weblog_write("SRT[%d]: option %s refused: %s", channel, v.name, srt_error_text());
            return -1;
        }
    }
    return 0;
}

// Builds the socket in steps and undoes them on each failure. The members are set only after the
// last library call has succeeded, so an early return leaves the object closed.
int srt_muxer::open_listener(int port, const options &o)
{
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", port);
    addrinfo_ptr ai;
    // Port 0 passes and lets the system choose one. The range is checked before the lookup, so
    // 70000 is refused here.
    if (port < 0 || port > 65535 || resolve(nullptr, port_text, ai) != 0 || !ai.list) {
        printf("illegal port number or port is busy.\n");
        return -1;
    }
    SRTSOCKET s = srt_create_socket();
    if (s == SRT_INVALID_SOCK) {
        printf("srt_socket error %s\n", srt_error_text());
        return -1;
    }
    // Done before bind, because libsrt accepts several of these options only on a socket that is
    // not yet bound or connected.
    if (set_options(s, true, o, std::string()) != 0) {
        srt_close(s);
        return -1;
    }
    if (srt_bind(s, ai.list->ai_addr, (int)ai.list->ai_addrlen) != 0) {
        printf("srt_bind error %s\n", srt_error_text());
        srt_close(s);
        return -1;
    }
    printf("srt_server is ready at port: %s\n", port_text);
    if (srt_listen(s, 10) != 0) {
        printf("srt_listen error%s\n", srt_error_text());
        srt_close(s);
        return -1;
    }
    int eid = srt_epoll_create();
    // On a listening socket, IN means that a connection is waiting to be accepted.
    const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    if (eid < 0 || srt_epoll_add_usock(eid, s, &events) != 0) {
        printf("srt_epoll error %s\n", srt_error_text());
        if (eid >= 0)
            srt_epoll_release(eid);
        srt_close(s);
        return -1;
    }
    // All four are set before the thread starts, since accept_thread reads them from its first
    // pass. Clearing listener_broken forgets the failure of an earlier listener.
    listener = s;
    accept_eid = eid;
    listener_broken = false;
    listening = true;
    // The members already own the socket and the epoll here, so close() can release both when the
    // thread does not start.
    if (accept_worker.start("srt_accept", [this] { accept_thread(); }) != 0) {
        close();
        return -1;
    }
    return 0;
}

// Runs on accept_worker and feeds clients, which write() reads on its owner's thread. It ends in
// one of two ways: close() cleared the flags, or the listener failed.
void srt_muxer::accept_thread()
{
    thread_register("srt_accept");
    while (accept_worker.running() && listening) {
        SRTSOCKET ready[1];
        // Capacity on the way in and count on the way out, so it is set again for each wait.
        int n = 1;
        int r = srt_epoll_wait(accept_eid, ready, &n, nullptr, nullptr, accept_wait_ms, nullptr, nullptr,
                               nullptr, nullptr);
        if (r < 0) {
            // A timeout is the normal idle case and only leads back to the flags; any other error
            // ends the loop.
            if (srt_getlasterror(nullptr) == SRT_ETIMEOUT)
                continue;
            break;
        }
        // One connection per wake-up: the wait is level-triggered and comes back for the next.
        sockaddr_storage peer;
        int peer_len = sizeof peer;
        SRTSOCKET c = srt_accept(listener, (sockaddr *)&peer, &peer_len);
        if (c != SRT_INVALID_SOCK) {
            char host[NI_MAXHOST] = "?";
            char service[NI_MAXSERV] = "?";
            // The numeric flags avoid a name lookup, which could hold up later connections.
            getnameinfo((sockaddr *)&peer, (socklen_t)peer_len, host, sizeof host, service, sizeof service,
                        NI_NUMERICHOST | NI_NUMERICSERV);
            // Counts live sockets rather than the set's size: with 16 entries of which 2 have
            // left, 14 count and the newcomer is taken.
            if (live_clients() >= max_clients) {
                refused_log.weblog("SRT[%d]: client %s:%s refused, %zu clients already", channel, host,
                                   service, max_clients);
                srt_close(c);
            } else {
                printf("srt(%d) client %s:%s connected\n", channel, host, service);
                clients.insert(c);
            }
        }
        // A failed accept alone does not end the thread; only a listener that has left the
        // listening state does.
        if (srt_getsockstate(listener) != SRTS_LISTENING)
            break;
    }
    // Both flags still set means that nobody asked for the stop.
    if (accept_worker.running() && listening) {
        // The listener broke under us; the next write says so and its owner reopens it.
        listener_broken = true;
    }
    thread_unregister(false);
}

// Clients that left are pruned by the next write; until then they take no place.
size_t srt_muxer::live_clients() const
{
    size_t n = 0;
    // libsrt's states are ordered, and those above SRTS_CONNECTED are the broken, closing and
    // closed ones.
    for (SRTSOCKET c : clients.snapshot())
        n += srt_getsockstate(c) <= SRTS_CONNECTED;
    return n;
}

void srt_muxer::set_connect_timeout_ms(int ms)
{
    connect_timeout = ms > 0 ? ms : default_connect_timeout_ms;
}

// The connect is non-blocking, so srt_connect returns early and this waits for its outcome. The
// socket's state decides, not the epoll result: the wait only shortens each sleep.
int srt_muxer::wait_connected(SRTSOCKET s)
{
    int eid = srt_epoll_create();
    const int events = SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    if (eid >= 0 && srt_epoll_add_usock(eid, s, &events) == 0) {
        // Short slices, so that an interrupt (the owner stopping) is seen at once.
        int64_t until = monotonic_ms() + connect_timeout.load();
        while (!abort_connect && srt_getsockstate(s) == SRTS_CONNECTING && monotonic_ms() < until) {
            SRTSOCKET w[1];
            int n = 1;
            srt_epoll_wait(eid, nullptr, nullptr, w, &n, connect_poll_ms, nullptr, nullptr, nullptr, nullptr);
        }
    }
    if (eid >= 0)
        srt_epoll_release(eid);
    // Asked once more after the loop, so a connect that completes at the deadline still counts.
    if (srt_getsockstate(s) == SRTS_CONNECTED)
        return 0;
    printf("connect: %s\n", abort_connect ? "interrupted" : srt_rejectreason_str(srt_getrejectreason(s)));
    return -1;
}

// Connects on the calling thread and publishes the socket in caller only once connected, so a
// failed try leaves is_open() false.
int srt_muxer::open_caller(const char *url, const options &o)
{
    if (!url || !*url)
        return -1;
    srt_caller_target target;
    if (strncmp(url, "srt://", 6) != 0) {
        // The URL can carry credentials, so it is masked before it is printed.
        printf("srt url(%s) is error\n", mask_secrets(url).c_str());
        return -1;
    }
    if (!srt_parse_caller_url(url, target))
        return -1;
    printf("srt begin push %s:%s,%s\n", target.host.c_str(), target.port.c_str(), target.stream_id.c_str());
    SRTSOCKET s = srt_create_socket();
    if (s == SRT_INVALID_SOCK) {
        printf("srt_socket error %s\n", srt_error_text());
        return -1;
    }
    if (set_options(s, false, o, target.stream_id) != 0) {
        srt_close(s);
        return -1;
    }
    addrinfo_ptr ai;
    if (resolve(target.host.c_str(), target.port.c_str(), ai) != 0 || !ai.list) {
        srt_close(s);
        printf("incorrect server/peer address. %s:%s\n", target.host.c_str(), target.port.c_str());
        return -1;
    }
    if (srt_connect(s, ai.list->ai_addr, (int)ai.list->ai_addrlen) == SRT_ERROR) {
        printf("connect: %s\n", srt_error_text());
        srt_close(s);
        return -1;
    }
    if (wait_connected(s) != 0) {
        srt_close(s);
        return -1;
    }
    // From here close() owns the socket, and state() reports 0.
    caller = s;
    send_state = 0;
    printf("srt push %s:%s ok\n", target.host.c_str(), target.port.c_str());
    return 0;
}

int srt_muxer::send_message(SRTSOCKET s, const char *data, int len, int ttl_ms)
{
    return srt_sendmsg(s, data, len, ttl_ms, 0);
}

// Splits data into live messages: 3000 bytes go out as 1316, 1316 and 368. Sending is
// non-blocking, so a full send buffer counts as a failure, and the pieces after it are not sent. A
// len of 0 sends nothing and returns 0.
int srt_muxer::send(SRTSOCKET s, const uint8_t *data, int len)
{
    for (int off = 0; off < len; off += piece_bytes) {
        int n = len - off < piece_bytes ? len - off : piece_bytes;
        if (send_message(s, (const char *)data + off, n, msg_ttl_ms) == SRT_ERROR) {
            puts("srt_sendmsg failed!");
            send_state = -1;
            return -1;
        }
    }
    return 0;
}

// Safe within write()'s loop because that walks a snapshot, not the set being erased from.
void srt_muxer::drop_client(SRTSOCKET s, const char *why)
{
    printf("srt(%d) client %d %s\n", channel, (int)s, why);
    srt_close(s);
    clients.erase(s);
}

int srt_muxer::write(const uint8_t *data, int len)
{
    if (listener != SRT_INVALID_SOCK) {
        // The listener is being closed.
        if (!listening)
            return -2;
        if (listener_broken)
            return -1;
        for (SRTSOCKET c : clients.snapshot()) {
            switch (srt_getsockstate(c)) {
            case SRTS_CONNECTED:
                // One client that cannot take the chunk costs that client, not the others.
                if (send(c, data, len) != 0)
                    drop_client(c, "dropped: send failed");
                break;
            case SRTS_BROKEN:
            case SRTS_CLOSED:
            case SRTS_NONEXIST:
                drop_client(c, "left");
                break;
            // Passing states are left alone until a later write finds the client connected or
            // gone.
            default:
                break;
            }
        }
        return 0;
    }
    if (caller != SRT_INVALID_SOCK)
        return send(caller, data, len);
    return -2;
}

void srt_muxer::close()
{
    if (listener != SRT_INVALID_SOCK) {
        puts("srt_muxer::close sever");
        // Cleared before the join, so the accept thread does not take its own end for a broken
        // listener.
        listening = false;
        // The accept thread's wait ends within its 100 ms slice: the join is bounded.
        accept_worker.stop();
        srt_epoll_release(accept_eid);
        accept_eid = -1;
        srt_close(listener);
        listener = SRT_INVALID_SOCK;
        // After the join no client can be added any more, so this snapshot holds them all.
        for (SRTSOCKET c : clients.snapshot()) {
            srt_close(c);
            clients.erase(c);
        }
    }
    if (caller != SRT_INVALID_SOCK) {
        puts("srt_muxer::close client");
        srt_close(caller);
        caller = SRT_INVALID_SOCK;
        send_state = -1;
    }
}

int srt_muxer::local_port() const
{
    if (listener == SRT_INVALID_SOCK)
        return 0;
    sockaddr_in a;
    int len = sizeof a;
    if (srt_getsockname(listener, (sockaddr *)&a, &len) != 0)
        return 0;
    // The listener is bound to an IPv4 address, so sockaddr_in fits; the port arrives in network
    // byte order.
    return ntohs(a.sin_port);
}
