// packet_queue.h - the one bounded FIFO of shared buffers: a push past the bound is refused and
// counted, the count is reported in a rate-limited line naming the queue, and a consumer can wait
// for a packet with a time-out that wake() ends at once.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "log_limiter.h"
#include "vexa_buffer.h"

struct queued_packet {
    bool ok = false;
    vexa::shared_buffer packet;
};

class packet_queue {
public:
    // name labels the drop report ("NAME queue full, dropped:N"); bound is the most packets held.
    packet_queue(const char *name, size_t bound) : name(name), max_items(bound) {}
    packet_queue(const packet_queue &) = delete;
    packet_queue &operator=(const packet_queue &) = delete;

    // Appends the packet, or drops it (counted, reported) when the queue holds limit packets or
    // more; limit narrows the bound for one kind of packet and never widens it. True when queued.
    bool push(const vexa::shared_buffer &packet, size_t limit = SIZE_MAX);

    queued_packet try_pop();
    // The oldest packet, waiting up to ms for one; not ok after ms, or at once when wake() was
    // called since the last pop_wait and the queue is empty.
    queued_packet pop_wait(int ms);
    // Ends the current and the next pop_wait at once (a stopping consumer's wake-up).
    void wake();

    size_t size() const;
    bool empty() const;
    void clear();

    size_t bound() const { return max_items; }
    // Packets refused at the bound since the queue was made.
    uint64_t dropped() const;

private:
    const char *name;
    const size_t max_items;
    mutable std::mutex lock;
    std::condition_variable ready;
    std::deque<vexa::shared_buffer> items;   // protected by lock
    uint64_t drops = 0;                      // protected by lock
    bool woken = false;                      // protected by lock
    log_limiter drop_log;
};
