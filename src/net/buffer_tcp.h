// buffer_tcp.h - one TCP connection: its server's poller thread reads the socket into data events
// and writes the bounded send queue, so a slow peer never holds up the threads that queue to it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "tcp_service.h"
#include "worker.h"

struct buffer_tcp_limits {
    // A peer whose oldest unsent buffer waited this long, or whose sending made no progress for
    // this long, is dropped: it is more than a few seconds behind.
    int64_t max_lag_ms = 5000;
    // Memory guard on top of the time bound (one HLS segment or a firmware download fits).
    uint64_t max_queued_bytes = 64u << 20;
    // Received bytes not yet handled by the dispatcher; above it the thread stops reading.
    uint32_t max_unhandled_bytes = 256u << 10;
    // After a close-after-send buffer went out, wait this long for the peer to close.
    int64_t linger_ms = 2000;
    // A new connection ends after this long unless its server moves the deadline (0: none).
    int64_t first_deadline_ms = 10000;
};

class buffer_tcp;

// One thread that serves the sockets of many connections (epoll), instead of a thread each: a
// connection costs no stack, and a burst of new peers starts no threads.
class conn_poller {
public:
    conn_poller();
    ~conn_poller();   // stops the thread; every connection must have ended before
    conn_poller(const conn_poller &) = delete;
    conn_poller &operator=(const conn_poller &) = delete;
    bool start();
    void stop();
    // A connection wants its socket looked at (new, queued bytes, stop, deadline moved).
    void poke(buffer_tcp *conn);
    // Takes a new connection; false once the poller has stopped.
    bool add(buffer_tcp *conn);

private:
    void run();
    void run_step(buffer_tcp *conn, uint32_t revents, int64_t now);

    int64_t min_due = 0;   // the thread's own: the earliest connection's due time, 0 none

    void wake_thread();

    int epoll_fd = -1;
    int wake_fd = -1;
    worker_thread thread;
    std::mutex lock;
    bool accepting = false;              // protected by lock
    std::vector<buffer_tcp *> poked;     // protected by lock
    std::vector<buffer_tcp *> added;     // protected by lock
    std::unordered_set<buffer_tcp *> live;   // the thread's own
};

class buffer_tcp {
public:
    explicit buffer_tcp(const buffer_tcp_limits &limits = buffer_tcp_limits());
    ~buffer_tcp();   // waits until the poller has let go of the connection
    buffer_tcp(const buffer_tcp &) = delete;
    buffer_tcp &operator=(const buffer_tcp &) = delete;

    void bind_notify(uint32_t conn_id, notify_service *notify);
    // Takes the descriptor (non-blocking) and hands it to the poller. Without a poller the
    // descriptor is closed and on_closed is reported at once.
    void start(int fd, conn_poller *poller);
    // Sends what the socket takes at once while nothing waits, queues the rest; never blocks.
    // Drops the connection when the peer is too far behind.
    void send(const vexa::shared_buffer &buf);
    // Asks the connection to end; the poller closes the socket itself.
    void stop();
    // The connection ends ms from now; 0 clears the deadline. It does not end while its answer
    // is still going out: the ms start again once the send queue is empty.
    void set_deadline(int64_t ms);
    // The dispatcher handled n received bytes of this connection.
    void data_handled(uint32_t n);
    // True once the connection was dropped for being too slow.
    bool was_dropped() const { return dropped; }
    // True while bytes wait to go out (an answer still being sent).
    bool sending();

private:
    friend class conn_poller;
    struct queued {
        vexa::shared_buffer buf;
        int64_t queued_ms;
    };

    void wake();                       // must be called with lock held
    bool too_slow(int64_t now) const;  // must be called with lock held
    bool read_once(bool closing_now);
    int flush(int64_t now, bool *closing);
    // The poller's work on this connection after its events (0: none): false once it ended.
    // Sets *events to what to wait for and *due to when to look again (0: no time).
    bool step(uint32_t revents, int64_t now, uint32_t *events, int64_t *due);
    // The poller's last touch: closes, reports on_closed.
    void finish();

    const buffer_tcp_limits limits;
    int fd = -1;
    uint32_t peer = 0;
    conn_poller *poller = nullptr;
    bool closing = false;          // poller's own
    int64_t close_deadline = 0;    // poller's own
    uint32_t watched = 0;          // poller's own: the events epoll waits for
    int64_t due = 0;               // poller's own: when to look again without events, 0 never

    std::mutex lock;
    std::condition_variable ended;     // finished set
    bool finished = false;             // protected by lock: the poller let go
    bool started = false;              // protected by lock: the poller has it
    std::deque<queued> send_queue;     // protected by lock
    uint64_t queued_bytes = 0;         // protected by lock
    uint32_t front_sent = 0;           // protected by lock: bytes of the front buffer already sent
    int64_t last_progress_ms = 0;      // protected by lock
    bool running = true;               // protected by lock: cleared by stop, or when it ends
    bool alive = false;                // protected by lock: the poller may be poked
    std::atomic<bool> dropped{false};
    std::atomic<uint32_t> unhandled{0};
    std::atomic<int64_t> deadline_ms{0};   // monotonic ms, 0 none
    std::atomic<int64_t> deadline_span_ms{0};   // how long the deadline set last gave

    notify_service *notify = nullptr;
    uint32_t conn_id = 0;
};

std::shared_ptr<buffer_tcp> make_buffer_tcp(const buffer_tcp_limits &limits = buffer_tcp_limits());
