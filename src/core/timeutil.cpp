// timeutil.cpp - run-time counter, clock validity, clock setting, uptime and host lookup.
#include "timeutil.h"

#include "shell.h"
#include "thread_registry.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

int64_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonic_ms()
{
    return monotonic_us() / 1000;
}

int64_t monotonic_s()
{
    return monotonic_us() / 1000000;
}

int run_timer::start()
{
    if (worker.running())
        return 0;
    return worker.start("run_timer", [this] { run(); });
}

void run_timer::stop()
{
    worker.stop();
}

void run_timer::run()
{
    thread_register("run_timer");
    while (worker.wait_for(1000))
        seconds++;
    thread_unregister(false);
}

run_timer &get_run_timer()
{
    static run_timer *timer = new run_timer;
    return *timer;
}

void start_run_timer()
{
    get_run_timer().start();
}

uint64_t get_run_time()
{
    return get_run_timer().count();
}

int minutes_since_midnight_at(time_t t)
{
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return -1;
    int year = tm.tm_year + 1900;
    if (year <= 2017 || (year == 2018 && tm.tm_mon + 1 <= 5))
        return -1;
    return tm.tm_hour * 60 + tm.tm_min;
}

int minutes_since_midnight()
{
    return minutes_since_midnight_at(time(nullptr));
}

void set_system_date(time_t t)
{
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return;
    set_date_from_fields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void set_date_from_fields(int year, int month, int day, int hour, int minute, int second)
{
    if (year < 2018)
        return;
    char cmd[128];
    snprintf(cmd, sizeof cmd, "date -s %04d.%02d.%02d-%02d:%02d:%02d", year, month, day, hour, minute,
             second);
    puts(cmd);
    device_command(cmd, false);
}

// Recorded while the program starts, before main.
static const int64_t start_seconds = monotonic_s();

int uptime_seconds()
{
    return (int)(monotonic_s() - start_seconds);
}

static std::atomic<host_lookup_hook> lookup_hook{nullptr};

void set_host_lookup_hook(host_lookup_hook hook)
{
    lookup_hook = hook;
}

std::string resolve_host_ip(const char *host)
{
    if (host_lookup_hook hook = lookup_hook.load())
        return hook(host);
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        return "";
    }
    std::string ip;
    for (struct addrinfo *a = res; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        rc = getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        if (rc == 0) {
            ip = text;
            break;
        }
        fprintf(stderr, "error in getnameinfo: %s \n", gai_strerror(rc));
    }
    freeaddrinfo(res);
    return ip;
}

namespace {

// What a lookup thread shares with the caller waiting for it; the last of the two frees it.
struct pending_lookup {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;      // protected by lock
    std::string ip;         // protected by lock
};

std::atomic<int> lookups_running{0};

} // namespace

std::string resolve_host_ip_within(const std::string &host, int timeout_ms, const std::function<bool()> &stop)
{
    struct in_addr numeric;
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &numeric) == 1)
        return host;
    if (lookups_running.fetch_add(1) >= max_pending_lookups) {
        lookups_running--;
        return "";
    }
    auto pending = std::make_shared<pending_lookup>();
    try {
        std::thread([pending, host] {
            std::string ip = resolve_host_ip(host.c_str());
            {
                std::lock_guard<std::mutex> g(pending->lock);
                pending->ip = ip;
                pending->done = true;
            }
            pending->done_cv.notify_all();
            lookups_running--;
        }).detach();
    } catch (const std::system_error &) {
        lookups_running--;
        return "";
    }
    const int64_t until = monotonic_ms() + timeout_ms;
    std::unique_lock<std::mutex> g(pending->lock);
    while (!pending->done) {
        int64_t left = until - monotonic_ms();
        if (left <= 0 || (stop && stop()))
            return "";
        // short slices: stop() is looked at while the resolver is slow
        pending->done_cv.wait_for(g, std::chrono::milliseconds(left < 100 ? left : 100));
    }
    return pending->ip;
}
