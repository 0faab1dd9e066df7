// locked_set.h - an ordered set that several threads share (viewer and client ids): each operation
// takes the lock once, and senders work on a snapshot so no send holds it.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>

template <class T> class locked_set {
public:
    void insert(T id)
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        ids.insert(id);
    }
    void erase(T id)
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        ids.erase(id);
    }
    std::set<T> snapshot() const
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        return ids;
    }
    size_t size() const
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        return ids.size();
    }

private:
    mutable std::recursive_mutex lock;
    std::set<T> ids;    // protected by lock
};
