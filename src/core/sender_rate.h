// sender_rate.h - the one ration of answers to unauthenticated datagrams: a token bucket per
// sender and one for all senders together, so forged senders cannot make a responder flood the
// network with its answers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>

class sender_rate {
public:
    // Each sender may draw sender_burst answers at once, then sender_per_s a second; all senders
    // together total_burst, then total_per_s. At most max_senders are remembered.
    sender_rate(double sender_burst, double sender_per_s, double total_burst, double total_per_s,
                size_t max_senders = 256);
    // True when an answer to the sender (an IPv4 address, host order) may go out now.
    bool allow(uint32_t sender, int64_t now_ms);

private:
    struct bucket {
        double tokens;
        int64_t at_ms;
    };
    static bool take(bucket &b, double burst, double per_s, int64_t now_ms);

    const double sender_burst, sender_per_s, total_burst, total_per_s;
    const size_t max_senders;
    bucket all;
    std::map<uint32_t, bucket> senders;
};
