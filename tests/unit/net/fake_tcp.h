// A tcp_service that records what would be sent, for tests of the HTTP layers.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tcp_service.h"

class fake_tcp : public tcp_service {
public:
    struct sent {
        uint32_t id;
        std::string bytes;
        bool close_after;
    };

    void set_handle(tcp_handle *) override {}
    bool start(int, int, bool) override { return true; }
    void stop() override {}
    void send(uint32_t id, const vexa::shared_buffer &b) override
    {
        std::lock_guard<std::mutex> g(lock);
        log.push_back({id, std::string((const char *)b.data(), b.size()), b.words[tcp_word_close_after] != 0});
    }
    void send_to_set(const std::set<uint32_t> &ids, const void *p1, uint32_t n1, const void *p2, uint32_t n2,
                     const void *p3, uint32_t n3, const void *p4, uint32_t n4) override
    {
        vexa::shared_buffer b = tcp_join_parts(p1, n1, p2, n2, p3, n3, p4, n4);
        for (uint32_t id : ids)
            send(id, b);
    }
    void send_parts(uint32_t id, const void *p1, uint32_t n1, const void *p2, uint32_t n2, const void *p3,
                    uint32_t n3, const void *p4, uint32_t n4) override
    {
        send(id, tcp_join_parts(p1, n1, p2, n2, p3, n3, p4, n4));
    }
    void send_parts_close(uint32_t id, const void *p1, uint32_t n1, const void *p2, uint32_t n2,
                          const void *p3, uint32_t n3, const void *p4, uint32_t n4) override
    {
        vexa::shared_buffer b = tcp_join_parts(p1, n1, p2, n2, p3, n3, p4, n4);
        b.words[tcp_word_close_after] = 1;
        send(id, b);
    }
    void close(uint32_t) override {}
    void close_all() override {}
    void set_deadline(uint32_t id, int64_t ms) override
    {
        std::lock_guard<std::mutex> g(lock);
        deadlines[id].push_back(ms);
    }

    void post_wake(uint32_t id, int64_t ms) override
    {
        std::lock_guard<std::mutex> g(lock);
        wakes[id].push_back(ms);
    }
    void set_idle(uint32_t id, bool is_idle) override
    {
        std::lock_guard<std::mutex> g(lock);
        idle[id] = is_idle;
    }

    // Everything sent to one id, concatenated.
    std::string to(uint32_t id)
    {
        std::lock_guard<std::mutex> g(lock);
        std::string r;
        for (auto &s : log)
            if (s.id == id)
                r += s.bytes;
        return r;
    }
    bool closed(uint32_t id)
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto &s : log)
            if (s.id == id && s.close_after)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        log.clear();
    }

    std::mutex lock;
    std::vector<sent> log;
    std::map<uint32_t, std::vector<int64_t>> deadlines;   // every deadline set, per id
    std::map<uint32_t, std::vector<int64_t>> wakes;       // every wake asked for, per id
    std::map<uint32_t, bool> idle;                        // what the server said last, per id
};

inline vexa::shared_buffer chunk(const std::string &s)
{
    vexa::shared_buffer b;
    b.assign(s.data(), (uint32_t)s.size());
    return b;
}
