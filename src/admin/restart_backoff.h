// restart_backoff.h - when to start a kept-alive outside program again: at once the first time,
// then after a pause that doubles each time it dies soon after a start (1 s up to 60 s), and
// short again once it stayed up for a while.
#pragma once
#include <algorithm>
#include <cstdint>

class restart_backoff {
public:
    restart_backoff(int first_ms = 1000, int max_ms = 60000, int stable_ms = 30000)
        : first_ms(first_ms), max_ms(max_ms), stable_ms(stable_ms) {}

    // Asked on a pass that found the program not running: true when it may be started now.
    bool due(int64_t now_ms)
    {
        if (!ever_started)
            return true;
        if (!waiting) {
            // the first pass that sees it gone since the last start
            bool stayed_up = now_ms - started_ms >= stable_ms;
            delay_ms = stayed_up || delay_ms == 0 ? first_ms : std::min<int64_t>(delay_ms * 2, max_ms);
            next_ms = now_ms + delay_ms;
            waiting = true;
        }
        return now_ms >= next_ms;
    }
    void started(int64_t now_ms)
    {
        ever_started = true;
        waiting = false;
        started_ms = now_ms;
    }
    // A wanted stop or a changed setting: the next start is at once.
    void reset()
    {
        ever_started = waiting = false;
        delay_ms = 0;
    }
    int64_t pause_ms() const { return delay_ms; }

private:
    const int first_ms, max_ms, stable_ms;
    bool ever_started = false;
    bool waiting = false;
    int64_t started_ms = 0;
    int64_t next_ms = 0;
    int64_t delay_ms = 0;
};
