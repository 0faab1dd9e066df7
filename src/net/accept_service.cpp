// accept_service.cpp - listening, accepting with a connection cap and back-off, and the event
// queue that funnels every connection's events to the one dispatcher thread.
#include "accept_service.h"

#include <errno.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "log_limiter.h"
#include "timeutil.h"

bool safe_map::insert(uint32_t id, const std::shared_ptr<buffer_tcp> &conn)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return items.emplace(id, conn).second;
}

bool safe_map::take(uint32_t id, std::shared_ptr<buffer_tcp> *conn)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    auto it = items.find(id);
    if (it == items.end())
        return false;
    *conn = it->second;
    items.erase(it);
    return true;
}

bool safe_map::find(uint32_t id, std::shared_ptr<buffer_tcp> *conn) const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    auto it = items.find(id);
    if (it == items.end())
        return false;
    *conn = it->second;
    return true;
}

std::set<uint32_t> safe_map::ids() const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    std::set<uint32_t> r;
    for (auto &kv : items)
        r.insert(kv.first);
    return r;
}

size_t safe_map::size() const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return items.size();
}

void safe_list::push_back(const std::shared_ptr<buffer_tcp> &conn)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    items.push_back(conn);
}

bool safe_list::pop_front(std::shared_ptr<buffer_tcp> *conn)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    if (items.empty())
        return false;
    *conn = items.front();
    items.pop_front();
    return true;
}

size_t safe_list::size() const
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return items.size();
}

accept_service::accept_service(int max_conn, const buffer_tcp_limits &l, int per_peer,
                               bool exempt)
    : max_connections(max_conn), limits(l), max_per_peer(per_peer), loopback_exempt(exempt)
{
}

accept_service::~accept_service()
{
    stop();
}

void accept_service::set_handle(tcp_handle *h)
{
    handler = h;
}

bool accept_service::start(int p1, int p2, bool ipv6)
{
    if (running)
        return false;
    port1 = p1;
    port2 = p2;
    listen_fd1 = ipv6 ? tcp_listen_ipv6(p1) : -1;
    if (listen_fd1 < 0)
        listen_fd1 = tcp_listen_ipv4("0.0.0.0", p1);
    if (listen_fd1 < 0) {
        printf("accept service: cannot listen on port %d\n", p1);
        return false;
    }
    if (p2) {
        listen_fd2 = ipv6 ? tcp_listen_ipv6(p2) : -1;
        if (listen_fd2 < 0)
            listen_fd2 = tcp_listen_ipv4("0.0.0.0", p2);
        if (listen_fd2 < 0) {
            // Both ports or none: a first port left bound with no thread would take peers and
            // never answer them.
            printf("accept service: cannot listen on port %d\n", p2);
            ::close(listen_fd1);
            listen_fd1 = -1;
            return false;
        }
    }
    // Port 0 asks for any free port: report the one bound.
    if (!port1)
        port1 = bound_port(1);
    running = true;
    int fd1 = listen_fd1, fd2 = listen_fd2;
    if (!poller.start() ||
        accept_thread1.start("accept1", [this, fd1] { accept_loop(fd1, tcp_event_accept1); }) != 0 ||
        (p2 && accept_thread2.start("accept2", [this, fd2] { accept_loop(fd2, tcp_event_accept2); }) != 0) ||
        dispatch_thread.start("dispatch", [this] { mt2st_loop(); }, [this] { events.wake(); }) != 0) {
        printf("accept service(%d): worker start failed\n", p1);
        stop();
        return false;
    }
    return true;
}

void accept_service::stop()
{
    running = false;
    // The accept threads see the flag within one poll period.
    accept_thread1.stop();
    accept_thread2.stop();
    dispatch_thread.stop();
    for (int *fd : {&listen_fd1, &listen_fd2}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    // End every connection and wait until each thread has reported, so nothing of ours runs
    // after stop.
    close_all();
    for (int i = 0; i < 300 && connections.size(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    poller.stop();   // ends what is still open
    {
        std::lock_guard<std::mutex> g(wake_lock);
        wakes.clear();
    }
    std::shared_ptr<buffer_tcp> conn;
    while (closed.pop_front(&conn))
        conn.reset();   // the destructor joins the finished thread
    events.clear();
}

void accept_service::send(uint32_t conn_id, const vexa::shared_buffer &buf)
{
    std::shared_ptr<buffer_tcp> conn;
    if (connections.find(conn_id, &conn))
        conn->send(buf);
}

void accept_service::send_to_set(const std::set<uint32_t> &ids, const void *p1, uint32_t n1,
                                 const void *p2, uint32_t n2, const void *p3, uint32_t n3,
                                 const void *p4, uint32_t n4)
{
    vexa::shared_buffer b = tcp_join_parts(p1, n1, p2, n2, p3, n3, p4, n4);
    for (uint32_t id : ids)
        send(id, b);
}

void accept_service::send_parts(uint32_t conn_id, const void *p1, uint32_t n1, const void *p2,
                                uint32_t n2, const void *p3, uint32_t n3, const void *p4, uint32_t n4)
{
    send(conn_id, tcp_join_parts(p1, n1, p2, n2, p3, n3, p4, n4));
}

void accept_service::send_parts_close(uint32_t conn_id, const void *p1, uint32_t n1, const void *p2,
                                      uint32_t n2, const void *p3, uint32_t n3, const void *p4,
                                      uint32_t n4)
{
    vexa::shared_buffer b = tcp_join_parts(p1, n1, p2, n2, p3, n3, p4, n4);
    b.words[tcp_word_close_after] = 1;
    send(conn_id, b);
}

void accept_service::close(uint32_t conn_id)
{
    std::shared_ptr<buffer_tcp> conn;
    if (connections.find(conn_id, &conn))
        conn->stop();
}

void accept_service::set_deadline(uint32_t conn_id, int64_t ms)
{
    std::shared_ptr<buffer_tcp> conn;
    if (connections.find(conn_id, &conn))
        conn->set_deadline(ms);
}

void accept_service::post_wake(uint32_t conn_id, int64_t ms)
{
    {
        std::lock_guard<std::mutex> g(wake_lock);
        wakes.emplace(monotonic_ms() + (ms > 0 ? ms : 0), conn_id);
    }
    events.wake();   // the dispatcher's wait ends at the new time at the latest
}

int64_t accept_service::fire_wakes(int64_t now)
{
    for (;;) {
        uint32_t id;
        {
            std::lock_guard<std::mutex> g(wake_lock);
            if (wakes.empty())
                return 0;
            auto first = wakes.begin();
            if (first->first > now)
                return first->first;
            id = first->second;
            wakes.erase(first);
        }
        std::shared_ptr<buffer_tcp> conn;
        if (handler && connections.find(id, &conn)) {
            vexa::shared_buffer empty;
            empty.words[tcp_word_event] = tcp_event_data;
            empty.words[tcp_word_conn] = (int32_t)id;
            handler->on_recv(id, empty);
        }
    }
}

void accept_service::set_idle(uint32_t conn_id, bool idle)
{
    std::lock_guard<std::mutex> g(peer_lock);
    if (!idle)
        idle_since.erase(conn_id);
    else if (!evicting.count(conn_id) && conn_peer.count(conn_id))
        idle_since.emplace(conn_id, monotonic_ms());   // an idle one keeps its first time
}

tcp_peer_addr accept_service::peer_address(uint32_t conn_id)
{
    std::lock_guard<std::mutex> g(peer_lock);
    auto it = conn_peer.find(conn_id);
    return it == conn_peer.end() ? tcp_peer_addr() : it->second;
}

bool accept_service::make_room(int port)
{
    static log_limiter evicted;
    uint32_t victim = 0;
    {
        std::lock_guard<std::mutex> g(peer_lock);
        // A connection already closing counts as room: no second one goes for the same newcomer.
        if ((int)(connections.size() - std::min(connections.size(), evicting.size())) < max_connections)
            return true;
        std::vector<std::pair<int64_t, uint32_t>> idle;
        idle.reserve(idle_since.size());
        for (auto &kv : idle_since)
            idle.emplace_back(kv.second, kv.first);
        std::sort(idle.begin(), idle.end());
        for (auto &c : idle) {
            std::shared_ptr<buffer_tcp> conn;
            if (!connections.find(c.second, &conn) || conn->sending())
                continue;   // an answer still going out is a request in progress
            victim = c.second;
            break;
        }
        if (!victim)
            return false;
        idle_since.erase(victim);
        evicting.insert(victim);
    }
    evicted.print("accept service(%d): table full, closed the connection idle longest", port);
    close(victim);
    return true;
}

bool accept_service::admit_peer(uint32_t conn_id, const tcp_peer_addr &peer)
{
    std::lock_guard<std::mutex> g(peer_lock);
    int &n = peer_counts[peer];
    if (!(loopback_exempt && tcp_peer_is_loopback(peer)) && n >= max_per_peer) {
        if (!n)
            peer_counts.erase(peer);
        return false;
    }
    n++;
    conn_peer[conn_id] = peer;
    return true;
}

void accept_service::release_peer(uint32_t conn_id)
{
    std::lock_guard<std::mutex> g(peer_lock);
    auto it = conn_peer.find(conn_id);
    if (it == conn_peer.end())
        return;
    auto count = peer_counts.find(it->second);
    if (count != peer_counts.end() && --count->second <= 0)
        peer_counts.erase(count);
    conn_peer.erase(it);
    idle_since.erase(conn_id);
    evicting.erase(conn_id);
}

void accept_service::close_all()
{
    for (uint32_t id : connections.ids())
        close(id);
}

void accept_service::on_closed(uint32_t conn_id)
{
    std::shared_ptr<buffer_tcp> conn;
    if (connections.take(conn_id, &conn))
        closed.push_back(conn);
    release_peer(conn_id);
    post_event(tcp_event_closed, conn_id);
    std::shared_ptr<buffer_tcp> oldest;
    if (closed.size() > closed_keep && closed.pop_front(&oldest))
        oldest.reset();   // its thread has reported already: joining it is quick
}

void accept_service::on_data(uint32_t conn_id, vexa::shared_buffer data)
{
    data.words[tcp_word_event] = tcp_event_data;
    data.words[tcp_word_conn] = (int32_t)conn_id;
    push_event(data);
}

void accept_service::post_event(int type, uint32_t conn_id)
{
    vexa::shared_buffer ev;
    ev.words[tcp_word_event] = type;
    ev.words[tcp_word_conn] = (int32_t)conn_id;
    push_event(ev);
}

void accept_service::push_event(const vexa::shared_buffer &ev)
{
    events.push(ev);
}

void accept_service::add_connection(uint32_t conn_id, int fd, int event_type)
{
    std::shared_ptr<buffer_tcp> conn = make_buffer_tcp(limits);
    conn->bind_notify(conn_id, this);
    connections.insert(conn_id, conn);
    // The accept event goes first, so the handler sees on_accept before any data of the id.
    post_event(event_type, conn_id);
    conn->start(fd, &poller);
}

void accept_service::dispatch_event(const vexa::shared_buffer &ev)
{
    uint32_t id = (uint32_t)ev.words[tcp_word_conn];
    switch (ev.words[tcp_word_event]) {
    case tcp_event_accept1:
        if (handler)
            handler->on_accept(id, port1);
        break;
    case tcp_event_accept2:
        if (handler)
            handler->on_accept(id, port2);
        break;
    case tcp_event_closed:
        if (handler)
            handler->on_close(id);
        break;
    case tcp_event_data: {
        if (handler)
            handler->on_recv(id, ev);
        std::shared_ptr<buffer_tcp> conn;
        if (connections.find(id, &conn))
            conn->data_handled(ev.size());
        break;
    }
    default:
        break;
    }
}

void accept_service::accept_loop(int listen_fd, int event_type)
{
    log_limiter accept_failed, refused;
    const int port = event_type == tcp_event_accept1 ? port1 : port2;
    while (running) {
        struct pollfd p = {listen_fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        if ((int)connections.size() >= max_connections) {
            // A newcomer waits: room is made by closing the connection idle longest, or it
            // stays in the listen backlog until a connection ends.
            bool room = make_room(port);
            std::this_thread::sleep_for(std::chrono::milliseconds(room ? 2 : 50));
            continue;
        }
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                accept_failed.print("accept service(%d): accept failed (errno %d), backing off", port,
                                    errno);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            continue;
        }
        uint32_t id = next_conn_id();
        if (!admit_peer(id, tcp_peer_address(fd))) {
            // One address may not take the whole table; its further peers are refused at once.
            ::close(fd);
            refused.print("accept service(%d): too many connections from one address, refused", port);
            continue;
        }
        add_connection(id, fd, event_type);
    }
}

void accept_service::mt2st_loop()
{
    // Stop wakes the wait; the events already queued are still handed over.
    int64_t next_wake = 0;
    for (;;) {
        int wait = 500;
        if (next_wake) {
            int64_t left = next_wake - monotonic_ms();
            wait = left <= 0 ? 0 : (int)std::min<int64_t>(left, 500);
        }
        queued_packet ev = wait ? events.pop_wait(wait) : events.try_pop();
        try {
            next_wake = fire_wakes(monotonic_ms());
        } catch (const std::exception &e) {
            printf("accept service(%d): wake dropped: %s\n", port1, e.what());
        }
        if (!ev.ok) {
            if (!dispatch_thread.running())
                break;
            {
                std::lock_guard<std::mutex> g(wake_lock);
                next_wake = wakes.empty() ? 0 : wakes.begin()->first;
            }
            continue;
        }
        // A handler that runs out of memory loses this event, not the whole server.
        try {
            dispatch_event(ev.packet);
        } catch (const std::exception &e) {
            printf("accept service(%d): event dropped: %s\n", port1, e.what());
        }
    }
}

int accept_service::bound_port(int which) const
{
    int fd = which == 1 ? listen_fd1 : listen_fd2;
    if (fd < 0)
        return 0;
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd, (sockaddr *)&ss, &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET6)
        return ntohs(((sockaddr_in6 *)&ss)->sin6_port);
    return ntohs(((sockaddr_in *)&ss)->sin_port);
}
