// packet_queue.cpp - bounded FIFO with drop counting and a waking pop.
#include "packet_queue.h"

#include <chrono>

// Hands shared buffers from producers to consumers through a deque under one mutex. push() appends
// and signals one waiter, or counts a refusal; both pops take from the front, so packets leave in
// arrival order. wake() sets a flag that the wait condition reads, so a wake-up sent before the
// wait begins is still noticed.
bool packet_queue::push(const vexa::shared_buffer &packet, size_t limit)
{
    if (limit > max_items)
        limit = max_items;
    uint64_t total = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        if (items.size() < limit) {
            items.push_back(packet);
            ready.notify_one();
            return true;
        }
        total = ++drops;
    }
    // Printed after the queue lock is released, so slow output does not hold up consumers; total
    // was copied under the lock.
    drop_log.print("%s queue full, dropped:%llu", name, (unsigned long long)total);
    return false;
}

queued_packet packet_queue::try_pop()
{
    queued_packet r;
    std::lock_guard<std::mutex> g(lock);
    if (!items.empty()) {
        r.ok = true;
        r.packet = std::move(items.front());
        items.pop_front();
    }
    return r;
}

queued_packet packet_queue::pop_wait(int ms)
{
    queued_packet r;
    std::unique_lock<std::mutex> g(lock);
    ready.wait_for(g, std::chrono::milliseconds(ms), [this] { return woken || !items.empty(); });
    // Cleared by the first pop_wait to get here, with or without a packet.
    woken = false;
    if (!items.empty()) {
        r.ok = true;
        r.packet = std::move(items.front());
        items.pop_front();
    }
    return r;
}

void packet_queue::wake()
{
    {
        std::lock_guard<std::mutex> g(lock);
        woken = true;
    }
    ready.notify_all();
}

size_t packet_queue::size() const
{
    std::lock_guard<std::mutex> g(lock);
    return items.size();
}

bool packet_queue::empty() const
{
    std::lock_guard<std::mutex> g(lock);
    return items.empty();
}

void packet_queue::clear()
{
    std::lock_guard<std::mutex> g(lock);
    items.clear();
}

uint64_t packet_queue::dropped() const
{
    std::lock_guard<std::mutex> g(lock);
    return drops;
}
