// The ration of answers to datagrams: per sender, in all, refilled with time, bounded table.
#include <gtest/gtest.h>

#include "sender_rate.h"

TEST(sender_rate, rationed_per_sender_and_in_all)
{
    sender_rate r(2, 1, 4, 2, 8);
    const uint32_t a = 0xC0A80132, b = 0xC0A80133;
    int64_t t = 1000;
    EXPECT_TRUE(r.allow(a, t));
    EXPECT_TRUE(r.allow(a, t));
    EXPECT_FALSE(r.allow(a, t));   // a's burst is spent
    EXPECT_TRUE(r.allow(b, t));    // another sender still has its own
    EXPECT_TRUE(r.allow(b, t));
    int more = 0;
    for (uint32_t s = 1; s <= 100; s++)   // a spoofed crowd of senders, more than the table holds
        more += r.allow(0xC0A80164 + s, t);
    EXPECT_EQ(0, more);                   // the total is spent too
    EXPECT_TRUE(r.allow(a, t + 1000));    // both refill with time
    // a second's worth of searches from one sender gets its burst, not thousands
    int answered = 0;
    for (int i = 0; i < 10000; i++)
        answered += r.allow(b, t + 5000 + i / 10);
    EXPECT_EQ(2, answered);
}
