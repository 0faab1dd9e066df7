// log_limiter.h - the one rate limit for repeated log lines: a line that may come many times a
// second (a full queue, a failing accept, a slow reader) is printed at most once per period, with
// the count of the ones held back since.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class log_limiter {
public:
    explicit log_limiter(int period_ms = 10000) : period_ms(period_ms) {}

    // True when a line may be printed now (and restarts the period); false counts one held back.
    bool allow();
    // The next allow() is true again (a restarted component reports its first line at once).
    void reset();
    // Lines held back before the last allow() that returned true.
    uint64_t suppressed() const;

    // printf to stdout when allowed; a line after held-back ones ends with " (N more)".
    void print(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // The same into the status log (weblog_write).
    void weblog(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    friend class line_limiter;
    void emit(bool to_weblog, const char *fmt, va_list ap);
    // The line, after an allow() that returned true, with the count held back.
    void write(bool to_weblog, const char *line);

    mutable std::mutex lock;
    const int period_ms;
    int64_t next_ms = 0;       // protected by lock
    uint64_t held = 0;         // lines held back in the current period; protected by lock
    uint64_t last_held = 0;    // protected by lock
};

// Lines of many kinds from one component (refused values, a daemon that will not start, the
// outcome of a retry): each distinct text reaches the status log at most once per period, a
// different one at once.
class line_limiter {
public:
    explicit line_limiter(int period_ms = 10000) : period_ms(period_ms) {}

    // True when the line was written.
    bool weblog(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Every text is news again (the state they describe has changed meanwhile).
    void reset();

private:
    std::mutex lock;
    const int period_ms;
    std::map<std::string, std::unique_ptr<log_limiter>> lines;   // protected by lock; bounded
};
