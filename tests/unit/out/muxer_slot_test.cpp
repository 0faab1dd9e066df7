// muxer_slot_test.cpp - slot open/back-off/reopen with a muxer that fails on demand, HLS cut
// durations across time jumps, sink resets confined to the failing output, AAC configuration.
#include "flv_splitter.h"
#include "hls_segment_sink.h"
#include "muxer_slot.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// One global instance is shared by all fake muxers, because the slot creates and destroys them
// itself and the tests never hold a pointer to one. Tests steer the next calls through the fail
// fields and read the counters afterwards.
struct fake_state {
    int opens = 0;
    int fail_open = 0;
    // Nonzero makes video and audio writes return -5; write_ts ignores it.
    int fail_write = 0;
    int flushes = 0;
    // Constructions minus destructions, so 0 after a failed open or a close shows that the slot
    // deleted its muxer and did not leak it.
    int alive = 0;
    std::string url;    // of the last open
} fake;

class fake_muxer : public i_muxer {
public:
    fake_muxer() { fake.alive++; }
    ~fake_muxer() override { fake.alive--; }
    int open(muxer_param p) override
    {
        fake.opens++;
        fake.url = p.url;
        return fake.fail_open ? -1 : 0;
    }
    int write_video(const uint8_t *, int, int, int64_t) override { return fake.fail_write ? -5 : 0; }
    int write_audio(const uint8_t *, int, int, int64_t) override { return fake.fail_write ? -5 : 0; }
    int write_ts(const uint8_t *, int) override { return 0; }
    int flush() override
    {
        fake.flushes++;
        return 0;
    }
};

// Passes ownership to the slot: no test deletes the object, they only watch fake.alive fall back
// to 0.
i_muxer *make_fake(const muxer_param &, const std::atomic<bool> *)
{
    return new fake_muxer;
}

struct slot_test : ::testing::Test {
    void SetUp() override
    {
        // Counters and failure switches start from zero in each test, so the expected numbers of
        // opens don't depend on test order.
        fake = fake_state();
        muxer_slot_set_factory(make_fake);
    }
    void TearDown() override { muxer_slot_set_factory(nullptr); }

    // Type 1 is used below for HLS and type 3 for a push with a URL. The fake ignores all fields
    // but url.
    muxer_param param(int type, int enable = 1)
    {
        muxer_param p;
        p.enable = enable;
        p.type = type;
        p.sample_rate = 48000;
        p.channels = 2;
        return p;
    }
    // The fake never reads these bytes. What steers the slot is the third argument of write_video
    // (2 parameter sets, 1 key frame, 0 delta) and the time in milliseconds after it.
    const uint8_t frame[4] = {0, 0, 0, 1};
};

// The sink's callback carries no context pointer, so the segments are collected here; each HLS
// test clears the vector first.
std::vector<vexa::shared_buffer> segments;
void capture_segment(int, const vexa::shared_buffer &b)
{
    segments.push_back(b);
}

} // namespace

// A disabled slot refuses video with -1 but answers 0 to audio and TS, and the factory's muxer is
// never opened.
TEST_F(slot_test, disabled_slot_answers_without_opening)
{
    muxer_slot s;
    s.set_param(param(0, 0));
    EXPECT_EQ(-1, s.write_video(frame, 4, 2, 0));
    EXPECT_EQ(0, s.write_audio(frame, 4, 0));
    EXPECT_EQ(0, s.write_ts(frame, 4));
    EXPECT_EQ(0, fake.opens);
}

TEST_F(slot_test, failed_open_skips_twenty_parameter_sets)
{
    muxer_slot s;
    s.set_param(param(0));
    fake.fail_open = 1;
    EXPECT_EQ(-1, s.write_video(frame, 4, 2, 0));
    EXPECT_EQ(1, fake.opens);
    // The back-off counts parameter-set writes, not time: all calls carry time 0. Call 1 tries and
    // fails, calls 2 to 21 are refused without trying, call 22 opens again.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(-1, s.write_video(frame, 4, 2, 0));
    EXPECT_EQ(1, fake.opens);
    EXPECT_EQ(0, fake.alive);
    fake.fail_open = 0;
    EXPECT_EQ(0, s.write_video(frame, 4, 2, 0));
    EXPECT_EQ(2, fake.opens);
    EXPECT_EQ(0, s.write_video(frame, 4, 1, 40));
}

TEST_F(slot_test, write_error_drops_muxer_and_next_parameter_sets_reopen)
{
    muxer_slot s;
    s.set_param(param(3));
    EXPECT_EQ(-1, s.write_video(frame, 4, 1, 0));    // nothing open before parameter sets
    ASSERT_EQ(0, s.write_video(frame, 4, 2, 0));
    fake.fail_write = 1;
    // The muxer's own error code reaches the caller, and the slot has dropped the muxer by the
    // time the write returns.
    EXPECT_EQ(-5, s.write_video(frame, 4, 1, 0));
    EXPECT_FALSE(s.is_open());
    fake.fail_write = 0;
    // A delta frame cannot start a stream, so it doesn't reopen the output. The parameter sets
    // after it do so at once: the twenty-write back-off follows a failed open, not a failed write.
    EXPECT_EQ(-1, s.write_video(frame, 4, 0, 40));
    EXPECT_EQ(0, s.write_video(frame, 4, 2, 80));
    EXPECT_EQ(2, fake.opens);
}

TEST_F(slot_test, closed_slot_stays_closed_until_new_settings_which_the_next_open_uses)
{
    muxer_slot s;
    muxer_param p = param(3);
    p.url = "rtmp://a/live/1";
    s.set_param(p);
    ASSERT_EQ(0, s.write_video(frame, 4, 2, 0));
    EXPECT_EQ("rtmp://a/live/1", fake.url);
    // After close even parameter sets, which would normally trigger an open, are refused. Only
    // set_param makes the slot usable again, so a late producer cannot bring back an output that
    // was shut.
    s.close();
    // a producer still holding the slot after the hub closed it
    EXPECT_EQ(-1, s.write_video(frame, 4, 2, 40));
    EXPECT_EQ(0, s.write_audio(frame, 4, 40));
    EXPECT_EQ(1, fake.opens);
    EXPECT_EQ(0, fake.alive);
    p.url = "rtmp://b/live/2";
    s.set_param(p);
    ASSERT_EQ(0, s.write_video(frame, 4, 2, 80));
    EXPECT_EQ(2, fake.opens);
    EXPECT_EQ("rtmp://b/live/2", fake.url);
    EXPECT_EQ("rtmp://b/live/2", s.url());
}

TEST_F(slot_test, audio_only_push_backs_off_after_failed_open)
{
    muxer_slot s;
    muxer_param p = param(3);
    // Without video no parameter sets will ever arrive, so here write_audio has to trigger the
    // open and keep the same back-off.
    p.audio_only = 1;
    s.set_param(p);
    fake.fail_open = 1;
    // Call 0 fails to open and calls 1 to 20 are skipped, which makes 21 calls and one open; the
    // write after the loop is the next attempt. The 21 ms step is about one AAC frame, 1024
    // samples at 48 kHz.
    for (int i = 0; i < 21; i++)
        s.write_audio(frame, 4, i * 21);
    EXPECT_EQ(1, fake.opens);
    s.write_audio(frame, 4, 500);
    EXPECT_EQ(2, fake.opens);
}

TEST_F(slot_test, error_in_another_output_leaves_the_flv_stream_alone)
{
    struct piece {
        int kind;
        size_t len;
    };
    // Static, so that the lambda below can reach it without a capture; it therefore has to be
    // cleared by hand.
    static std::vector<piece> got;
    got.clear();
    flv_splitter &flv = flv_splitter_get(0);
    flv.reset();
    flv.set_output([](int, const uint8_t *, int len, int kind) { got.push_back({kind, (size_t)len}); });
    // The 9-byte FLV header followed by the 4-byte size of the previous tag, which is 0 at the
    // start of a stream.
    const uint8_t header[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    // One complete video tag: 11 header bytes with data size 1, the single data byte 0x17 (key
    // frame, AVC), then the previous-tag size 12 = 11 + 1.
    const uint8_t tag[16] = {9, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x17, 0, 0, 0, 12};
    flv_splitter_push(0, header, 13);
    flv_splitter_push(0, tag, 16);

    muxer_slot push, hls;
    push.set_param(param(3));
    hls.set_param(param(1));
    ASSERT_EQ(0, push.write_video(frame, 4, 2, 0));
    // The push output fails while the splitter already holds the header and one tag. A reset
    // reaching beyond the failing output would lose them, and the first piece below would come out
    // shorter.
    fake.fail_write = 1;
    EXPECT_NE(0, push.write_video(frame, 4, 1, 0));
    fake.fail_write = 0;

    flv_splitter_push(0, tag, 16);
    flv_splitter_push(0, tag, 16);
    flv_splitter_push(0, tag, 16);
    flv.set_output(nullptr);
    // Four tags went in. The first piece joins the header and three tags, 13 + 48 = 61 bytes; the
    // fourth tag comes out as a piece of its own.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(3, got[0].kind);
    EXPECT_EQ(13u + 3 * 16, got[0].len);
    EXPECT_EQ(1, got[1].kind);
}

TEST_F(slot_test, hls_cuts_follow_parameter_sets_and_survive_time_jumps)
{
    segments.clear();
    hls_segment_sink_get(0).set_output(capture_segment);
    muxer_slot s;
    s.set_param(param(1));
    // Parameter sets every 2 s: a cut at least 3 s after the last one, so every 4 s.
    const int64_t times[] = {1000, 3000, 5000, 7000, 9000, 11000};
    for (int64_t t : times) {
        s.write_video(frame, 4, 2, t);
        s.write_video(frame, 4, 1, t);
    }
    // Counting from 1000, the sets at 3000 are only 2 s on, those at 5000 cut after 4 s, and those
    // at 9000 cut again; 11000 is too early. Word 3 holds the duration in milliseconds.
    ASSERT_EQ(2u, segments.size());
    EXPECT_EQ(4000, segments[0].words[3]);
    EXPECT_EQ(4000, segments[1].words[3]);
    // The clock steps back by an hour, then forward by a day: no absurd segment lengths.
    s.write_video(frame, 4, 2, 11000 - 3600000);
    s.write_video(frame, 4, 2, 11000 - 3600000 + 86400000);
    // Detached before the ASSERT, which returns from the test on failure and would leave the
    // callback installed.
    hls_segment_sink_get(0).set_output(nullptr);
    // Each jump still produces a cut. Plain subtraction would give about minus an hour and then a
    // whole day, hence the bounds of 0 and 60000 ms.
    ASSERT_EQ(4u, segments.size());
    for (size_t i = 2; i < 4; i++) {
        EXPECT_GE(segments[i].words[3], 0);
        EXPECT_LT(segments[i].words[3], 60000);
    }
    EXPECT_GE(fake.flushes, 4);
}

TEST_F(slot_test, hls_cut_without_muxer_moves_base_only)
{
    segments.clear();
    hls_segment_sink_get(0).set_output(capture_segment);
    muxer_slot s;
    s.set_param(param(1));
    fake.fail_open = 1;
    s.write_video(frame, 4, 2, 1000);
    s.write_video(frame, 4, 2, 5000);    // a cut with nothing to flush: no segment, base at 5000
    EXPECT_TRUE(segments.empty());
    // The back-off runs out on parameter sets too close to the base to cut; then the muxer opens.
    fake.fail_open = 0;
    for (int i = 1; fake.opens < 2 && i <= 40; i++)
        s.write_video(frame, 4, 2, 5000 + i);
    ASSERT_EQ(2, fake.opens);
    ASSERT_TRUE(s.is_open());
    // The first real segment is measured from the base the muxer-less cut left.
    s.write_video(frame, 4, 2, 8000);
    hls_segment_sink_get(0).set_output(nullptr);
    ASSERT_EQ(1u, segments.size());
    EXPECT_EQ(3000, segments[0].words[3]);
}

TEST(aac_config, bytes_and_indexes)
{
    // The two bytes pack 5 bits of object type, 4 of rate index, 4 of channels and 3 zero bits.
    // 0x11 0x90 reads 00010 0011 0010 000: AAC LC, index 3 (48 kHz), stereo. Types 1 and 2 signal
    // index 6, half the rate, and type 2 also a single channel.
    struct row {
        int type, rate, channels;
        uint8_t b0, b1;
    } rows[] = {{0, 48000, 2, 0x11, 0x90}, {1, 48000, 2, 0x13, 0x10}, {2, 48000, 2, 0x13, 0x08}};
    for (const row &r : rows) {
        uint8_t out[2];
        aac_audio_specific_config(r.type, r.rate, r.channels, out);
        EXPECT_EQ(r.b0, out[0]) << r.type;
        EXPECT_EQ(r.b1, out[1]) << r.type;
    }
    EXPECT_EQ(3, aac_sampling_index(48000));
    EXPECT_EQ(11, aac_sampling_index(8000));
    EXPECT_EQ(0, aac_sampling_index(96000));
    // An unlisted rate yields 0, the same index as 96000, so the result alone doesn't tell a
    // caller that the rate was unknown.
    EXPECT_EQ(0, aac_sampling_index(12345));
}
