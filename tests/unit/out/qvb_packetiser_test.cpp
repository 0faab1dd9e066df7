// qvb_packetiser_test.cpp - the private stream's wire bytes, the cutting into datagrams, the
// frame filters, the clamped package size, and the size bound a receiving unit's reader shares.
#include "config.h"
#include "qvb_packetiser.h"
#include "reader_vorn.h"
#include "test_util.h"
#include "weblog.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;
// The two sinks below are free functions with no context argument, so what they collect lives at
// namespace scope. SetUp empties both lists, and a test that packs several times and counts must
// clear them itself.
std::vector<bytes> frames, datagrams;

// Copies the bytes, because the tests read them long after the pack call has returned. The channel
// number is ignored.
void take_frame(int, const uint8_t *d, int n)
{
    frames.emplace_back(d, d + n);
}

void take_datagram(int, const uint8_t *d, int n)
{
    datagrams.emplace_back(d, d + n);
}

// Runs each test on the same global settings: both exits attached, multicast mode 3 switched on so
// that a packed unit leaves as a frame and as datagrams, and the AAC sound chosen. The settings
// are process-wide, so the ones changed here are saved first and put back afterwards; a test may
// change them freely in between.
struct qvb_test : ::testing::Test {
    void SetUp() override
    {
        saved = adv_cfg;
        saved_targets = input_cfg[0].outputs[0].targets;
        frames.clear();
        datagrams.clear();
        qvb_set_exits(take_frame, take_datagram);
        adv_cfg.rtp_multicast = 3;
        adv_cfg.udp_private_package_size = 1400;
        adv_cfg.qvb_g711 = 0;
        adv_cfg.rtsp_g711_8k = 1;
        input_cfg[0].outputs[0].targets.multicast_enable = 1;
    }
    void TearDown() override
    {
        qvb_set_exits(nullptr, nullptr);
        adv_cfg = saved;
        input_cfg[0].outputs[0].targets = saved_targets;
    }
    advanced_config saved;
    output_targets saved_targets;
};

// Byte i is i * 7 + 3 modulo 256, so it runs 3, 10, 17 and repeats after 256 bytes. Since 1400 is
// no multiple of 256, pieces of that size which are swapped, lost or shifted no longer compare
// equal to the payload.
bytes pattern(size_t n)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 7 + 3);
    return b;
}

// The receiving unit's window: the sizes of the video units its reader delivers.
struct video_sizes : librtspc_callback_i {
    std::vector<int> sizes;
    int on_mediainfo(int, bool, bool) override { return 0; }
    int on_video(int, const uint8_t *, int length, int64_t, int, int, int, int) override
    {
        sizes.push_back(length);
        return 0;
    }
    int on_audio(int, const int16_t *, uint32_t, int64_t, int) override { return 0; }
    int on_error(int, int) override { return 0; }
    int on_video_info(int, int, int, int, int, int, int) override { return 0; }
    int get_status(int, decoder_status *) override { return -1; }
};

} // namespace

TEST_F(qvb_test, golden_header_bytes_of_a_key_frame)
{
    bytes payload = pattern(1000);
    qvb_pack_video(0, 4, payload.data(), 1000, 1, 40);
    ASSERT_EQ(1u, frames.size());
    // Little-endian by hand: 0x03F8 is 1016, the 1000 payload bytes plus this 16-byte header, 0x64
    // is type 100, and 0x9C40 is 40000, the pts of 40 times 1000.
    const bytes http_head = {0xF8, 0x03, 0, 0, 0x01, 0x64, 0x00, 0x01, 0x40, 0x9C, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(http_head, bytes(frames[0].begin(), frames[0].begin() + 16));
    EXPECT_EQ(payload, bytes(frames[0].begin() + 16, frames[0].end()));

    ASSERT_EQ(1u, datagrams.size());
    // The datagram repeats the 16 bytes with its own length, 0x0400 or 1024 for 1000 payload bytes
    // and 24 of header, then adds the fragment count and the index, both 1 here because indexes
    // start at 1.
    const bytes udp_head = {0x00, 0x04, 0, 0, 0x01, 0x64, 0x00, 0x01, 0x40, 0x9C, 0, 0, 0, 0, 0, 0,
                            0x01, 0, 0, 0, 0x01, 0, 0, 0};
    EXPECT_EQ(udp_head, bytes(datagrams[0].begin(), datagrams[0].begin() + 24));
    EXPECT_EQ(1024u, datagrams[0].size());

    // the readers' side of the same bytes
    qvb_frame_header h = qvb_read_header(frames[0].data());
    EXPECT_EQ(1016u, h.length);
    EXPECT_EQ(40000, h.pts);
    jqv_fragment_header f = jqv_read_header(datagrams[0].data());
    EXPECT_EQ(1024u, f.frame.length);
    EXPECT_EQ(1u, f.count);
    EXPECT_EQ(1u, f.index);
    uint8_t again[24];
    // Writing the parsed header must give back the same 24 bytes, which ties the reading and the
    // writing side to one layout.
    jqv_write_header(f, again);
    EXPECT_EQ(udp_head, bytes(again, again + 24));
}

TEST_F(qvb_test, datagrams_cut_at_the_package_size_and_join_to_the_payload)
{
    // The expected sizes include the 24 header bytes. With a setting of 1400, a payload of 1401
    // gives 1400 + 24 and 1 + 24. The setting 10 is raised to 64, so 100 bytes become 64 + 24 and
    // 36 + 24. The setting 100000 drops to 1448, so 2000 bytes become 1448 + 24 and 552 + 24.
    struct row {
        uint32_t setting, payload;
        std::vector<size_t> sizes;
    } rows[] = {
        {1400, 1400, {1424}},
        {1400, 1401, {1424, 25}},
        {1400, 3000, {1424, 1424, 224}},
        {0, 1401, {1424, 25}},          // unset: the default, nothing divides by zero
        {10, 100, {88, 60}},            // below the floor of 64
        {100000, 2000, {1472, 576}},    // capped so a datagram fits one Ethernet frame
    };
    for (const row &r : rows) {
        datagrams.clear();
        adv_cfg.udp_private_package_size = r.setting;
        bytes payload = pattern(r.payload);
        qvb_pack_video(0, 36, payload.data(), (int)payload.size(), 0, 1);
        // This one has to stop the test on a mismatch, as the loop below indexes the expected
        // sizes by datagram number.
        ASSERT_EQ(r.sizes.size(), datagrams.size()) << r.setting << " " << r.payload;
        bytes joined;
        for (size_t i = 0; i < datagrams.size(); i++) {
            const bytes &d = datagrams[i];
            EXPECT_EQ(r.sizes[i], d.size());
            jqv_fragment_header f = jqv_read_header(d.data());
            EXPECT_EQ(d.size(), f.frame.length);
            EXPECT_EQ(datagrams.size(), f.count);
            EXPECT_EQ(i + 1, f.index);
            // bytes 4..19 (version, type, channel, flag, pts) and the count are the same in all
            EXPECT_EQ(bytes(datagrams[0].begin() + 4, datagrams[0].begin() + 20), bytes(d.begin() + 4, d.begin() + 20));
            joined.insert(joined.end(), d.begin() + 24, d.end());
        }
        EXPECT_EQ(payload, joined);
        // Codec 36 travels as type 101, and the pts of 1 as 1000.
        EXPECT_EQ(101, datagrams[0][5]);
        EXPECT_EQ(1000, jqv_read_header(datagrams[0].data()).frame.pts);
    }
}

TEST_F(qvb_test, filters_types_and_flags)
{
    bytes p = pattern(50);
    // One table serves both pack functions. For video, kind_or_codec is the unit kind and the flag
    // tells a key frame; for audio it is the codec, and the flag is the rate in whole kHz, so
    // 44100 gives 44 and 8000 gives 8.
    struct row {
        const char *what;
        int video_codec;    // 0: audio
        int kind_or_codec;
        int rate;
        uint32_t qvb_g711, g711_8k;
        int type, flag;     // type -1: nothing sent
    } rows[] = {
        {"h264 delta", 4, 0, 0, 0, 1, 100, 0},
        {"h265 key", 36, 1, 0, 0, 1, 101, 1},
        {"parameter sets only", 4, 2, 0, 0, 1, -1, 0},
        {"mjpeg codec", 5, 1, 0, 0, 1, -1, 0},
        {"aac", 0, 111, 0, 0, 1, 111, 0},
        {"mp3", 0, 113, 0, 0, 1, 113, 0},
        {"g711 without qvb_g711", 0, 110, 8000, 0, 1, -1, 0},
        {"g711 chosen", 0, 110, 8000, 1, 1, 110, 8},
        {"aac while g711 chosen", 0, 111, 0, 1, 1, -1, 0},
        {"44.1 kHz flag", 0, 111, 44100, 0, 1, 111, 44},
        // no G.711 is encoded without rtsp_g711_8k: the AAC sound goes out instead of none
        {"g711 chosen, none encoded: aac", 0, 111, 0, 1, 0, 111, 0},
        {"g711 chosen, none encoded: g711", 0, 110, 8000, 1, 0, -1, 0},
    };
    for (const row &r : rows) {
        frames.clear();
        adv_cfg.qvb_g711 = r.qvb_g711;
        adv_cfg.rtsp_g711_8k = r.g711_8k;
        if (r.video_codec)
            qvb_pack_video(0, r.video_codec, p.data(), (int)p.size(), r.kind_or_codec, 7);
        else
            qvb_pack_audio(0, p.data(), (int)p.size(), 7, r.kind_or_codec, r.rate);
        if (r.type < 0) {
            EXPECT_TRUE(frames.empty()) << r.what;
            continue;
        }
        ASSERT_EQ(1u, frames.size()) << r.what;
        qvb_frame_header h = qvb_read_header(frames[0].data());
        EXPECT_EQ(r.type, h.type) << r.what;
        EXPECT_EQ(r.flag, h.flag) << r.what;
        EXPECT_EQ(7000, h.pts) << r.what;
        // The 50 payload bytes plus the 16-byte header.
        EXPECT_EQ(66u, h.length) << r.what;
        EXPECT_EQ(1, h.version) << r.what;
    }
}

TEST_F(qvb_test, datagrams_only_in_multicast_mode_3_with_multicast_on)
{
    bytes p = pattern(10);
    struct row {
        uint32_t mode;
        int enable;
        size_t datagrams;
    } rows[] = {{3, 1, 1}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 0, 0}};
    for (const row &r : rows) {
        frames.clear();
        datagrams.clear();
        adv_cfg.rtp_multicast = r.mode;
        input_cfg[0].outputs[0].targets.multicast_enable = r.enable;
        // Ten bytes fit one datagram, so the count is 1 or 0. The frame exit must fire in each
        // row, since these two settings govern the datagrams alone.
        qvb_pack_video(0, 4, p.data(), (int)p.size(), 1, 0);
        EXPECT_EQ(1u, frames.size()) << r.mode;
        EXPECT_EQ(r.datagrams, datagrams.size()) << r.mode << " " << r.enable;
    }
}

TEST_F(qvb_test, a_receiving_unit_takes_every_frame_the_packetiser_sends)
{
    test_util::temp_dir dir("qvb_test");
    weblog_set_path((dir.path + "/log").c_str());
    const int max = (int)qvb_max_payload;
    struct {
        int size, kind;
        bool sent;
    } units[] = {
        {max, 1, true},        // the largest frame a reader takes
        {100, 0, true},
        {max + 1, 1, false},   // one byte more: not sent,
        {100, 0, false},       // nor what depends on it,
        {120, 0, false},
        {200, 1, true},        // until the next key frame
        {100, 0, true},
    };
    std::vector<int> expected;
    for (const auto &u : units) {
        bytes payload = pattern(u.size);
        qvb_pack_video(0, 4, payload.data(), u.size, u.kind, 40);
        if (u.sent)
            expected.push_back(u.size);
    }
    // Four of the seven units pass: the largest one, the delta after it, the later key frame and
    // its delta. Delta frames build on earlier pictures, so those behind the refused key frame
    // would be useless to a decoder.
    ASSERT_EQ(expected.size(), frames.size());
    std::string log = test_util::read_file(dir.path + "/log");
    EXPECT_NE(std::string::npos, log.find("qvb: frame of 1048577 bytes not sent: readers take at most 1048576"));

    // Over HTTP: the reader reads every frame to the end of the stream, none refused.
    bytes stream;
    // The frames are joined with nothing between them, so the reader has to find each border from
    // the length in the header.
    for (const bytes &f : frames)
        stream.insert(stream.end(), f.begin(), f.end());
    video_sizes http_sink;
    reader_vorn http;
    http.attach(0, &http_sink, false, "");
    // read_frames is given this buffer without its size, so it must hold the largest payload a
    // reader accepts.
    bytes buf(qvb_max_payload);
    size_t pos = 0;
    vorn_read_fn read = [&](uint8_t *b, uint32_t n) {
        // All or nothing: a request for more than is left copies no bytes and returns 0, which the
        // reader takes as the end of the stream. pos never passes the stream's size, so the
        // subtraction cannot wrap.
        if (stream.size() - pos < n)
            return 0;
        memcpy(b, stream.data() + pos, n);
        pos += n;
        return 1;
    };
    EXPECT_EQ(reader_vorn::end_read, http.read_frames(read, buf.data()));
    EXPECT_EQ(stream.size(), pos);
    EXPECT_EQ(expected, http_sink.sizes);

    // Over UDP: every frame reassembles within the reader's bound.
    video_sizes udp_sink;
    reader_vorn udp;
    udp.attach(0, &udp_sink, false, "");
    // The largest frame alone arrives as 749 datagrams: 748 of 1400 payload bytes and a last one
    // of 1376.
    for (const bytes &d : datagrams)
        udp.on_datagram(d.data(), (int)d.size());
    EXPECT_EQ(expected, udp_sink.sizes);
    // Takes the log out of the temporary directory before that directory goes out of scope.
    weblog_set_path("/dev/null");
}
