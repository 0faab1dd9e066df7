// log_limiter.cpp - once-per-period log lines.
#include "log_limiter.h"

#include "timeutil.h"
#include "weblog.h"

#include <cstdarg>
#include <cstdio>

// Thins out repeated log lines. A print or weblog call formats its text only after allow() has
// opened a new period, then write() appends the count that allow() moved into last_held.
// line_limiter keeps one log_limiter per distinct finished text, so it must format first and look
// up afterwards. It holds its own lock across the lookup, the decision and the write.
bool log_limiter::allow()
{
    std::lock_guard<std::mutex> g(lock);
    int64_t now = monotonic_ms();
    if (next_ms != 0 && now < next_ms) {
        held++;
        return false;
    }
    next_ms = now + period_ms;
    // With three calls refused in a period, the next allowed one sets last_held to 3 and its line
    // ends in " (3 more)".
    last_held = held;
    held = 0;
    return true;
}

void log_limiter::reset()
{
    std::lock_guard<std::mutex> g(lock);
    next_ms = 0;
    held = 0;
    last_held = 0;
}

uint64_t log_limiter::suppressed() const
{
    std::lock_guard<std::mutex> g(lock);
    return last_held;
}

void log_limiter::emit(bool to_weblog, const char *fmt, va_list ap)
{
    if (!allow())
        return;
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    write(to_weblog, line);
}

void log_limiter::write(bool to_weblog, const char *text)
{
    char line[1024];
    // The text goes through "%s" because it is already formatted and may contain percent signs.
    int n = snprintf(line, sizeof line, "%s", text);
    uint64_t held = suppressed();
    if (held && n >= 0 && (size_t)n < sizeof line)
        snprintf(line + n, sizeof line - n, " (%llu more)", (unsigned long long)held);
    if (to_weblog)
        weblog_write("%s", line);
    else
        printf("%s\n", line);
}

void log_limiter::print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(false, fmt, ap);
    va_end(ap);
}

void log_limiter::weblog(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(true, fmt, ap);
    va_end(ap);
}

bool line_limiter::weblog(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(lock);
    // the texts follow the settings, so they are few; a flood of new ones starts afresh
    if (lines.size() >= 64 && !lines.count(line))
        lines.clear();
    // A text not seen before gets an empty slot here, and its new limiter allows the first line at
    // once.
    std::unique_ptr<log_limiter> &slot = lines[line];
    if (!slot)
        slot.reset(new log_limiter(period_ms));
    if (!slot->allow())
        return false;
    slot->write(true, line);
    return true;
}

void line_limiter::reset()
{
    std::lock_guard<std::mutex> g(lock);
    lines.clear();
}
