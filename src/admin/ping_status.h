// ping_status.h - the connectivity watchdog: every 10 s it pings well-known hosts by name, public
// DNS servers by address and the default gateway, publishes the state 1..4 (-1 before the first
// round), and re-applies the network once at the third unreachable round in a row.
#pragma once

#include "worker.h"

#include <atomic>
#include <mutex>
#include <string>

class ping_status {
public:
    // Pauses of one round; tests shorten them.
    struct timing {
        int round_ms = 10000;
        int name_pause_ms = 200;
        int address_pause_ms = 300;
    };

    int start(const timing &t);
    int start() { return start(timing()); }
    void stop();
    int get() const { return state.load(); }
    // One classification round: 1 by name, 2 by address only, 3 gateway only, 4 unreachable.
    int check_connectivity();
    // Reconfigurations done so far (network re-applied or lease poll forced).
    int reconfigurations() const { return reconfigured_count.load(); }

private:
    void run();
    void reconfigure();

    std::atomic<int> state{-1};
    int failures = 0;
    bool reconfigured = false;
    std::atomic<int> reconfigured_count{0};
    timing times;
    worker_thread worker;
    std::mutex start_lock;
    bool started = false;    // protected by start_lock
};

// The six names and four addresses probed before the gateway.
extern const char *const ping_host_names[6];
extern const char *const ping_dns_addresses[4];

// "ping HOST -4 -c 2 -W 2", quiet: 0 when a reply came. A host that is not a plain name or
// address is never run.
int ping_host(const std::string &host);

ping_status &get_ping_status_instance();
void start_ping_status();
int get_ping_status();
