// ring_buffer_test.cpp - the byte rings against a std::deque model, their growth rules and caps.
#include "ring_buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <thread>
#include <vector>

// Checks two byte queues, ring_buffer and byte_fifo, first with small fixed cases and then with
// long random runs mirrored in a std::deque. Both keep at least one byte free, so a write must be
// strictly smaller than the free room. They report differently: ring_buffer returns the byte count
// and refuses zero lengths, while byte_fifo returns 0 and accepts them. Test data counts upward
// modulo 256, so a lost, repeated or misplaced byte shows up as a wrong value. A final test runs
// byte_fifo between two threads.
static std::vector<uint8_t> seq(uint32_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = (uint8_t)(first + i);
    return v;
}

TEST(ring_buffer, grows_only_when_a_write_does_not_leave_room)
{
    // 511 bytes leave one free in 512, but 512 bytes would fill it, so the capacity doubles to
    // 1024.
    struct { uint32_t len; uint32_t capacity; } cases[] = {{511, 512}, {512, 1024}, {2000, 2048}};
    for (const auto &c : cases) {
        ring_buffer r;
        std::vector<uint8_t> in = seq(c.len), out(c.len);
        EXPECT_EQ((int)c.len, r.write(in.data(), c.len));
        EXPECT_EQ(c.capacity, r.capacity()) << c.len;
        EXPECT_EQ((int)c.len, r.read(out.data(), c.len));
        EXPECT_EQ(in, out);
    }
}

TEST(ring_buffer, refuses_empty_and_partial_reads)
{
    ring_buffer r;
    uint8_t b[8] = {1, 2, 3};
    EXPECT_EQ(-1, r.write(b, 0));
    EXPECT_EQ(3, r.write(b, 3));
    EXPECT_EQ(-1, r.read(b, 0));
    // Asking for 4 with 3 held fails as a whole: nothing is handed out and the size stays 3.
    EXPECT_EQ(-1, r.read(b, 4));
    EXPECT_EQ(3u, r.size());
    r.reset();
    EXPECT_EQ(0u, r.size());
    EXPECT_EQ(-1, r.read(b, 1));
}

TEST(ring_buffer, stops_growing_at_its_cap)
{
    ring_buffer r(4096);
    std::vector<uint8_t> chunk = seq(1000);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(1000, r.write(chunk.data(), 1000));
    EXPECT_EQ(-1, r.write(chunk.data(), 1000));    // 5000 bytes would need 8192
    EXPECT_EQ(4000u, r.size());
    EXPECT_EQ(4096u, r.capacity());
    // 4000 + 95 = 4095 leaves the one free byte that 4096 requires.
    EXPECT_EQ(95, r.write(chunk.data(), 95));      // still room below the cap
}

TEST(byte_fifo, write_needs_strictly_more_room_than_it_writes)
{
    byte_fifo f(16);
    std::vector<uint8_t> b = seq(16);
    ASSERT_EQ(0, f.write(b.data(), 10));
    // Six bytes are free, yet writing six would fill the buffer, so it is refused and the size
    // stays 10.
    EXPECT_EQ(-1, f.write(b.data(), 6));
    EXPECT_EQ(10u, f.size());
    EXPECT_EQ(0, f.write(b.data(), 5));
    EXPECT_EQ(15u, f.size());
}

TEST(byte_fifo, peek_skip_and_zero_lengths)
{
    byte_fifo f(16);
    std::vector<uint8_t> in = seq(8, 1), out(8);
    ASSERT_EQ(0, f.write(in.data(), 8));
    EXPECT_EQ(0, f.peek(out.data(), 3));
    EXPECT_EQ(8u, f.size());
    EXPECT_EQ(0, f.skip(2));
    EXPECT_EQ(0, f.read(out.data(), 0));
    // The peek took nothing and the skip took 2 of 8, so 6 remain; asking for 7 must fail without
    // consuming any of them.
    EXPECT_EQ(-1, f.read(out.data(), 7));
    EXPECT_EQ(-1, f.skip(7));
    EXPECT_EQ(0, f.read(out.data(), 6));
    EXPECT_EQ(std::vector<uint8_t>(in.begin() + 2, in.end()), std::vector<uint8_t>(out.begin(), out.begin() + 6));
}

TEST(byte_fifo, default_capacity_and_zero_mean_128k)
{
    byte_fifo a, b(0);
    EXPECT_EQ(0x20000u, a.capacity());
    EXPECT_EQ(0x20000u, b.capacity());
}

TEST(byte_fifo, write_grow_keeps_order_and_refuses_past_its_cap)
{
    byte_fifo f(16, 64);
    std::vector<uint8_t> a = seq(12, 0), b = seq(30, 12), out(42);
    ASSERT_EQ(0, f.write(a.data(), 12));
    ASSERT_EQ(0, f.skip(6));
    ASSERT_EQ(0, f.write(a.data(), 6));    // wraps past the end
    // 12 held plus 30 new is 42, so 16 doubles past 32 to 64. Growing has to put the wrapped bytes
    // back in order, which the final comparison checks.
    ASSERT_EQ(0, f.write_grow(b.data(), 30));
    EXPECT_EQ(64u, f.capacity());
    EXPECT_EQ(-1, f.write_grow(b.data(), 30));    // would need 128
    EXPECT_EQ(42u, f.size());
    ASSERT_EQ(0, f.read(out.data(), 42));
    std::vector<uint8_t> want(a.begin() + 6, a.end());
    want.insert(want.end(), a.begin(), a.begin() + 6);
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(want, out);
}

TEST(byte_fifo, write_grow_of_a_huge_length_cannot_wrap_the_capacity)
{
    byte_fifo f;
    // Only one source byte exists, so a refusal that came after copying began would read beyond
    // it.
    uint8_t dummy = 0;
    // doubling toward 0xFFFFFFF0 would wrap a 32-bit capacity; it must refuse before copying
    EXPECT_EQ(-1, f.write_grow(&dummy, 0xFFFFFFF0u));
    EXPECT_EQ(0u, f.size());
    EXPECT_LE(f.capacity(), byte_fifo::default_max_capacity);
}

// Random writes, reads, peeks, skips, grows and resets, checked byte for byte against a deque.
TEST(byte_fifo, random_operations_match_a_deque)
{
    // The fixed seed repeats the same sequence of operations on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(12345);
    byte_fifo f(16, 1024);
    std::deque<uint8_t> model;
    uint32_t cap = 16;
    uint8_t next = 0;
    for (int op = 0; op < 20000; op++) {
        uint32_t len = rng() % 40;
        std::vector<uint8_t> buf(len), got(len);
        switch (rng() % 6) {
        case 0:
        case 1: {
            for (auto &b : buf)
                b = next++;
            // The model never reaches cap, so this unsigned subtraction cannot wrap, and a zero
            // length always fits.
            bool fits = len < cap - model.size();
            ASSERT_EQ(fits ? 0 : -1, f.write(buf.data(), len));
            if (fits)
                model.insert(model.end(), buf.begin(), buf.end());
            else
                next -= len;
            break;
        }
        case 2: {
            for (auto &b : buf)
                b = next++;
            // Predicts the doubling: with cap 16, 10 bytes held and len 30, need goes 16, 32, 64
            // and stops because 30 < 54. A refused grow must leave cap as it was.
            uint64_t need = cap;
            while (len >= need - model.size())
                need *= 2;
            bool fits = need <= 1024;
            ASSERT_EQ(fits ? 0 : -1, f.write_grow(buf.data(), len));
            if (fits) {
                cap = (uint32_t)need;
                model.insert(model.end(), buf.begin(), buf.end());
            } else {
                // Takes back the values of the refused bytes so that the next accepted write
                // continues the count.
                next -= len;
            }
            break;
        }
        case 3:
        case 4: {
            bool peek = rng() % 2;
            bool held = len <= model.size();
            ASSERT_EQ(held ? 0 : -1, peek ? f.peek(got.data(), len) : f.read(got.data(), len));
            if (held) {
                ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin()));
                // A peek leaves the model alone, so the size check after the switch catches a peek
                // that consumes.
                if (!peek)
                    model.erase(model.begin(), model.begin() + len);
            }
            break;
        }
        case 5:
            if (rng() % 50 == 0) {
                // cap is not touched here: a reset empties the fifo but must keep the capacity it
                // has grown to.
                f.reset();
                model.clear();
            } else if (len <= model.size()) {
                ASSERT_EQ(0, f.skip(len));
                model.erase(model.begin(), model.begin() + len);
            } else {
                ASSERT_EQ(-1, f.skip(len));
            }
            break;
        }
        ASSERT_EQ(model.size(), f.size());
        ASSERT_EQ(cap, f.capacity());
    }
}

TEST(ring_buffer, random_operations_match_a_deque)
{
    std::mt19937 rng(777);
    ring_buffer r(8192);
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int op = 0; op < 20000; op++) {
        uint32_t len = rng() % 700;
        std::vector<uint8_t> buf(len);
        if (rng() % 2) {
            for (auto &b : buf)
                b = next++;
            // Starts from the real capacity, so this run predicts acceptance and refusal rather
            // than the capacity itself. The loop relies on that capacity being above zero, since
            // doubling zero would never end.
            uint64_t need = r.capacity();
            while (len >= need - model.size())
                need *= 2;
            // Unlike byte_fifo, a zero length is expected to fail here even when there is room.
            bool ok = len > 0 && need <= 8192;
            ASSERT_EQ(ok ? (int)len : -1, r.write(buf.data(), len));
            if (ok)
                model.insert(model.end(), buf.begin(), buf.end());
            else
                next -= len;
        } else {
            bool ok = len > 0 && len <= model.size();
            ASSERT_EQ(ok ? (int)len : -1, r.read(buf.data(), len));
            if (ok) {
                ASSERT_TRUE(std::equal(buf.begin(), buf.end(), model.begin()));
                model.erase(model.begin(), model.begin() + len);
            }
        }
        ASSERT_EQ(model.size(), r.size());
        if (rng() % 500 == 0) {
            r.reset();
            model.clear();
        }
    }
}

TEST(byte_fifo, producer_and_consumer_threads_see_the_bytes_in_order)
{
    byte_fifo f(256);
    const uint32_t total = 200000;
    std::thread producer([&] {
        uint8_t next = 0;
        uint32_t sent = 0;
        while (sent < total) {
            // Chunks of 37 and 23 bytes do not divide 256, so the copies meet the end of the
            // buffer at changing offsets.
            uint8_t chunk[37];
            uint32_t n = std::min<uint32_t>(sizeof chunk, total - sent);
            for (uint32_t i = 0; i < n; i++)
                chunk[i] = (uint8_t)(next + i);
            // The counters advance only after an accepted write, so a refused chunk is rebuilt
            // with the same bytes and tried again.
            if (f.write(chunk, n) == 0) {
                next += n;
                sent += n;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint8_t expect = 0;
    uint32_t got = 0;
    // Mismatches are collected in a flag because a fatal assertion would return before join, and
    // destroying a joinable std::thread terminates the process.
    bool in_order = true;
    while (got < total) {
        uint8_t chunk[23];
        // The last request must shrink to what is left: 200000 is 8695 * 23 + 15, and a read of 23
        // with only 15 bytes to come would be refused forever.
        uint32_t n = std::min<uint32_t>(sizeof chunk, total - got);
        if (f.read(chunk, n) != 0) {
            std::this_thread::yield();
            continue;
        }
        for (uint32_t i = 0; i < n; i++)
            in_order = in_order && chunk[i] == (uint8_t)(expect + i);
        expect += n;
        got += n;
    }
    producer.join();
    EXPECT_TRUE(in_order);
}
