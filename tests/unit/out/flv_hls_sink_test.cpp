// flv_hls_sink_test.cpp - the FLV splitter on whole and damaged streams in any chunking, and the
// HLS segment sink's numbering.
#include "flv_splitter.h"
#include "hls_segment_sink.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

struct piece {
    std::vector<uint8_t> bytes;
    int kind;
};
std::vector<piece> pieces;

void capture(int channel, const uint8_t *data, int len, int kind)
{
    ASSERT_EQ(0, channel);
    pieces.push_back({std::vector<uint8_t>(data, data + len), kind});
}

std::vector<uint8_t> tag(uint8_t type, std::vector<uint8_t> data)
{
    uint32_t n = (uint32_t)data.size();
    std::vector<uint8_t> t = {type, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, 0, 0, 0, 0, 0, 0, 0};
    t.insert(t.end(), data.begin(), data.end());
    uint32_t prev = n + 11;
    t.insert(t.end(), {(uint8_t)(prev >> 24), (uint8_t)(prev >> 16), (uint8_t)(prev >> 8), (uint8_t)prev});
    return t;
}

const std::vector<uint8_t> file_header = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};

// Header, the three header tags, then key video, delta video, audio.
std::vector<std::vector<uint8_t>> sample_tags()
{
    return {tag(18, std::vector<uint8_t>(40, 2)), tag(9, {0x17, 0, 0, 0, 1, 2, 3}),
            tag(8, {0xAF, 0, 0x11, 0x90}),        tag(9, std::vector<uint8_t>(300, 0x17)),
            tag(9, std::vector<uint8_t>(120, 0x27)), tag(8, std::vector<uint8_t>(50, 0xAF))};
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &parts)
{
    std::vector<uint8_t> all;
    for (auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

void feed(flv_splitter &s, const std::vector<uint8_t> &bytes, std::vector<int> sizes)
{
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); i++) {
        size_t n = std::min(bytes.size() - at, (size_t)sizes[i % sizes.size()]);
        s.push(0, bytes.data() + at, (int)n);
        at += n;
    }
}

} // namespace

TEST(flv_splitter, pieces_rebuild_the_stream_in_any_chunking)
{
    auto tags = sample_tags();
    std::vector<uint8_t> stream = file_header;
    auto body = concat(tags);
    stream.insert(stream.end(), body.begin(), body.end());
    const std::vector<std::vector<int>> chunkings = {{1}, {12, 5}, {7, 400}, {13}, {100000}};
    for (const auto &sizes : chunkings) {
        flv_splitter s;
        s.set_output(capture);
        pieces.clear();
        feed(s, stream, sizes);
        ASSERT_EQ(4u, pieces.size()) << "first chunk " << sizes[0];
        EXPECT_EQ(3, pieces[0].kind);
        EXPECT_EQ(13 + tags[0].size() + tags[1].size() + tags[2].size(), pieces[0].bytes.size());
        EXPECT_EQ(1, pieces[1].kind);
        EXPECT_EQ(0, pieces[2].kind);
        EXPECT_EQ(2, pieces[3].kind);
        std::vector<uint8_t> rebuilt;
        for (auto &p : pieces)
            rebuilt.insert(rebuilt.end(), p.bytes.begin(), p.bytes.end());
        EXPECT_EQ(stream, rebuilt);
        EXPECT_EQ(0u, s.skipped_bytes());
    }
}

TEST(flv_splitter, resynchronises_after_bytes_that_are_no_tag)
{
    auto tags = sample_tags();
    std::vector<uint8_t> stream = file_header;
    auto head = concat({tags[0], tags[1], tags[2]});
    stream.insert(stream.end(), head.begin(), head.end());
    // Junk between tags: a tag head claiming 16 MiB, one whose trailing size is wrong, noise.
    std::vector<uint8_t> junk = {9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
    auto bad_prev = tag(9, {0x27, 1, 2});
    bad_prev.back() ^= 0x55;
    junk.insert(junk.end(), bad_prev.begin(), bad_prev.end());
    junk.insert(junk.end(), {0x33, 0x44, 8, 0, 0});
    stream.insert(stream.end(), junk.begin(), junk.end());
    auto tail = concat({tags[3], tags[4], tags[5]});
    stream.insert(stream.end(), tail.begin(), tail.end());

    for (int chunk : {1, 9, 4096}) {
        flv_splitter s;
        s.set_output(capture);
        pieces.clear();
        feed(s, stream, {chunk});
        ASSERT_EQ(4u, pieces.size()) << chunk;
        EXPECT_EQ(3, pieces[0].kind);
        EXPECT_EQ(tags[3], pieces[1].bytes);
        EXPECT_EQ(tags[4], pieces[2].bytes);
        EXPECT_EQ(tags[5], pieces[3].bytes);
        EXPECT_EQ(junk.size(), s.skipped_bytes());
    }
}

TEST(flv_splitter, fifo_stays_bounded_and_recovers)
{
    flv_splitter s;
    s.set_output(capture);
    pieces.clear();
    // A plausible tag head claiming 4 MiB that never completes, then a flood.
    std::vector<uint8_t> stream = file_header;
    std::vector<uint8_t> stuck = {9, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    stream.insert(stream.end(), stuck.begin(), stuck.end());
    s.push(0, stream.data(), (int)stream.size());
    std::vector<uint8_t> flood(1 << 20, 0x27);
    for (int i = 0; i < 12; i++)
        s.push(0, flood.data(), (int)flood.size());
    EXPECT_TRUE(pieces.empty());
    EXPECT_GT(s.skipped_bytes(), 0u);
    // The stream is cut off; a reset (the muxer opened again) starts cleanly.
    s.reset();
    auto tags = sample_tags();
    std::vector<uint8_t> fresh = file_header;
    auto body = concat(tags);
    fresh.insert(fresh.end(), body.begin(), body.end());
    s.push(0, fresh.data(), (int)fresh.size());
    ASSERT_EQ(4u, pieces.size());
    EXPECT_EQ(3, pieces[0].kind);
}

TEST(flv_splitter, other_channels_are_ignored)
{
    pieces.clear();
    flv_splitter_get(0).set_output(capture);
    EXPECT_EQ(0, flv_splitter_push(1, file_header.data(), (int)file_header.size()));
    flv_splitter_get(0).set_output(nullptr);
    EXPECT_TRUE(pieces.empty());
}

namespace {
std::vector<vexa::shared_buffer> segments;
void capture_segment(int, const vexa::shared_buffer &b)
{
    segments.push_back(b);
}
} // namespace

TEST(hls_segment_sink, cuts_number_segments_and_keep_counting_after_reset)
{
    hls_segment_sink sink;
    sink.set_output(capture_segment);
    segments.clear();
    std::vector<uint8_t> ts(188 * 3, 0x47);
    sink.push(0, ts.data(), (int)ts.size());
    sink.push(0, nullptr, 4000);
    sink.push(0, nullptr, 3000);    // nothing between the cuts: an empty segment
    sink.push(0, ts.data(), 188);
    sink.reset();
    sink.push(0, ts.data(), 188);
    sink.push(0, nullptr, 3500);
    ASSERT_EQ(3u, segments.size());
    EXPECT_EQ(ts.size(), segments[0].size());
    EXPECT_EQ(4000, segments[0].words[3]);
    EXPECT_EQ(0, segments[0].word64);
    EXPECT_EQ(0u, segments[1].size());
    EXPECT_EQ(1, segments[1].word64);
    EXPECT_EQ(188u, segments[2].size());
    EXPECT_EQ(2, segments[2].word64);
}
