// sender_rate.cpp - token buckets per sender and in all.
#include "sender_rate.h"

#include <iterator>

sender_rate::sender_rate(double sb, double sp, double tb, double tp, size_t ms)
    : sender_burst(sb), sender_per_s(sp), total_burst(tb), total_per_s(tp), max_senders(ms), all{tb, 0}
{
}

bool sender_rate::take(bucket &b, double burst, double per_s, int64_t now_ms)
{
    if (now_ms > b.at_ms) {
        b.tokens += (double)(now_ms - b.at_ms) * per_s / 1000.0;
        b.at_ms = now_ms;
    }
    if (b.tokens > burst)
        b.tokens = burst;
    if (b.tokens < 1)
        return false;
    b.tokens -= 1;
    return true;
}

bool sender_rate::allow(uint32_t sender, int64_t now_ms)
{
    auto it = senders.find(sender);
    if (it == senders.end()) {
        if (senders.size() >= max_senders) {
            // A sender whose bucket has filled again is no different from a new one.
            const double full_ms = sender_per_s > 0 ? sender_burst * 1000.0 / sender_per_s : 0;
            for (auto i = senders.begin(); i != senders.end();)
                i = (double)(now_ms - i->second.at_ms) >= full_ms ? senders.erase(i) : std::next(i);
            if (senders.size() >= max_senders)
                senders.clear();   // the total bucket still bounds what they all get
        }
        it = senders.emplace(sender, bucket{sender_burst, now_ms}).first;
    }
    // The sender's share first, so one noisy sender does not use up the others' answers.
    if (!take(it->second, sender_burst, sender_per_s, now_ms))
        return false;
    return take(all, total_burst, total_per_s, now_ms);
}
