// packet_queue.h - FIFO of shared buffers behind one recursive mutex; producers read the size and
// drop at their own bound, so the queue itself never refuses.
#pragma once
#include <deque>
#include <mutex>

#include "vexa_buffer.h"

struct queued_packet {
    bool ok = false;
    vexa::shared_buffer packet;
};

class packet_queue {
public:
    void push(const vexa::shared_buffer &packet)
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        items.push_back(packet);
    }

    queued_packet try_pop()
    {
        queued_packet r;
        std::lock_guard<std::recursive_mutex> g(lock);
        if (!items.empty()) {
            r.ok = true;
            r.packet = items.front();
            items.pop_front();
        }
        return r;
    }

    size_t size() const
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        return items.size();
    }

    bool empty() const
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        return items.empty();
    }

    void clear()
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        items.clear();
    }

private:
    mutable std::recursive_mutex lock;
    std::deque<vexa::shared_buffer> items;   // protected by lock
};
