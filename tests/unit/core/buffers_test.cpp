// buffers_test.cpp - the shared byte buffer, its shared value and the shared heap block.
#include "tiny_mb.h"
#include "vexa_buffer.h"
#include <gtest/gtest.h>

// Resizing an empty value to zero must not allocate, so data() stays null.
TEST(vexa_buffer, fresh_value_resized_to_zero_has_no_bytes)
{
    vexa::shared_buffer b;
    b.resize(0);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
}

TEST(vexa_buffer, shrinking_keeps_the_block_and_growing_keeps_the_bytes)
{
    vexa::shared_buffer b;
    b.resize(100);
    for (int i = 0; i < 100; i++)
        b.data()[i] = (uint8_t)i;
    uint8_t *block = b.data();
    // Shrinking to 10 changes the size but keeps the block, so growing back to 100 finds the same
    // address and the old byte 99.
    b.resize(10);
    EXPECT_EQ(b.size(), 10u);
    b.resize(100);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.data()[99], 99);
    // Whether or not the block moves, the first 100 bytes must survive.
    b.resize(400);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(b.data()[i], i);
}

TEST(vexa_buffer, reserve_below_size_keeps_size_within_capacity)
{
    vexa::buffer b;
    b.resize(64);
    // A request below the current size changes nothing: capacity stays 64, not 16.
    b.reserve(16);
    EXPECT_LE(b.size(), b.capacity());
    EXPECT_EQ(b.capacity(), 64u);
    EXPECT_EQ(b.size(), 64u);
}

TEST(vexa_buffer, copies_share_bytes_but_not_words)
{
    vexa::shared_buffer a;
    a.assign("abcd", 4);
    a.words[2] = 7;
    // The copy refers to the same bytes but has its own words, so the writes below reach a through
    // data() only.
    vexa::shared_buffer b = a;
    b.words[2] = 1;
    b.data()[0] = 'z';
    EXPECT_EQ(a.data()[0], 'z');
    EXPECT_EQ(a.words[2], 7);
    EXPECT_EQ(b.words[2], 1);
}

TEST(tiny_mb, alloc_twice_replaces_the_block)
{
    tiny_mb m;
    ASSERT_EQ(m.alloc(16), 0);
    EXPECT_EQ(m.size(), 16u);
    // Allocated again without a free in between; the size becomes 32, not 48.
    ASSERT_EQ(m.alloc(32), 0);
    EXPECT_EQ(m.size(), 32u);
    EXPECT_NE(m.data(), nullptr);
}
