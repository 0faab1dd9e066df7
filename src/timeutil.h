// timeutil.h - clock helpers: the run-time counter thread, the minute of the day for the reboot
// plan, setting the system clock, seconds since start, and numeric host lookup.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

// Counts one per second of sleep while running; the status page shows the count.
class run_timer {
public:
    void start();
    void stop();
    uint64_t count() const { return seconds.load(); }

private:
    void run();

    std::atomic<uint64_t> seconds{0};
    std::atomic<bool> running{false};
    std::thread thread;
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
