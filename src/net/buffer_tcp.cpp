// buffer_tcp.cpp - the connection's work on its server's poller thread: hand received bytes to the
// server, drain the send queue without ever blocking its producers, end at deadlines; and the
// poller itself (one epoll thread per server).
#include "buffer_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "timeutil.h"

namespace {

const uint32_t read_chunk = 10240;
// While bytes wait to go out, a connection is looked at this often for a lagging peer.
const int64_t lag_check_ms = 100;

} // namespace

// ---- poller --------------------------------------------------------------------------------

conn_poller::conn_poller() {}

conn_poller::~conn_poller()
{
    stop();
}

bool conn_poller::start()
{
    if (thread.running())
        return true;
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;
    if (epoll_fd < 0 || wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &e) != 0) {
        stop();
        return false;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        accepting = true;
    }
    if (thread.start("tcp poller", [this] { run(); }, [this] { wake_thread(); }) != 0) {
        stop();
        return false;
    }
    return true;
}

void conn_poller::wake_thread()
{
    uint64_t one = 1;
    ssize_t r = write(wake_fd, &one, sizeof one);
    (void)r;   // a full counter already means "awake"
}

void conn_poller::stop()
{
    thread.stop();
    {
        std::lock_guard<std::mutex> g(lock);
        accepting = false;
    }
    for (int *fd : {&epoll_fd, &wake_fd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void conn_poller::poke(buffer_tcp *conn)
{
    std::lock_guard<std::mutex> g(lock);
    poked.push_back(conn);
    if (poked.size() == 1)
        wake_thread();
}

bool conn_poller::add(buffer_tcp *conn)
{
    std::lock_guard<std::mutex> g(lock);
    if (!accepting)
        return false;
    added.push_back(conn);
    wake_thread();
    return true;
}

void conn_poller::run_step(buffer_tcp *c, uint32_t revents, int64_t now)
{
    uint32_t events = 0;
    int64_t due = 0;
    if (!c->step(revents, now, &events, &due)) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
        live.erase(c);
        c->finish();   // c may be gone after this
        return;
    }
    if (events != c->watched) {
        epoll_event e = {};
        e.events = events;
        e.data.ptr = c;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &e);
        c->watched = events;
    }
    c->due = due;
    if (due && (!min_due || due < min_due))
        min_due = due;
}

void conn_poller::run()
{
    const int max_events = 64;
    epoll_event evs[max_events];
    std::vector<buffer_tcp *> adds, pokes, all;
    while (thread.running()) {
        int64_t now = monotonic_ms();
        int timeout = 1000;
        if (min_due)
            timeout = min_due <= now ? 0 : (int)std::min<int64_t>(min_due - now, 1000);
        int n = epoll_wait(epoll_fd, evs, max_events, timeout);
        now = monotonic_ms();
        {
            std::lock_guard<std::mutex> g(lock);
            adds.swap(added);
            pokes.swap(poked);
        }
        for (buffer_tcp *c : adds) {
            epoll_event e = {};
            e.events = EPOLLIN;
            e.data.ptr = c;
            if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &e) != 0) {
                c->finish();
                continue;
            }
            c->watched = EPOLLIN;
            live.insert(c);
            run_step(c, 0, now);   // an answer queued since the accept goes out now
        }
        adds.clear();
        for (int i = 0; i < n; i++) {
            buffer_tcp *c = (buffer_tcp *)evs[i].data.ptr;
            if (!c) {
                uint64_t v;
                ssize_t r = read(wake_fd, &v, sizeof v);
                (void)r;
            } else if (live.count(c)) {
                run_step(c, evs[i].events, now);
            }
        }
        for (buffer_tcp *c : pokes)
            if (live.count(c))
                run_step(c, 0, now);
        pokes.clear();
        if (min_due && now >= min_due) {
            min_due = 0;
            all.assign(live.begin(), live.end());
            for (buffer_tcp *c : all) {
                if (c->due && c->due <= now)
                    run_step(c, 0, now);
                else if (c->due && (!min_due || c->due < min_due))
                    min_due = c->due;
            }
        }
    }
    // Whatever is still open ends with the poller, so that no connection waits for it.
    {
        std::lock_guard<std::mutex> g(lock);
        accepting = false;
        adds.swap(added);
        poked.clear();
    }
    for (buffer_tcp *c : adds)
        c->finish();
    for (buffer_tcp *c : std::vector<buffer_tcp *>(live.begin(), live.end())) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
        c->finish();
    }
    live.clear();
}

// ---- connection ----------------------------------------------------------------------------

std::shared_ptr<buffer_tcp> make_buffer_tcp(const buffer_tcp_limits &limits)
{
    return std::make_shared<buffer_tcp>(limits);
}

buffer_tcp::buffer_tcp(const buffer_tcp_limits &l) : limits(l) {}

buffer_tcp::~buffer_tcp()
{
    stop();
    std::unique_lock<std::mutex> g(lock);
    if (!started) {
        // start() never handed it over: nobody else owns the descriptor.
        if (fd >= 0)
            ::close(fd);
        return;
    }
    ended.wait(g, [this] { return finished; });
}

void buffer_tcp::bind_notify(uint32_t id, notify_service *n)
{
    conn_id = id;
    notify = n;
}

void buffer_tcp::set_deadline(int64_t ms)
{
    deadline_span_ms = ms > 0 ? ms : 0;
    deadline_ms = ms > 0 ? monotonic_ms() + ms : 0;
    std::lock_guard<std::mutex> g(lock);
    wake();   // the poller looks again no later than the new time
}

void buffer_tcp::start(int new_fd, conn_poller *p)
{
    fd = new_fd;
    poller = p;
    tcp_set_keepalive(fd);
    peer = ntohl(tcp_peer_ipv4(fd));
    if (limits.first_deadline_ms > 0 && !deadline_ms.load()) {
        deadline_span_ms = limits.first_deadline_ms;
        deadline_ms = monotonic_ms() + limits.first_deadline_ms;
    }
    {
        // Buffers queued since the accept (an answer from on_accept) are sent first thing.
        std::lock_guard<std::mutex> g(lock);
        alive = true;
        started = true;
        last_progress_ms = monotonic_ms();
    }
    if (p && p->add(this))
        return;
    {
        std::lock_guard<std::mutex> g(lock);
        running = false;
        alive = false;
        started = false;
    }
    ::close(fd);
    fd = -1;
    if (notify)
        notify->on_closed(conn_id);
}

void buffer_tcp::wake()
{
    if (alive)
        poller->poke(this);
}

bool buffer_tcp::too_slow(int64_t now) const
{
    if (send_queue.empty())
        return false;
    if (now - last_progress_ms > limits.max_lag_ms)
        return true;
    // The oldest buffer not yet begun says how far behind the peer is.
    size_t waiting = front_sent ? 1 : 0;
    return waiting < send_queue.size() && now - send_queue[waiting].queued_ms > limits.max_lag_ms;
}

void buffer_tcp::send(const vexa::shared_buffer &buf)
{
    int64_t now = monotonic_ms();
    std::lock_guard<std::mutex> g(lock);
    if (!running)
        return;
    if (queued_bytes + buf.size() > limits.max_queued_bytes || too_slow(now)) {
        running = false;
        dropped = true;
        printf("tcp connection %u dropped: peer too slow (%zu buffers queued)\n", conn_id,
               send_queue.size());
        wake();
        return;
    }
    bool was_empty = send_queue.empty();
    if (was_empty)
        last_progress_ms = now;
    // A peer that keeps up has an empty queue: hand the bytes to the socket here, without waking
    // the poller. Never blocks; what the socket does not take is queued as before.
    // Under the lock, so nothing the poller sends can overtake it, and the descriptor is open.
    uint32_t sent = 0;
    if (was_empty && alive && !buf.words[tcp_word_close_after] && buf.size()) {
        ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent = (uint32_t)n;
        if (sent == buf.size())
            return;
    }
    if (was_empty)
        front_sent = sent;
    send_queue.push_back({buf, now});
    queued_bytes += buf.size();
    if (was_empty)
        wake();
}

bool buffer_tcp::sending()
{
    std::lock_guard<std::mutex> g(lock);
    return !send_queue.empty();
}

void buffer_tcp::stop()
{
    std::lock_guard<std::mutex> g(lock);
    running = false;
    wake();
}

void buffer_tcp::data_handled(uint32_t n)
{
    uint32_t before = unhandled.fetch_sub(n);
    if (before > limits.max_unhandled_bytes && before - n <= limits.max_unhandled_bytes) {
        std::lock_guard<std::mutex> g(lock);
        wake();
    }
}

// false when the connection ends (peer closed or error)
bool buffer_tcp::read_once(bool closing_now)
{
    // Read on the poller's stack, kept in a buffer of the size read: a request costs its bytes.
    uint8_t bytes[read_chunk];
    ssize_t n = recv(fd, bytes, read_chunk, MSG_DONTWAIT);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (closing_now)
        return true;   // the answer is out; what the peer still sends is not read any more
    vexa::shared_buffer buf;
    buf.assign(bytes, (uint32_t)n);
    buf.words[tcp_word_peer] = (int32_t)peer;
    unhandled += (uint32_t)n;
    notify->on_data(conn_id, buf);
    return true;
}

// Sends what the socket takes now: 1 more to send later, 0 queue drained, -1 connection ends.
int buffer_tcp::flush(int64_t now, bool *closing_now)
{
    for (;;) {
        vexa::shared_buffer front;
        uint32_t offset;
        {
            std::lock_guard<std::mutex> g(lock);
            if (send_queue.empty())
                return 0;
            if (*closing_now) {   // nothing may follow a close-after-send buffer
                send_queue.clear();
                queued_bytes = 0;
                return 0;
            }
            front = send_queue.front().buf;
            offset = front_sent;
        }
        uint32_t size = front.size();
        if (offset < size) {
            ssize_t n = ::send(fd, front.data() + offset, size - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return 1;
                return -1;
            }
            if (n == 0)
                return -1;
            offset += (uint32_t)n;
        }
        std::lock_guard<std::mutex> g(lock);
        last_progress_ms = now;
        if (offset < size) {
            front_sent = offset;
            continue;
        }
        front_sent = 0;
        queued_bytes -= size;
        send_queue.pop_front();
        if (front.words[tcp_word_close_after]) {
            *closing_now = true;
            shutdown(fd, SHUT_WR);
        }
    }
}

bool buffer_tcp::step(uint32_t revents, int64_t now, uint32_t *events, int64_t *due_out)
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (!running)
            return false;
        if (too_slow(now)) {
            dropped = true;
            printf("tcp connection %u dropped: peer too slow\n", conn_id);
            return false;
        }
    }
    int64_t deadline = deadline_ms.load();
    bool expired = deadline && now >= deadline;
    if (expired) {
        // The server's time for this connection is up, unless its answer is still going out:
        // the time then starts again once the last byte has left (a stalled peer is dropped by
        // the lag bound meanwhile).
        std::lock_guard<std::mutex> g(lock);
        if (send_queue.empty())
            return false;
    }
    bool paused = unhandled.load() > limits.max_unhandled_bytes;
    if (revents & EPOLLERR)
        return false;
    if (!paused && (revents & (EPOLLIN | EPOLLHUP))) {
        if (!read_once(closing))
            return false;
    } else if (revents & EPOLLHUP) {
        return false;
    }
    bool was_closing = closing;
    if (flush(now, &closing) < 0)
        return false;
    if (closing && !was_closing)
        close_deadline = now + limits.linger_ms;
    if (closing && now >= close_deadline)
        return false;
    bool want_out;
    {
        std::lock_guard<std::mutex> g(lock);
        want_out = !send_queue.empty();
    }
    if (expired && !want_out) {
        int64_t restarted = now + deadline_span_ms.load();
        // unless the server moved the deadline meanwhile
        if (deadline_ms.compare_exchange_strong(deadline, restarted))
            deadline = restarted;
        else
            deadline = deadline_ms.load();
    } else if (expired) {
        deadline = 0;   // looked at again with the lag checks below
    }
    paused = unhandled.load() > limits.max_unhandled_bytes;
    *events = (paused ? 0u : (uint32_t)EPOLLIN) | (want_out ? (uint32_t)EPOLLOUT : 0u);
    int64_t due = deadline;
    auto earlier = [&due](int64_t t) {
        if (t && (!due || t < due))
            due = t;
    };
    earlier(closing ? close_deadline : 0);
    earlier(want_out ? now + lag_check_ms : 0);
    *due_out = due;
    return true;
}

void buffer_tcp::finish()
{
    {
        std::lock_guard<std::mutex> g(lock);
        running = false;
        alive = false;
        send_queue.clear();
        queued_bytes = 0;
    }
    ::close(fd);
    fd = -1;
    notify_service *n = notify;
    uint32_t id = conn_id;
    {
        // After this the owner may free the connection: nothing of it is touched below.
        std::lock_guard<std::mutex> g(lock);
        finished = true;
        ended.notify_all();
    }
    n->on_closed(id);
}
