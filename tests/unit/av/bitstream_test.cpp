// bitstream_test.cpp - NAL walk, SPS readers against encoder output and crafted units, ADTS, base64.
#include "bitstream.h"
#include "player_test_util.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>

using ptest::bit_writer;

namespace {

// Copies each unit out of the buffer, so the result outlives buf. Start codes are left out: byte 0
// of a unit is its NAL header.
std::vector<std::vector<uint8_t>> walk(const std::vector<uint8_t> &buf)
{
    std::vector<std::vector<uint8_t>> units;
    nal_walker w(buf.data(), buf.data() + buf.size());
    const uint8_t *nal;
    size_t len;
    while (w.next(&nal, &len))
        units.emplace_back(nal, nal + len);
    return units;
}

// The SPS of the first H.264 / H.265 stream in an Annex-B file.
std::vector<uint8_t> first_sps(const std::vector<uint8_t> &buf, bool hevc)
{
    // The unit type sits in different bits of the header byte: 0x67 & 0x1f is 7 for an H.264 SPS,
    // 0x42 >> 1 is 33 for an H.265 one. Reading u[0] relies on the walker giving no empty units.
    for (auto &u : walk(buf))
        if (hevc ? (u[0] >> 1) == 33 : (u[0] & 0x1f) == 7)
            return u;
    // An empty vector means no SPS was found, so callers check for it before parsing.
    return {};
}

// The defaults describe progressive 1920x1080 at 25 fps: (119 + 1) * 16 = 1920 wide, (67 + 1) * 16
// = 1088 high, less 4 crop units of 2 rows = 1080. A test copies them and changes only the fields
// it is about.
struct sps_fields {
    int profile = 66;
    int poc_type = 0;
    uint64_t poc_cycle = 0;
    uint64_t width_mbs_minus1 = 119;
    uint64_t height_units_minus1 = 67;
    int frame_mbs_only = 1;
    bool crop = true;
    uint64_t crop_bottom = 4;
    bool timing = true;
    // A frame lasts two ticks, so 50 / (2 * 1) gives 25 fps.
    uint32_t units = 1, scale = 50;
};

// Writes the fields in bitstream order. Nothing in an SPS is tagged, so one field missing or out
// of place shifts the meaning of all that follow.
std::vector<uint8_t> make_h264_sps(const sps_fields &f)
{
    bit_writer w;
    w.u(8, f.profile);
    w.u(8, 0);
    w.u(8, 40);
    w.ue(0);
    // Only the high profile carries chroma format, bit depths and scaling flag here; in a baseline
    // unit these bits would be read as the next fields. The values written mean 4:2:0 at 8 bits
    // with no scaling matrix.
    if (f.profile == 100) {
        w.ue(1);
        w.ue(0);
        w.ue(0);
        w.u(1, 0);
        w.u(1, 0);
    }
    w.ue(0);
    w.ue(f.poc_type);
    if (f.poc_type == 0) {
        w.ue(0);
    } else if (f.poc_type == 1) {
        w.u(1, 0);
        w.se(0);
        w.se(0);
        w.ue(f.poc_cycle);
        // The cap at 300 keeps the unit small when a huge cycle is declared, while a cycle of 255
        // still gets all its offsets.
        for (uint64_t i = 0; i < f.poc_cycle && i < 300; ++i)
            w.se(1);
    }
    w.ue(1);
    w.u(1, 0);
    w.ue(f.width_mbs_minus1);
    w.ue(f.height_units_minus1);
    w.u(1, f.frame_mbs_only);
    // The macroblock-adaptive flag exists only when field coding is allowed.
    if (!f.frame_mbs_only)
        w.u(1, 0);
    w.u(1, 1);
    w.u(1, f.crop);
    if (f.crop) {
        w.ue(0);
        w.ue(0);
        w.ue(0);
        w.ue(f.crop_bottom);
    }
    w.u(1, f.timing);
    if (f.timing) {
        w.u(1, 0);
        w.u(1, 0);
        w.u(1, 0);
        w.u(1, 0);
        w.u(1, 1);
        w.u(32, f.units);
        w.u(32, f.scale);
        // Sets fixed_frame_rate_flag, which makes the reader halve the tick ratio; the x264
        // streams leave it clear and report twice the frame rate.
        w.u(1, 1);
        w.u(5, 0); // rest of the VUI flags
    }
    w.trailing();
    return w.nal({0x67});
}

} // namespace

TEST(bitstream, start_code_search_finds_four_byte_codes_at_their_first_zero)
{
    const uint8_t buf[] = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0x88};
    // The two searches differ on a four-byte code: one returns its first zero, the other the 00 00
    // 01 that begins a byte later.
    EXPECT_EQ(find_nal_start(buf, buf + sizeof buf), buf);
    EXPECT_EQ(find_start_code(buf, buf + sizeof buf), buf + 1);
    auto units = walk(std::vector<uint8_t>(buf, buf + sizeof buf));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0], (std::vector<uint8_t>{0x67, 0xAA}));
    // The extra zero of the following four-byte code must not end up at the tail of this unit.
    EXPECT_EQ(units[1], (std::vector<uint8_t>{0x68, 0xBB}));
    EXPECT_EQ(units[2], (std::vector<uint8_t>{0x65, 0x88}));
    // a start code cut by the end of the range is not found, and nothing is read past it
    const uint8_t cut[] = {0xAA, 0, 0};
    EXPECT_EQ(find_start_code(cut, cut + 3), cut + 3);
    EXPECT_EQ(find_start_code(cut, cut + 1), cut + 1);
    EXPECT_TRUE(walk({}).empty());
    // A start code with nothing after it gives no unit at all.
    EXPECT_TRUE(walk({0, 0, 0, 1}).empty());
}

TEST(bitstream, emulation_bytes_are_removed_once_each)
{
    // The 3 is dropped only after two zeros, and the zero count starts again after each removal.
    // Three go from the 14 bytes, leaving 11; the last 3 follows a single zero and stays.
    uint8_t buf[] = {0x67, 0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 0xFF, 0, 3};
    int len = sizeof buf;
    remove_emulation_bytes(buf, &len);
    const uint8_t want[] = {0x67, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0, 3};
    ASSERT_EQ(len, (int)sizeof want);
    EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
}

TEST(bitstream, h264_sps_from_encoders_matches_ffprobe)
{
    ptest::temp_dir dir;
    struct enc_case {
        const char *name;
        std::string args;
        int w, h, fps;
    } cases[] = {
        {"progressive 1080 cropped", "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 1 -c:v libx264", 1920, 1080, 25},
        {"interlaced 1080", "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 1 -c:v libx264 -flags +ildct+ilme -x264opts tff=1", 1920, 1080, 25},
        {"odd 4:2:2 size", "-f lavfi -i testsrc2=size=642x362:rate=30 -frames:v 1 -c:v libx264 -pix_fmt yuv422p", 642, 362, 30},
    };
    // All sizes here depend on cropping: 1080 is coded as 1088 rows, and 642x362 as 656x368. In
    // 4:2:2 the vertical crop unit is one row, not the two of 4:2:0.
    for (auto &c : cases) {
        std::string out = dir.path + "/a.h264";
        ASSERT_TRUE(ptest::ffmpeg(c.args + " -f h264 " + out)) << c.name;
        auto sps = first_sps(ptest::read_bytes(out), false);
        ASSERT_FALSE(sps.empty()) << c.name;
        h264_sps_info info;
        ASSERT_EQ(h264_parse_sps(sps.data(), (int)sps.size(), &info), 1) << c.name;
        EXPECT_EQ(info.width, c.w) << c.name;
        EXPECT_EQ(info.height, c.h) << c.name;
        // x264 leaves fixed_frame_rate_flag clear, so the tick ratio (the field rate) is kept
        EXPECT_EQ(info.fps, 2 * c.fps) << c.name;

        // The probe gets the whole file rather than one unit, so it has to find the SPS and tell
        // the codec by itself.
        nal_video_info probe;
        auto all = ptest::read_bytes(out);
        probe.scan(all.data(), (int)all.size());
        int w, h, codec;
        probe.get(&w, &h, &codec);
        EXPECT_EQ(codec, 96);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

TEST(bitstream, h265_sps_reports_the_coded_size)
{
    ptest::temp_dir dir;
    struct enc_case {
        std::string params;
        int w, h;
    } cases[] = {
        {"", 1280, 720},
        {"-x265-params min-cu-size=16:log-level=none", 1920, 1088}, // 1080 coded as 1088, window not applied
    };
    for (auto &c : cases) {
        std::string out = dir.path + "/a.hevc";
        // The encoder rounds the picture up to whole minimum coding units: with 16 rows each, 1080
        // becomes 68 * 16 = 1088, while 720 already fits.
        std::string size = c.w == 1280 ? "1280x720" : "1920x1080";
        ASSERT_TRUE(ptest::ffmpeg("-f lavfi -i testsrc2=size=" + size +
                                  ":rate=25 -frames:v 1 -c:v libx265 " +
                                  (c.params.empty() ? "-x265-params log-level=none" : c.params) + " -f hevc " + out));
        auto all = ptest::read_bytes(out);
        nal_video_info probe;
        probe.scan(all.data(), (int)all.size());
        int w, h, codec;
        probe.get(&w, &h, &codec);
        EXPECT_EQ(codec, 265);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

TEST(bitstream, h265_sps_with_unequal_bit_depths_gives_nothing)
{
    bit_writer w;
    w.u(4, 0);
    // Zero extra sub-layers, so the SPS id follows the level directly.
    w.u(3, 0);
    w.u(1, 1);
    w.u(8, 0x01);       // profile space, tier, idc 1
    w.u(32, 0x60000000); // compatibility
    w.u(48, 0);          // source flags + reserved
    w.u(8, 120);         // level
    w.ue(0);             // sps id
    w.ue(1);             // 4:2:0
    w.ue(1920);
    w.ue(1080);
    w.u(1, 0);
    w.ue(2); // luma 10 bit
    w.ue(0); // chroma 8 bit
    w.trailing();
    auto nal = w.nal({0x42, 0x01});
    // The -7 marks show that a refused unit leaves both outputs untouched.
    int width = -7, height = -7;
    EXPECT_EQ(h265_sps_size(nal.data(), (int)nal.size(), &width, &height), 0);
    EXPECT_EQ(width, -7);
    EXPECT_EQ(height, -7);
}

TEST(bitstream, crafted_h264_sps_table)
{
    struct sps_case {
        const char *name;
        sps_fields f;
        int result, w, h;
    };
    sps_fields base;
    sps_fields high = base;
    high.profile = 100;
    sps_fields field = base;
    // With field coding a map unit covers 32 rows and a crop unit 4: (33 + 1) * 32 = 1088, less 2
    // * 4 = 1080.
    field.frame_mbs_only = 0;
    field.height_units_minus1 = 33;
    field.crop_bottom = 2;
    sps_fields cycle_ok = base;
    cycle_ok.poc_type = 1;
    cycle_ok.poc_cycle = 255;
    sps_fields cycle_huge = base;
    cycle_huge.poc_type = 1;
    cycle_huge.poc_cycle = 0xFFFFFFF0u; // declared, not present: must not loop 4 billion times
    sps_fields wide = base;
    // 0xFFFFFFFF macroblocks of 16 pixels do not fit an int, so the unit must be refused rather
    // than give a wrapped width.
    wide.width_mbs_minus1 = 0xFFFFFFFEu;
    sps_fields crop_all = base;
    // Doubled in 32 bits this wraps to -2, which a plain comparison with the height would let
    // through.
    crop_all.crop_bottom = 0x7FFFFFFF;
    sps_fields no_tick = base;
    // A zero tick would be a divisor of zero; the size is still valid and only fps stays 0.
    no_tick.units = 0;
    sps_case cases[] = {
        {"baseline 1080 cropped", base, 1, 1920, 1080},
        {"high profile", high, 1, 1920, 1080},
        {"field coding doubles map units", field, 1, 1920, 1080},
        {"poc cycle of 255", cycle_ok, 1, 1920, 1080},
        {"poc cycle beyond 255", cycle_huge, 0, 0, 0},
        {"width overflowing int", wide, 0, 0, 0},
        {"crop larger than picture", crop_all, 0, 0, 0},
        {"zero tick leaves fps unset", no_tick, 1, 1920, 1080},
    };
    for (auto &c : cases) {
        auto nal = make_h264_sps(c.f);
        h264_sps_info info;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(h264_parse_sps(nal.data(), (int)nal.size(), &info), c.result) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << c.name;
        if (c.result) {
            EXPECT_EQ(info.width, c.w) << c.name;
            EXPECT_EQ(info.height, c.h) << c.name;
            EXPECT_EQ(info.fps, c.f.units ? 25 : 0) << c.name;
            EXPECT_EQ(info.profile_idc, c.f.profile) << c.name;
        } else {
            EXPECT_EQ(info.width, 0) << c.name;
        }
    }
    // the simple reader ignores cropping and fields
    auto nal = make_h264_sps(field);
    int w = 0, h = 0;
    EXPECT_EQ(h264_sps_size(nal.data(), (int)nal.size(), &w, &h), 1);
    EXPECT_EQ(w, 1920);
    // (33 + 1) * 16 = 544, with neither field doubling nor crop.
    EXPECT_EQ(h, 544);
}

TEST(bitstream, truncated_and_random_units_never_read_past_their_end)
{
    auto full = make_h264_sps(sps_fields());
    for (size_t n = 0; n < full.size(); ++n) {
        // a heap copy of exactly n bytes lets ASan see any over-read
        std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
        memcpy(cut.get(), full.data(), n);
        h264_sps_info info;
        int r = h264_parse_sps(cut.get(), (int)n, &info);
        // Header and fixed bytes take 32 bits, the short fields 8, width and height 13 each: 66
        // bits, so the ninth byte is needed.
        if (n < 9) {
            EXPECT_EQ(r, 0) << n; // the size fields are not complete yet
        }
        // The result is ignored; this call is here for the memory it touches.
        h265_sps_record rec;
        h265_parse_sps(cut.get(), (int)n, &rec);
        nal_video_info probe;
        probe.scan(cut.get(), (int)n);
    }
    // A fixed seed makes a failing buffer come back on the next run.
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
        size_t n = rng() % 64;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
        for (size_t k = 0; k < n; ++k)
            buf[k] = (uint8_t)rng();
        if (n) {
            buf[0] = i & 1 ? 0x67 : 0x42;
        }
        h264_sps_info info;
        if (h264_parse_sps(buf.get(), (int)n, &info)) {
            EXPECT_GT(info.width, 0);
            EXPECT_LE(info.width, 16384);
            EXPECT_GT(info.height, 0);
            EXPECT_LE(info.height, 16384);
        }
        int w, h;
        if (h265_sps_size(buf.get(), (int)n, &w, &h)) {
            EXPECT_GT(w, 0);
            EXPECT_LE(h, 16384);
        }
    }
    h264_sps_info info;
    EXPECT_EQ(h264_parse_sps(nullptr, 10, &info), 0);
    EXPECT_EQ(h264_parse_sps(full.data(), 0, &info), 0);
}

TEST(bitstream, adts_header_fields_and_validity)
{
    // The length is spread over three bytes: 0x2E gives 46 * 8 = 368 and the top three bits of
    // 0x7F add 3, so 371.
    const uint8_t hdr[] = {0xFF, 0xF1, 0x4C, 0x80, 0x2E, 0x7F, 0xFC};
    adts_header h;
    EXPECT_EQ(parse_adts_header(hdr, 7, &h), 0); // the frame is 371 bytes
    // The fields are filled in even though the frame is refused as incomplete.
    EXPECT_EQ(h.aac_frame_length, 371);
    std::vector<uint8_t> frame(371);
    memcpy(frame.data(), hdr, 7);
    ASSERT_EQ(parse_adts_header(frame.data(), 371, &h), 1);
    EXPECT_EQ(h.sampling_frequency_index, 3);
    EXPECT_EQ(h.channel_configuration, 2);
    EXPECT_EQ(h.profile, 1);
    EXPECT_EQ(h.protection_absent, 1);
    EXPECT_EQ(h.adts_buffer_fullness, 0x7FF);
    EXPECT_EQ(h.number_of_raw_data_blocks, 0);
    frame[1] = 0xE1; // no syncword
    EXPECT_EQ(parse_adts_header(frame.data(), 371, &h), 0);
    EXPECT_EQ(h.aac_frame_length, 0); // zeroed first
    EXPECT_EQ(parse_adts_header(hdr, 6, &h), 0);
}

TEST(bitstream, base64_edges)
{
    struct b64_case {
        const char *text;
        bool strip;
        std::string want;
    } cases[] = {
        {"", false, ""},
        {"Q", false, ""},
        {"QQ", false, ""},
        {"QUI", false, ""},
        {"QQ==", true, "A"},
        {"QQ==", false, std::string("A\0\0", 3)},
        {"QUJDRA", false, "ABC"}, // the partial group is ignored
        {"YWRtaW46a2VzdHI=", true, "admin:kestr"},
        {"****", false, std::string("\0\0\0", 3)}, // foreign bytes count as 0
    };
    for (auto &c : cases) {
        // exact-size heap copy of the text: a read past its end shows under ASan
        size_t n = strlen(c.text);
        std::unique_ptr<char[]> t(new char[n + 1]);
        memcpy(t.get(), c.text, n + 1);
        // A stale 99 would show if the decoder left the length unset for empty output.
        uint32_t len = 99;
        uint8_t *out = base64_decode(t.get(), &len, c.strip);
        // Even an empty result is an allocated buffer, which the caller frees with delete[].
        ASSERT_NE(out, nullptr);
        // Built from the length, since decoded bytes may hold zeros.
        EXPECT_EQ(std::string((char *)out, len), c.want) << c.text;
        delete[] out;
    }
    uint32_t len = 5;
    uint8_t *out = base64_decode(nullptr, &len, true);
    EXPECT_EQ(len, 0u);
    delete[] out;

    const char *plain[] = {"", "A", "AB", "ABC", "admin:kestr"};
    const char *coded[] = {"", "QQ==", "QUI=", "QUJD", "YWRtaW46a2VzdHI="};
    for (int i = 0; i < 5; ++i) {
        char *e = base64_encode((const uint8_t *)plain[i], (uint32_t)strlen(plain[i]));
        EXPECT_STREQ(e, coded[i]);
        delete[] e;
    }
}
