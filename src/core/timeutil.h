// timeutil.h - clock helpers: the process's one monotonic clock, the run-time counter thread, the
// minute of the day for the reboot plan, setting the system clock, seconds since start, and numeric
// host lookup.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "worker.h"

// The one monotonic clock (CLOCK_MONOTONIC): every interval, time-out and rate limit is measured
// with it, so setting the wall clock moves none of them.
int64_t monotonic_us();
int64_t monotonic_ms();
int64_t monotonic_s();

// Counts one per second of sleep while running; the status page shows the count.
class run_timer {
public:
    // 0, or -1 when the thread cannot be started.
    int start();
    void stop();
    uint64_t count() const { return seconds.load(); }

private:
    void run();

    std::atomic<uint64_t> seconds{0};
    worker_thread worker;
};

// The process's one timer, created on first use and never destroyed.
run_timer &get_run_timer();
void start_run_timer();
uint64_t get_run_time();

// Local hour * 60 + minute, or -1 while the clock is not yet set (before June 2018).
int minutes_since_midnight();
int minutes_since_midnight_at(time_t t);

// Sets the clock with "date -s"; times before 2018 are ignored.
void set_system_date(time_t t);
void set_date_from_fields(int year, int month, int day, int hour, int minute, int second);

// Seconds since the program started (monotonic, so a clock change does not move it).
int uptime_seconds();

// The numeric IPv4 address of a host name or dotted quad; empty when it does not resolve.
std::string resolve_host_ip(const char *host);
// The same within timeout_ms, and given up at once when stop() turns true: a name goes to a
// lookup thread of its own, which the caller leaves to finish by itself, so neither a slow
// resolver nor a stop waits on it. At most max_pending_lookups run at once; above that the
// lookup fails at once. A dotted quad needs no lookup.
constexpr int max_pending_lookups = 8;
std::string resolve_host_ip_within(const std::string &host, int timeout_ms, const std::function<bool()> &stop);
// Tests answer the lookups of resolve_host_ip instead of the system; nullptr restores it.
using host_lookup_hook = std::string (*)(const char *host);
void set_host_lookup_hook(host_lookup_hook hook);
