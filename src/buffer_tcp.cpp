// buffer_tcp.cpp - the connection thread: poll on the socket and a wake-up descriptor, hand
// received bytes to the server, drain the send queue without ever blocking its producers.
#include "buffer_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "timeutil.h"

namespace {

const size_t thread_stack_bytes = 256 * 1024;
const uint32_t read_chunk = 10240;

} // namespace

std::shared_ptr<buffer_tcp> make_buffer_tcp(const buffer_tcp_limits &limits)
{
    return std::make_shared<buffer_tcp>(limits);
}

buffer_tcp::buffer_tcp(const buffer_tcp_limits &l) : limits(l) {}

buffer_tcp::~buffer_tcp()
{
    stop();
    if (thread_started) {
        if (pthread_equal(thread, pthread_self()))
            pthread_detach(thread);
        else
            pthread_join(thread, nullptr);
    }
    // start() never ran a thread: nobody else owns the descriptors.
    if (!thread_started && fd >= 0)
        ::close(fd);
}

void buffer_tcp::bind_notify(uint32_t id, notify_service *n)
{
    conn_id = id;
    notify = n;
}

void buffer_tcp::set_deadline(int64_t ms)
{
    deadline_ms = ms > 0 ? monotonic_ms() + ms : 0;
    std::lock_guard<std::mutex> g(lock);
    wake();   // the thread's poll waits no longer than the new time
}

void buffer_tcp::start(int new_fd)
{
    fd = new_fd;
    if (limits.first_deadline_ms > 0 && !deadline_ms.load())
        deadline_ms = monotonic_ms() + limits.first_deadline_ms;
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd >= 0) {
        // Buffers queued since the accept (an answer from on_accept) are sent first thing.
        std::lock_guard<std::mutex> g(lock);
        alive = true;
        last_progress_ms = monotonic_ms();
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, thread_stack_bytes);
    if (wake_fd >= 0 && pthread_create(&thread, &attr, thread_main, this) == 0)
        thread_started = true;
    pthread_attr_destroy(&attr);
    if (thread_started)
        return;
    {
        std::lock_guard<std::mutex> g(lock);
        running = false;
        alive = false;
    }
    ::close(fd);
    fd = -1;
    if (wake_fd >= 0)
        ::close(wake_fd);
    wake_fd = -1;
    if (notify)
        notify->on_closed(conn_id);
}

void buffer_tcp::wake()
{
    if (!alive)
        return;
    uint64_t one = 1;
    ssize_t r = write(wake_fd, &one, sizeof one);
    (void)r;   // a full counter already means "awake"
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
    // the connection thread. Never blocks; what the socket does not take is queued as before.
    // Under the lock, so nothing the thread sends can overtake it, and the descriptor is open.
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

void *buffer_tcp::thread_main(void *self)
{
    static_cast<buffer_tcp *>(self)->run();
    return nullptr;
}

// false when the connection ends (peer closed or error)
bool buffer_tcp::read_once(uint32_t peer, bool closing)
{
    vexa::shared_buffer buf;
    buf.resize(read_chunk);
    ssize_t n = recv(fd, buf.data(), read_chunk, MSG_DONTWAIT);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (closing)
        return true;   // the answer is out; what the peer still sends is not read any more
    buf.resize((uint32_t)n);
    buf.words[tcp_word_peer] = (int32_t)peer;
    unhandled += (uint32_t)n;
    notify->on_data(conn_id, buf);
    return true;
}

// Sends what the socket takes now: 1 more to send later, 0 queue drained, -1 connection ends.
int buffer_tcp::flush(int64_t now, bool *closing)
{
    for (;;) {
        vexa::shared_buffer front;
        uint32_t offset;
        {
            std::lock_guard<std::mutex> g(lock);
            if (send_queue.empty())
                return 0;
            if (*closing) {   // nothing may follow a close-after-send buffer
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
            *closing = true;
            shutdown(fd, SHUT_WR);
        }
    }
}

void buffer_tcp::run()
{
    tcp_set_keepalive(fd);
    uint32_t peer = ntohl(tcp_peer_ipv4(fd));
    bool closing = false;
    int64_t close_deadline = 0;
    for (;;) {
        bool want_out;
        {
            std::lock_guard<std::mutex> g(lock);
            if (!running)
                break;
            if (too_slow(monotonic_ms())) {
                dropped = true;
                printf("tcp connection %u dropped: peer too slow\n", conn_id);
                break;
            }
            want_out = !send_queue.empty();
        }
        bool paused = unhandled.load() > limits.max_unhandled_bytes;
        struct pollfd p[2];
        p[0].fd = fd;
        p[0].events = (short)((paused ? 0 : POLLIN) | (want_out ? POLLOUT : 0));
        p[1].fd = wake_fd;
        p[1].events = POLLIN;
        p[0].revents = p[1].revents = 0;
        int timeout = (want_out || closing) ? 100 : 1000;
        int64_t deadline = deadline_ms.load();
        if (deadline) {
            int64_t left = deadline - monotonic_ms();
            if (left <= 0)
                break;   // the server's time for this connection is up
            if (left < timeout)
                timeout = (int)left;
        }
        if (poll(p, 2, timeout) < 0 && errno != EINTR)
            break;
        if (p[1].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(wake_fd, &v, sizeof v);
            (void)r;
        }
        if (p[0].revents & POLLERR)
            break;
        if (!paused && (p[0].revents & (POLLIN | POLLHUP))) {
            if (!read_once(peer, closing))
                break;
        } else if (p[0].revents & POLLHUP) {
            break;
        }
        int64_t now = monotonic_ms();
        bool was_closing = closing;
        if (flush(now, &closing) < 0)
            break;
        if (closing && !was_closing)
            close_deadline = now + limits.linger_ms;
        if (closing && now >= close_deadline)
            break;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        running = false;
        alive = false;
        send_queue.clear();
        queued_bytes = 0;
    }
    ::close(fd);
    ::close(wake_fd);
    fd = -1;
    wake_fd = -1;
    notify->on_closed(conn_id);
}
