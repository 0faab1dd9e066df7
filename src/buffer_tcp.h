// buffer_tcp.h - one TCP connection: its own small thread reads the socket into data events and
// writes the bounded send queue, so a slow peer never holds up the threads that queue to it.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "tcp_service.h"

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

class buffer_tcp {
public:
    explicit buffer_tcp(const buffer_tcp_limits &limits = buffer_tcp_limits());
    ~buffer_tcp();
    buffer_tcp(const buffer_tcp &) = delete;
    buffer_tcp &operator=(const buffer_tcp &) = delete;

    void bind_notify(uint32_t conn_id, notify_service *notify);
    // Takes the descriptor (non-blocking) and starts the connection thread. On failure the
    // descriptor is closed and on_closed is reported at once.
    void start(int fd);
    // Sends what the socket takes at once while nothing waits, queues the rest; never blocks.
    // Drops the connection when the peer is too far behind.
    void send(const vexa::shared_buffer &buf);
    // Asks the thread to end; the thread closes the socket itself.
    void stop();
    // The connection ends ms from now; 0 clears the deadline.
    void set_deadline(int64_t ms);
    // The dispatcher handled n received bytes of this connection.
    void data_handled(uint32_t n);
    // True once the connection was dropped for being too slow.
    bool was_dropped() const { return dropped; }

private:
    struct queued {
        vexa::shared_buffer buf;
        int64_t queued_ms;
    };

    static void *thread_main(void *self);
    void run();
    void wake();                       // must be called with lock held
    bool too_slow(int64_t now) const;  // must be called with lock held
    bool read_once(uint32_t peer, bool closing);
    int flush(int64_t now, bool *closing);

    const buffer_tcp_limits limits;
    int fd = -1;
    int wake_fd = -1;
    pthread_t thread;
    bool thread_started = false;

    std::mutex lock;
    std::deque<queued> send_queue;     // protected by lock
    uint64_t queued_bytes = 0;         // protected by lock
    uint32_t front_sent = 0;           // protected by lock: bytes of the front buffer already sent
    int64_t last_progress_ms = 0;      // protected by lock
    bool running = true;               // protected by lock: cleared by stop, or when the thread ends
    bool alive = false;                // protected by lock: wake_fd may be written
    std::atomic<bool> dropped{false};
    std::atomic<uint32_t> unhandled{0};
    std::atomic<int64_t> deadline_ms{0};   // monotonic ms, 0 none

    notify_service *notify = nullptr;
    uint32_t conn_id = 0;
};

std::shared_ptr<buffer_tcp> make_buffer_tcp(const buffer_tcp_limits &limits = buffer_tcp_limits());
