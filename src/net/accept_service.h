// accept_service.h - the TCP server of the framework: accept threads, the connection map, one
// poller thread for every connection's socket and one dispatcher thread, the only caller of the
// server's handler.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "buffer_tcp.h"
#include "packet_queue.h"
#include "tcp_service.h"
#include "worker.h"

// Hash map from connection id to connection, one lock per operation.
class safe_map {
public:
    bool insert(uint32_t id, const std::shared_ptr<buffer_tcp> &conn);
    bool take(uint32_t id, std::shared_ptr<buffer_tcp> *conn);
    bool find(uint32_t id, std::shared_ptr<buffer_tcp> *conn) const;
    std::set<uint32_t> ids() const;
    size_t size() const;

private:
    mutable std::recursive_mutex lock;
    std::unordered_map<uint32_t, std::shared_ptr<buffer_tcp>> items;   // protected by lock
};

// Connections that ended, oldest first; kept a while so that no connection thread is joined
// while it is still reporting its own end.
class safe_list {
public:
    void push_back(const std::shared_ptr<buffer_tcp> &conn);
    bool pop_front(std::shared_ptr<buffer_tcp> *conn);
    size_t size() const;

private:
    mutable std::recursive_mutex lock;
    std::list<std::shared_ptr<buffer_tcp>> items;   // protected by lock
};

class accept_service : public tcp_service, public notify_service {
public:
    // At max_connections open connections a newcomer waiting to be accepted makes room: the
    // connection its server marked idle longest ago (set_idle) is closed; with none idle the
    // newcomer waits until one ends. One peer address (other than loopback, the device itself)
    // holds at most max_per_peer of them: further connections from it are closed at once.
    explicit accept_service(int max_connections = 256,
                            const buffer_tcp_limits &limits = buffer_tcp_limits(),
                            int max_per_peer = 64, bool loopback_exempt = true);
    ~accept_service() override;

    void set_handle(tcp_handle *handle) override;
    bool start(int port1, int port2, bool ipv6) override;
    void stop() override;
    void send(uint32_t conn_id, const vexa::shared_buffer &buf) override;
    void send_to_set(const std::set<uint32_t> &ids, const void *p1, uint32_t n1, const void *p2,
                     uint32_t n2, const void *p3, uint32_t n3, const void *p4, uint32_t n4) override;
    void send_parts(uint32_t conn_id, const void *p1, uint32_t n1, const void *p2, uint32_t n2,
                    const void *p3, uint32_t n3, const void *p4, uint32_t n4) override;
    void send_parts_close(uint32_t conn_id, const void *p1, uint32_t n1, const void *p2, uint32_t n2,
                          const void *p3, uint32_t n3, const void *p4, uint32_t n4) override;
    void close(uint32_t conn_id) override;
    void close_all() override;
    void set_deadline(uint32_t conn_id, int64_t ms) override;
    void post_wake(uint32_t conn_id, int64_t ms) override;
    void set_idle(uint32_t conn_id, bool idle) override;
    tcp_peer_addr peer_address(uint32_t conn_id) override;

    void on_closed(uint32_t conn_id) override;
    void on_data(uint32_t conn_id, vexa::shared_buffer data) override;

    // The port a listening socket is bound to (1 or 2); 0 when it is not listening.
    int bound_port(int which) const;
    size_t connection_count() const { return connections.size(); }

private:
    static const size_t closed_keep = 10;

    void post_event(int type, uint32_t conn_id);
    void push_event(const vexa::shared_buffer &ev);
    void add_connection(uint32_t conn_id, int fd, int event_type);
    bool admit_peer(uint32_t conn_id, const tcp_peer_addr &peer);
    void release_peer(uint32_t conn_id);
    // The table is full: closes the connection idle longest; false when none may be closed.
    bool make_room(int port);
    // Wakes that are due, handed to the handler; the time of the next one (0: none).
    int64_t fire_wakes(int64_t now);
    void dispatch_event(const vexa::shared_buffer &ev);
    void accept_loop(int listen_fd, int event_type);
    void mt2st_loop();

    tcp_handle *handler = nullptr;
    int listen_fd1 = -1;
    int listen_fd2 = -1;
    int port1 = 0;
    int port2 = 0;
    safe_map connections;
    safe_list closed;
    std::atomic<bool> running{false};
    worker_thread accept_thread1;
    worker_thread accept_thread2;
    worker_thread dispatch_thread;
    conn_poller poller;
    // Data events are few per connection (each waits for data_handled), so the bound is only a
    // backstop far above max_connections' worth.
    packet_queue events{"accept service events", 65536};
    const int max_connections;
    const buffer_tcp_limits limits;
    const int max_per_peer;
    const bool loopback_exempt;
    std::mutex peer_lock;
    std::unordered_map<tcp_peer_addr, int, tcp_peer_addr_hash> peer_counts;   // protected by peer_lock
    std::unordered_map<uint32_t, tcp_peer_addr> conn_peer;                    // protected by peer_lock
    std::unordered_map<uint32_t, int64_t> idle_since;   // protected by peer_lock: evictable ones
    std::set<uint32_t> evicting;                        // protected by peer_lock: closed to make room
    std::mutex wake_lock;
    std::multimap<int64_t, uint32_t> wakes;             // protected by wake_lock: due time -> id
};
