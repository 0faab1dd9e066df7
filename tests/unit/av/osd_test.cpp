// osd_test.cpp - the overlay: pixel conversions, the BMP reader against well-formed and hostile
// files, the text renderer's sizes and colours, whole redraws read back from the soft plane, and
// the device's framebuffer over a file with its driver's answers faked.
#include "bmp.h"
#include "config.h"
#include "fb.h"
#include "fbwnd.h"
#include "ft_font.h"
#include "soc/fb_device.h"
#include "soc/fb_plane.h"
#include "test_util.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A full path to a font that must be installed on the machine; the fixtures below point the text
// renderer at it and restore the default name afterwards.
const char *dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Stores the low byte first, as bitmap headers need, whatever the host's byte order. The string
// must already reach past at + 1.
void put16(std::string &b, size_t at, uint32_t v)
{
    b[at] = (char)(v & 255);
    b[at + 1] = (char)((v >> 8) & 255);
}

// Low half first: 0x11223344 is stored as 44 33 22 11.
void put32(std::string &b, size_t at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// A 24-bit bitmap whose file row r (bottom-up) holds pixel (x, r) = {x, r, 0x80}; pixels start
// at offset.
std::string make_bmp(int w, int h, uint32_t offset = 54)
{
    // Bitmap rows are padded to a multiple of 4 bytes: 3 pixels take 9 bytes and a stride of 12,
    // while 1920 pixels take 5760 and need no padding.
    size_t stride = ((size_t)w * 3 + 3) / 4 * 4;
    // A 3x2 picture with a plain header has 54 + 12 * 2 = 78 bytes. The zero fill also sets the
    // header fields not written below, such as the compression at 30, and the row padding.
    std::string b(offset + stride * h, '\0');
    b[0] = 'B';
    b[1] = 'M';
    // From here on: file size, offset of the pixels, size of the info header, width, height,
    // planes and bits per pixel. The refusal table further down spoils these same positions.
    put32(b, 2, (uint32_t)b.size());
    put32(b, 10, offset);
    put32(b, 14, 40);
    put32(b, 18, (uint32_t)w);
    put32(b, 22, (uint32_t)h);
    put16(b, 26, 1);
    put16(b, 28, 24);
    for (int r = 0; r < h; r++)
        for (int x = 0; x < w; x++) {
            size_t at = offset + r * stride + x * 3;
            // Both coordinates are cut to a byte, so in a full-screen picture column 1919 is
            // stored as 127 and row 1079 as 55.
            b[at] = (char)x;
            b[at + 1] = (char)r;
            b[at + 2] = (char)0x80;
        }
    return b;
}

// Runs the check on bytes in memory. It gives 1 for a good picture and 0 for a refused one,
// whereas bmp_load gives 0 and -1.
int check_bytes(const std::string &b, int *w, int *h)
{
    return bmp_check((const uint8_t *)b.data(), b.size(), w, h);
}

} // namespace

TEST(osd_pixels, argb_conversions_and_the_transparent_key)
{
    EXPECT_EQ(0xFFFFFFFFu, argb1555_to_8888(0xFFFF));
    // The alpha bit is clear but the colour is still expanded, so a transparent pixel keeps its
    // white.
    EXPECT_EQ(0x00FFFFFFu, argb1555_to_8888(0x7FFF));
    EXPECT_EQ(0xFF000000u, argb1555_to_8888(0x8000));
    // The masks leave alpha and blue, and both sides come to 0xFF0000FF; red and green are not
    // compared here.
    EXPECT_EQ(0xFF0842FFu & 0xFF0000FF, argb1555_to_8888(0x801F) & 0xFF0000FF);
    EXPECT_EQ(0xFFFF, argb8888_to_1555(0xFFFFFFFF));
    // Alpha 0x7F is below half, so the single alpha bit stays clear; full red becomes 31 << 10 =
    // 0x7C00.
    EXPECT_EQ(0x7C00, argb8888_to_1555(0x7FFF0000));

    // key, a colour equal to it at 5 bits, pure red, white (blue, green, red order)
    const uint8_t px[] = {0xF1, 0xF1, 0xF1, 0xF3, 0xF4, 0xF2, 0, 0, 255, 255, 255, 255};
    // Four pixels of two bytes each. The second differs from the key in 8 bits, but F3, F4 and F2
    // shifted right by 3 all give 30, just as F1 does, so it must turn transparent too.
    uint8_t out[8];
    bgr24_to_argb1555_key(px, 4, 1, out, osd_key_color);
    // Puts a pixel together from its two bytes, low byte first.
    auto at = [&](int i) { return (uint16_t)(out[2 * i] | out[2 * i + 1] << 8); };
    EXPECT_EQ(0, at(0) & 0x8000);
    EXPECT_EQ(0, at(1) & 0x8000);
    EXPECT_EQ(0xFC00, at(2));
    EXPECT_EQ(0xFFFF, at(3));
}

TEST(osd_bmp, rows_flip_padding_is_skipped_and_the_data_offset_counts)
{
    test_util::temp_dir dir("osd_bmp");
    // 54 is the plain header. 70 leaves 16 bytes between headers and pixels, so a reader that
    // ignored the offset field would give shifted pixels.
    for (uint32_t offset : {54u, 70u}) {
        std::string path = dir.path + "/p.bmp";
        test_util::write_file(path, make_bmp(3, 2, offset));
        int w = 0, h = 0;
        // Without a buffer the call just reports the size; the caller then provides width * height
        // * 3 bytes and calls again.
        ASSERT_EQ(0, bmp_load(nullptr, &w, &h, path.c_str()));
        ASSERT_EQ(3, w);
        ASSERT_EQ(2, h);
        // 3 * 2 * 3 bytes: the result is packed, without the 3 padding bytes that each file row
        // carries.
        uint8_t px[18];
        ASSERT_EQ(0, bmp_load(px, &w, &h, path.c_str()));
        // the first file row (r = 0) is the bottom picture row
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 3; x++) {
                const uint8_t *p = px + (y * 3 + x) * 3;
                EXPECT_EQ(x, p[0]);
                EXPECT_EQ(1 - y, p[1]);
                EXPECT_EQ(0x80, p[2]);
            }
        vexa::shared_buffer pic;
        // The shared buffer holds the width in words[5] and the height in words[6], with the same
        // packed pixels in its data.
        osd_load_bmp(pic, path);
        EXPECT_EQ(3, pic.words[5]);
        EXPECT_EQ(2, pic.words[6]);
        EXPECT_EQ(0, memcmp(px, pic.data(), sizeof px));
        EXPECT_EQ(1, check_bytes(make_bmp(3, 2, offset), &w, &h));
    }
}

TEST(osd_bmp, the_largest_picture_loads_at_its_exact_size_and_a_byte_more_is_refused)
{
    test_util::temp_dir dir("osd_bmp");
    std::string path = dir.path + "/full.bmp";
    // 6,220,800 bytes of pixels. The second and third rows of the table stretch the gap before
    // them until the file is exactly as long as the limit allows.
    const size_t rows = (size_t)1920 * 3 * 1080;
    struct {
        uint32_t offset;
        bool extra_byte, ok;
    } cases[] = {
        {54, false, true},                                    // 6,220,854 bytes: full screen, plain header
        {(uint32_t)(bmp_file_max - rows), false, true},       // the largest file taken
        {(uint32_t)(bmp_file_max - rows), true, false},       // one byte over it
    };
    for (const auto &c : cases) {
        std::string b = make_bmp(1920, 1080, c.offset);
        // The extra byte follows a complete picture, so the length of the file is the one thing
        // left to refuse.
        if (c.extra_byte)
            b.push_back('\0');
        SCOPED_TRACE(b.size());
        int w = 0, h = 0;
        EXPECT_EQ(c.ok ? 1 : 0, check_bytes(b, &w, &h)) << "the upload check";
        test_util::write_file(path, b);
        EXPECT_EQ(c.ok ? 0 : -1, bmp_load(nullptr, &w, &h, path.c_str()));
        vexa::shared_buffer pic;
        osd_load_bmp(pic, path);
        // A refused file leaves the size at zero, which is how the drawing code sees that there is
        // no picture.
        EXPECT_EQ(c.ok ? 1920 : 0, pic.words[5]);
        EXPECT_EQ(c.ok ? 1080 : 0, pic.words[6]);
        // The size is tested first, so that the reads below stay inside the buffer even if loading
        // went wrong.
        if (c.ok && pic.size() == rows) {
            // top-left pixel: file row 1079, column 0; bottom-right: file row 0, column 1919
            const uint8_t *p = pic.data();
            // The second byte of a pixel is its file row: 1079 cut to a byte is 55. Finding it at
            // the top left proves the flip.
            EXPECT_EQ((uint8_t)1079, p[1]);
            const uint8_t *q = p + (rows - 3);
            EXPECT_EQ((uint8_t)1919, q[0]);
            EXPECT_EQ(0, q[1]);
        }
    }
}

TEST(osd_bmp, hostile_and_truncated_headers_are_refused)
{
    // Each row spoils one thing in a valid 3x2 file, so the refusal must come from that. Some aim
    // at 32-bit arithmetic: width 0x55555556 times 3 wraps around to 2, which would make a row
    // look tiny, and offset 0xFFFFFFF0 plus 24 bytes of pixels wraps to 8. Height 3 needs 36 bytes
    // of rows where 24 are present.
    struct bad {
        const char *what;
        std::function<void(std::string &)> spoil;
    } cases[] = {
        {"not BM", [](std::string &b) { b[1] = 'X'; }},
        {"32-bit", [](std::string &b) { put16(b, 28, 32); }},
        {"8-bit", [](std::string &b) { put16(b, 28, 8); }},
        {"compressed", [](std::string &b) { put32(b, 30, 1); }},
        {"negative height", [](std::string &b) { put32(b, 22, (uint32_t)-2); }},
        {"zero width", [](std::string &b) { put32(b, 18, 0); }},
        {"zero height", [](std::string &b) { put32(b, 22, 0); }},
        {"negative width", [](std::string &b) { put32(b, 18, (uint32_t)-3); }},
        {"wider than the screen", [](std::string &b) { put32(b, 18, 1921); }},
        {"higher than the screen", [](std::string &b) { put32(b, 22, 1081); }},
        {"width that overflows", [](std::string &b) { put32(b, 18, 0x55555556); }},
        {"rows past the end", [](std::string &b) { put32(b, 22, 3); }},
        {"one byte short", [](std::string &b) { b.pop_back(); }},
        {"offset past the end", [](std::string &b) { put32(b, 10, 0xFFFFFFF0); }},
        {"offset inside the header", [](std::string &b) { put32(b, 10, 20); }},
        {"tiny info header", [](std::string &b) { put32(b, 14, 12); }},
        {"header cut", [](std::string &b) { b.resize(40); }},
        {"empty", [](std::string &b) { b.clear(); }},
    };
    test_util::temp_dir dir("osd_bmp");
    std::string path = dir.path + "/bad.bmp";
    for (const bad &c : cases) {
        std::string b = make_bmp(3, 2);
        c.spoil(b);
        // Values no picture has: a refusal must leave the caller's width as it was.
        int w = -7, h = -7;
        EXPECT_EQ(0, check_bytes(b, &w, &h)) << c.what;
        EXPECT_EQ(-7, w) << c.what;
        // The same bytes go through the file as well, because the upload check and the loader are
        // separate entry points and must agree.
        test_util::write_file(path, b);
        EXPECT_EQ(-1, bmp_load(nullptr, &w, &h, path.c_str())) << c.what;
        vexa::shared_buffer pic;
        osd_load_bmp(pic, path);
        EXPECT_EQ(0, pic.words[5]) << c.what;
    }
    testing::internal::CaptureStdout();
    std::string b = make_bmp(3, 2);
    // The bit depth found in the header is named in the message.
    put16(b, 28, 32);
    int w, h;
    check_bytes(b, &w, &h);
    EXPECT_EQ("bitmap format(32) not supported!\n", testing::internal::GetCapturedStdout());
}

TEST(osd_bmp, a_file_that_grew_since_its_size_was_read_is_not_loaded)
{
    test_util::temp_dir dir("osd_bmp");
    std::string path = dir.path + "/p.bmp";
    test_util::write_file(path, make_bmp(3, 2));
    int w = 0, h = 0;
    ASSERT_EQ(0, bmp_load(nullptr, &w, &h, path.c_str()));
    test_util::write_file(path, make_bmp(40, 30));
    // Room for the 3x2 picture read before, 18 bytes, and 16 marked ones behind it. The new 40x30
    // picture would need 3600.
    std::vector<uint8_t> px((size_t)w * h * 3 + 16, 0xAB);
    // When a buffer is passed, width and height are input too: they say what it was made for, and
    // a file of another size is refused before anything is copied.
    EXPECT_EQ(-1, bmp_load(px.data(), &w, &h, path.c_str()));
    // A buffer without a size gives nothing to compare with, so this is refused as well.
    EXPECT_EQ(-1, bmp_load(px.data(), nullptr, nullptr, path.c_str()));
    EXPECT_EQ(0xAB, px.back());
    vexa::shared_buffer pic;
    osd_load_bmp(pic, dir.path + "/missing.bmp");
    EXPECT_EQ(0, pic.words[5]);
    EXPECT_EQ(0, pic.words[6]);
}

class osd_text : public testing::Test {
protected:
    void SetUp() override { ft_font_set_path(dejavu); }
    void TearDown() override { ft_font_set_path("font.ttf"); }

    // Collects the different colours of a rendered picture as 0xRRGGBB, from pixels stored blue,
    // green, red.
    static std::set<uint32_t> colours(const vexa::shared_buffer &pic)
    {
        std::set<uint32_t> seen;
        for (int i = 0; i < pic.words[5] * pic.words[6]; i++) {
            const uint8_t *p = pic.data() + 3 * i;
            seen.insert((uint32_t)p[2] << 16 | p[1] << 8 | p[0]);
        }
        return seen;
    }
};

TEST_F(osd_text, sizes_stay_within_the_picture_allocated)
{
    // Glyphs that reach below the line, an accent, a three-byte character and very small or narrow
    // shapes: the kinds of text whose measured box is easiest to get wrong.
    for (const char *text : {"NO INPUT SIGNAL", "gjpqy_|", "\xC3\x89g\xE2\x82\xAC", ",", "i", "LAN:192.168.1.169"})
        for (int size : {-5, 0, 1, 7, 28, 36, 100, 100000}) {
            vexa::shared_buffer pic;
            ASSERT_EQ(0, osd_render_text(size, text, pic, 0xFFFFFF, osd_key_color)) << text << " " << size;
            int w = pic.words[5], h = pic.words[6];
            // A width that is a multiple of 4 makes rows of 3-byte pixels a multiple of 4 bytes
            // long, so they need no padding.
            EXPECT_EQ(0, w % 4) << text;
            // Smaller sizes may leave nothing to draw, so for them just the limits are checked.
            if (size >= 7) {
                EXPECT_GT(w, 0) << text;
                EXPECT_GT(h, 0) << text;
            }
            // The size reported must fit the memory allocated, or drawing and copying would run
            // past its end.
            EXPECT_LE((size_t)w * h * 3, pic.size()) << text << " " << size;
            // clamped: a 200 pt font is about 267 pixels to the em
            EXPECT_LT(h, 2000) << text << " " << size;
        }
    vexa::shared_buffer big, clamped;
    ASSERT_EQ(0, osd_render_text(100000, "M", big, 0xFFFFFF, osd_key_color));
    ASSERT_EQ(0, osd_render_text(osd_font_size_max, "M", clamped, 0xFFFFFF, osd_key_color));
    // The same width at 100000 as at the maximum shows that the size is clamped, not refused.
    EXPECT_EQ(clamped.words[5], big.words[5]);

    std::string longest(5000, 'W');
    vexa::shared_buffer wide;
    ASSERT_EQ(0, osd_render_text(200, longest, wide, 0xFFFFFF, osd_key_color));
    // Text that is too long is cut at the limit; rounding the width up to a multiple of 4 can add
    // up to 3 more.
    EXPECT_LE(wide.words[5], osd_text_width_max + 3);

    vexa::shared_buffer empty;
    // An empty text is no error: it succeeds with a picture of 0 by 0.
    ASSERT_EQ(0, osd_render_text(28, "", empty, 0xFFFFFF, osd_key_color));
    EXPECT_EQ(0, empty.words[5]);
    EXPECT_EQ(0, empty.words[6]);
}

TEST_F(osd_text, background_decides_the_colouring)
{
    const uint32_t red = 0xFF0000;
    vexa::shared_buffer pic;
    ASSERT_EQ(0, osd_render_text(28, "NO INPUT SIGNAL", pic, 0xFFFFFF, osd_key_color));
    // Exactly two colours: on the transparent key the edges have to stay hard, since a blend of
    // text and key would no longer equal the key and would show as an opaque fringe.
    EXPECT_EQ((std::set<uint32_t>{0xFFFFFF, osd_key_color}), colours(pic));

    // Against black the edges are smoothed, so shades between the text colour and black appear.
    // The mask below removes red, and nothing may be left.
    ASSERT_EQ(0, osd_render_text(36, "Hello", pic, red, 0x000000));
    for (uint32_t c : colours(pic))
        EXPECT_EQ(0u, c & 0xFFFF) << std::hex << c; // towards black: only red varies
    EXPECT_TRUE(colours(pic).count(red));
    EXPECT_TRUE(colours(pic).count(0));

    // Black on white is smoothed too, which gives greys: three equal components.
    ASSERT_EQ(0, osd_render_text(36, "Hello", pic, 0x000000, 0xFFFFFF));
    for (uint32_t c : colours(pic))
        EXPECT_TRUE((c >> 16) == (c & 255) && ((c >> 8) & 255) == (c & 255)) << std::hex << c; // greys

    ASSERT_EQ(0, osd_render_text(36, "Hello", pic, red, 0x123456));
    // Any other background gets the two plain colours with no shades between them.
    EXPECT_EQ((std::set<uint32_t>{red, 0x123456}), colours(pic));
}

TEST_F(osd_text, utf8_is_converted_and_bad_text_or_no_font_fails)
{
    vexa::shared_buffer e, ee;
    ASSERT_EQ(0, osd_render_text(36, "\xC3\xA9", e, 0xFFFFFF, osd_key_color));
    ASSERT_EQ(0, osd_render_text(36, "\xC3\xA9\xC3\xA9", ee, 0xFFFFFF, osd_key_color));
    EXPECT_GT(e.words[5], 0);
    // The slack of 4 comes from the rounding of widths. A single glyph 13 pixels wide is reported
    // as 16, and two of them, 26, as 28, which is 4 less than twice 16.
    EXPECT_GE(ee.words[5], 2 * e.words[5] - 4); // one glyph per character, not per byte
    // a character beyond the 16-bit plane that the font lacks is one missing-glyph box (as for
    // the unassigned U+0378), not two for its surrogate halves
    vexa::shared_buffer far, missing;
    ASSERT_EQ(0, osd_render_text(36, "\xF0\x9D\x90\x80", far, 0xFFFFFF, osd_key_color));
    ASSERT_EQ(0, osd_render_text(36, "\xCD\xB8", missing, 0xFFFFFF, osd_key_color));
    EXPECT_EQ(missing.words[5], far.words[5]);

    vexa::shared_buffer pic;
    // A marker: both failures below must leave the picture they were given alone.
    pic.words[5] = 77;
    // The bytes FF and FE can't occur in UTF-8.
    EXPECT_EQ(-1, osd_render_text(28, "\xFF\xFE bad", pic, 0xFFFFFF, osd_key_color));
    // The new path counts from the next render on, although texts were drawn with the other font
    // just before.
    ft_font_set_path("/nonexistent/font.ttf");
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, osd_render_text(28, "x", pic, 0xFFFFFF, osd_key_color));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("FT_New_Face failed"));
    EXPECT_EQ(77, pic.words[5]);
}

namespace {

// Window 0 as the overlay's tests set it: -1 no input open, 0 idle, 1 playing.
std::atomic<int> window_state{-1};
// Atomic, like the state above, because the overlay's redraw thread may read them while a test
// sets them.
std::atomic<int> window_level{0};

int fake_playing(int wnd, int *playing)
{
    // Read once, so that the flag and the return value belong to the same state. State 0 gives
    // success and not playing, 1 gives success and playing, and -1 gives a failure, as does any
    // window but 0.
    int s = window_state;
    *playing = s > 0 ? 1 : 0;
    return wnd == 0 && s >= 0 ? 0 : -1;
}

int fake_level(int wnd, int *level)
{
    *level = window_level;
    return 0;
}

// Fixture around a running overlay. fbwnd_open starts a redraw thread, so the fixture keeps the
// overlay's lock and lets the cases draw passes of their own; what appears in the plane is then
// the result of exactly those passes. The sources replace files and window queries with ones the
// cases control.
class osd_overlay : public testing::Test {
protected:
    void SetUp() override
    {
        ft_font_set_path(dejavu);
        src.lost_bmp = dir.path + "/lost.bmp";
        src.eth0_lease = dir.path + "/eth0_dhcp_ip";
        src.wlan0_lease = dir.path + "/wlan0_dhcp_ip";
        src.window_playing = fake_playing;
        src.window_level = fake_level;
        // Set before the overlay is opened, so that the first pass of its thread already uses the
        // temporary files and the fake window.
        fbwnd_set_sources(src);
        window_state = -1;
        window_level = 0;
        // The items are global, so they are cleared both here and in TearDown to keep one case's
        // items off the next one's screen.
        for (osd_item &it : osd_cfg)
            it = osd_item();
        net_cfg.ip = "192.168.1.169";
        net_cfg.dhcp_enable = 0;
        showip = 1;
        shownosingle = 1;
        tipvolume = 0;
        testing::internal::CaptureStdout();
        // Larger than the overlay allows on purpose; the first case looks for the cut to 1080p in
        // the output captured here.
        fbwnd_open(3840, 2160);
        opened = testing::internal::GetCapturedStdout();
        // The redraw thread stays out while a test changes settings and draws passes of its own.
        hold = std::unique_lock<std::recursive_mutex>(fbwnd_lock());
    }
    void TearDown() override
    {
        // Released before closing, since the redraw thread that has to end may be waiting for this
        // lock. The racing case has already let go of it, hence the test.
        if (hold.owns_lock())
            hold.unlock();
        fbwnd_close();
        for (osd_item &it : osd_cfg)
            it = osd_item();
        ft_font_set_path("font.ttf");
        fbwnd_set_sources(osd_sources());
    }

    // One pass of our own, read back from the plane the soft SoC shows.
    void pass()
    {
        // The lock is recursive, so this works while the fixture holds it. It also keeps another
        // redraw from coming between the pass and the reading of the plane.
        std::lock_guard<std::recursive_mutex> g(fbwnd_lock());
        // An ASSERT leaves this helper and not the test that called it; the test goes on with the
        // plane of the pass before.
        ASSERT_EQ(0, fbwnd_update(1));
        ASSERT_TRUE(soc::fb_plane_read(&plane, &pw, &ph));
    }
    // A fresh overlay's no-signal picture from this lost.bmp, drawn while the window is idle.
    void show_lost_bmp(const std::string &file)
    {
        test_util::write_file(src.lost_bmp, file);
        // The no-signal picture is built once and kept. Setting the sources again makes the
        // overlay build it anew, so the file has to be written before this.
        fbwnd_set_sources(src);
        window_state = 0;
        // Without the address lines the picture is the one thing on the screen, so its pixels can
        // be counted exactly.
        showip = 0;
        pass();
    }
    uint32_t at(int x, int y) const { return plane[(size_t)y * pw + x]; }
    // Opaque pixels of a colour (0 = any) in a rectangle.
    int count(int x0, int y0, int x1, int y1, uint32_t rgb = 0) const
    {
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                uint32_t p = at(x, y);
                // As 0 stands for any colour, black can't be asked for by itself; the tests look
                // at single pixels for that.
                if ((p >> 24) && (!rgb || (p & 0xFFFFFF) == rgb))
                    n++;
            }
        return n;
    }
    int bar_height(int x) const
    {
        // Counts from the bottom row upwards and stops at the first pixel that isn't the bar's
        // green. That green is what 16-bit colour can show: a 5-bit 28 expands to 28 * 8 + 28 / 4
        // = 231, or 0xE7.
        int h = 0;
        while (h < (int)ph && at(x, ph - 1 - h) == 0xFF00E700)
            h++;
        return h;
    }

    test_util::temp_dir dir{"osd_overlay"};
    std::unique_lock<std::recursive_mutex> hold;
    osd_sources src;
    std::string opened;
    std::vector<uint32_t> plane;
    uint32_t pw = 0, ph = 0;
};

} // namespace

TEST_F(osd_overlay, opens_at_most_1080p_and_draws_nothing_without_the_font)
{
    EXPECT_NE(std::string::npos, opened.find("fbwnd_open w:1920 h:1080(force to 1080P)"));
    pass();
    EXPECT_EQ(1920u, pw);
    EXPECT_EQ(1080u, ph);
    ft_font_set_path((dir.path + "/none.ttf").c_str());
    std::lock_guard<std::recursive_mutex> g(fbwnd_lock());
    // Without the font the pass reports a failure instead of drawing a part of the overlay.
    EXPECT_EQ(-1, fbwnd_update(1));
}

TEST_F(osd_overlay, address_lines_show_while_idle_and_once_after_a_change)
{
    window_state = 0; // input open, nothing arriving
    pass();
    EXPECT_GT(count(10, 10, 300, 40, 0xFFFFFF), 100); // "LAN:192.168.1.169"
    EXPECT_GT(count(700, 500, 1220, 580, 0xFFFFFF), 100); // "NO INPUT SIGNAL", centred
    EXPECT_EQ(0, count(1856, 0, 1900, 1080)); // no bars while idle, even with them on

    window_state = 1;
    pass();
    EXPECT_EQ(0, count(0, 0, 1920, 1080)); // playing, nothing changed: all transparent
    // A new address is shown for one pass even over a playing picture; the pass after it is empty
    // again.
    net_cfg.ip = "10.0.0.7";
    pass();
    EXPECT_GT(count(10, 10, 300, 40, 0xFFFFFF), 100);
    pass();
    EXPECT_EQ(0, count(0, 0, 1920, 1080));

    // DHCP switches the address to the one in the lease file. Even such a change stays hidden
    // while showip is off, and the no-signal text is not affected by that flag.
    net_cfg.dhcp_enable = 1;
    test_util::write_file(src.eth0_lease, "10.9.9.9\nrest");
    showip = 0;
    window_state = 0;
    pass();
    EXPECT_EQ(0, count(0, 0, 400, 80)); // showip off
    EXPECT_GT(count(700, 500, 1220, 580, 0xFFFFFF), 100);

    window_state = -1; // no input open: neither lines nor the no-signal image
    showip = 1;
    pass();
    EXPECT_EQ(0, count(0, 0, 1920, 1080));
}

TEST_F(osd_overlay, level_bars_follow_the_sound_level)
{
    tipvolume = 1;
    window_state = 1;
    // Eight percent per level, at least 2 and at most 100: level 10 gives 80, level 13 would give
    // 104 and is cut to 100, and silence still shows a stub of 2 percent, 21 of the 1080 rows.
    struct {
        int level, percent;
    } cases[] = {{0, 2}, {1, 8}, {10, 80}, {12, 96}, {13, 100}, {100, 100}};
    for (auto c : cases) {
        window_level = c.level;
        pass();
        // Columns 1880 and 1875 are the inner edges of the two bars. The left one covers 1856 to
        // 1875, and the checks on 1879 and 1876 find the gap of four columns empty over its whole
        // width.
        EXPECT_EQ(1080 * c.percent / 100, bar_height(1920 - 40)) << c.level;
        EXPECT_EQ(1080 * c.percent / 100, bar_height(1920 - 64 + 19)) << c.level;
        EXPECT_EQ(0, bar_height(1920 - 41)) << c.level;
        EXPECT_EQ(0, bar_height(1920 - 44)) << c.level; // the gap between the bars
    }
    tipvolume = 0;
    pass();
    EXPECT_EQ(0, bar_height(1920 - 40));
}

TEST_F(osd_overlay, items_text_box_scrolling_clock_and_picture)
{
    window_state = 1;
    pass(); // the address lines of the first pass
    osd_item &text = osd_cfg[0];
    text.enable = 1;
    text.type = 0;
    text.x = 100;
    text.y = 200;
    text.font_size = 36;
    text.color = 0xFF0000;
    // Background 2 is a black box around the text, and 0 leaves the surroundings transparent.
    text.bcolor = 2;
    text.txt = "Hello";
    pass();
    EXPECT_EQ(0xFF000000u, at(100, 200)); // black box from its corner
    EXPECT_GT(count(100, 200, 220, 260, 0xFF0000), 50);
    EXPECT_EQ(0u, at(99, 200) >> 24);
    text.bcolor = 0; // transparent around the glyphs
    pass();
    EXPECT_EQ(0u, at(100, 200) >> 24);
    EXPECT_GT(count(100, 200, 220, 260, 0xFF0000), 50);
    // Every opaque pixel has the exact text colour, so no blended edge was drawn.
    EXPECT_EQ(count(100, 200, 220, 260), count(100, 200, 220, 260, 0xFF0000)); // hard edges

    // scrolling: x is the row, y the step left per pass, restarting at the right edge
    osd_item &scroll = osd_cfg[1];
    // Copies the whole item, and then changes what makes it scroll.
    scroll = text;
    scroll.type = 2;
    scroll.x = 600;
    scroll.y = 8;
    scroll.txt = "|";
    // The still text is switched off so that the scrolling one is alone on the screen.
    text.enable = 0;
    // First column with an opaque pixel in the rows of the scrolling text, or -1 while the text is
    // out of view.
    auto left_edge = [&] {
        for (int x = 0; x < 1920; x++)
            if (count(x, 600, x + 1, 660))
                return x;
        return -1;
    };
    int first = -1;
    // Draws until the glyph is well inside the screen, where no edge can cut it. At 8 pixels a
    // pass, crossing 1920 takes 240 passes, so 400 are enough and also end the loop if nothing
    // moves.
    for (int i = 0; i < 400 && (first < 100 || first > 1800); i++) {
        pass();
        first = left_edge();
    }
    pass();
    EXPECT_EQ(first - 8, left_edge());
    int last = left_edge();
    // Goes on until the glyph jumps back to the right. Passes with nothing in view give -1, which
    // is not above the last place, so they don't end the loop.
    for (int i = 0; i < 400 && left_edge() <= last; i++) {
        last = left_edge() >= 0 ? left_edge() : last;
        pass();
    }
    EXPECT_LT(last, 8 + 12); // the last place drawn, plus the glyph's bearing
    EXPECT_GE(left_edge(), 1900); // wrapped to the right edge

    // clock: drawn from the time, the settings text stays the user's
    scroll.enable = 0;
    osd_item &clock = osd_cfg[2];
    clock = text;
    // The text item copied here was switched off above, so the copy has to be switched on; the
    // picture item below needs the same.
    clock.enable = 1;
    clock.type = 1;
    clock.txt = "user text";
    pass();
    std::string shown = fbwnd_clock_text(2);
    // Nineteen characters with '-' at 4 and ':' at 13 fit YYYY-MM-DD HH:MM:SS. The drawn string is
    // kept apart from the setting, so saving the settings can't store a time in place of the
    // user's text.
    EXPECT_EQ(19u, shown.size());
    EXPECT_EQ('-', shown[4]);
    EXPECT_EQ(':', shown[13]);
    EXPECT_EQ("user text", clock.txt);
    EXPECT_GT(count(100, 200, 600, 260, 0xFF0000), 100);

    // picture: a name as given, drawn at (x, y) top row first
    clock.enable = 0;
    osd_item &pic = osd_cfg[3];
    pic = text;
    pic.enable = 1;
    pic.type = 3;
    pic.x = 1000;
    pic.y = 300;
    pic.bmp = dir.path + "/logo.bmp";
    test_util::write_file(pic.bmp, make_bmp(16, 8));
    pass();
    // top picture row is file row 7: {x, 7, 0x80} as blue, green, red
    EXPECT_EQ(0xFF000000u | argb1555_to_8888(argb8888_to_1555(0xFF800700)), at(1000, 300));
    // All 128 pixels are opaque, and the column right after the last one is still transparent.
    EXPECT_EQ(16 * 8, count(1000, 300, 1016, 308));
    EXPECT_EQ(0u, at(1016, 300) >> 24);
    pic.bmp = dir.path + "/missing.bmp";
    // When the file is gone the picture must go as well; the one drawn before is not kept.
    pass();
    EXPECT_EQ(0, count(0, 0, 1920, 1080));
}

TEST_F(osd_overlay, no_signal_picture_from_lost_bmp_or_blanks)
{
    show_lost_bmp(make_bmp(100, 50));
    // Centred: (1920 - 100) / 2 = 910 and (1080 - 50) / 2 = 515. The same count over the whole
    // screen shows that nothing else was drawn.
    EXPECT_EQ(100 * 50, count(910, 515, 1010, 565));
    EXPECT_EQ(100 * 50, count(0, 0, 1920, 1080));
    window_state = 1;
    pass();
    EXPECT_EQ(0, count(0, 0, 1920, 1080));

    // built once: a later file changes nothing; without the file and the flag, two blanks
    test_util::write_file(src.lost_bmp, make_bmp(10, 10));
    window_state = 0;
    pass();
    EXPECT_EQ(100 * 50, count(0, 0, 1920, 1080));
    unlink(src.lost_bmp.c_str());
    shownosingle = 0;
    // Needed to drop the picture already built. With neither a file nor the flag, what is built
    // now is blank.
    fbwnd_set_sources(src);
    pass();
    EXPECT_EQ(0, count(0, 0, 1920, 1080));
}

TEST_F(osd_overlay, a_full_screen_no_signal_picture_covers_the_screen)
{
    show_lost_bmp(make_bmp(1920, 1080));
    // All 2,073,600 pixels are opaque: the test picture's red of 0x80 never equals the transparent
    // key, so no pixel drops out.
    EXPECT_EQ(1920 * 1080, count(0, 0, 1920, 1080));
}

TEST_F(osd_overlay, item_changes_and_closing_race_no_redraw)
{
    // Writers change the items through the settings lock while the redraw thread and other
    // callers draw; the overlay must neither crash nor race (run under TSan) and close promptly.
    test_util::temp_dir box("osd_box");
    // The writer saves the settings, so the files go to a temporary directory.
    config_paths paths;
    paths.box = box.path + "/box.ini";
    paths.factory = box.path + "/factory.ini";
    config_set_paths(paths);
    window_state = 1;
    tipvolume = 1;
    osd_cfg[0].enable = 1;
    osd_cfg[0].type = 1;
    osd_cfg[0].font_size = 20;
    osd_cfg[1].enable = 1;
    osd_cfg[1].type = 2;
    osd_cfg[1].font_size = 20;
    osd_cfg[1].y = 5;
    // Lets the redraw thread and the caller below draw; with the fixture still holding the lock
    // nothing would run.
    hold.unlock();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; i++) {
            // The length runs from 0 to 49, so the string's memory keeps changing while others
            // draw from it.
            config_set_text(osd_cfg[0].txt, std::string(i % 50, 'a'));
            config_set_text(osd_cfg[1].txt, "scroll " + std::to_string(i));
            {
                // A plain number is changed under the settings lock directly, and the save is made
                // under the same lock, so that it writes one consistent state.
                std::lock_guard<std::recursive_mutex> g(config_mutex);
                osd_cfg[1].y = i % 9;
                if (i % 20 == 0)
                    save_config();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread caller([&] {
        while (!stop) {
            // The result is ignored, because the overlay may be closed at this moment: the loop
            // below closes and reopens it while this thread runs.
            fbwnd_update(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int i = 0; i < 3; i++) {
        // the clock item is drawn meanwhile (waited for: a slow build takes longer than one period)
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Polls until the thread has drawn the clock; its 19 characters are the sign that a pass
        // took place since the overlay was opened.
        while (fbwnd_clock_text(0).size() != 19u && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(19u, fbwnd_clock_text(0).size());
        auto t0 = std::chrono::steady_clock::now();
        fbwnd_close();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));    // a hang
        // Opened again for the next round. After the last one it stays open and TearDown closes
        // it.
        fbwnd_open(640, 360);
    }
    stop = true;
    // Both threads end before the paths are put back; otherwise a last save could write to the
    // real settings files.
    writer.join();
    caller.join();
    config_set_paths(config_paths());
}

namespace {

// A driver that fails one chosen step and otherwise maps a small plain buffer.
class failing_fb : public soc::fb_device {
public:
    std::string fail;
    // Four words more than the 64x8 screen, filled with a marker, to show whether a draw runs past
    // the mapping.
    std::vector<uint32_t> mem = std::vector<uint32_t>(64 * 8 + 4, 0x12345678);
    bool opened = false;
    bool mapped = false;

    // On success the comma expression notes that the device is open and gives 0.
    int open() override { return fail == "open" ? -1 : (opened = true, 0); }
    void close() override { opened = false; }
    int get_var(fb_var_screeninfo *v) override
    {
        memset(v, 0, sizeof *v);
        v->xres = v->xres_virtual = 64;
        v->yres = v->yres_virtual = 8;
        v->bits_per_pixel = fail == "bpp" ? 16 : 32;
        return fail == "get_var" ? -1 : 0;
    }
    int put_var(const fb_var_screeninfo &) override { return 0; }
    int get_fix(fb_fix_screeninfo *f) override
    {
        memset(f, 0, sizeof *f);
        // The screen needs 64 * 8 * 4 = 2048 bytes; with "small" the driver offers just 100, so
        // mapping and drawing the full screen would leave its memory.
        f->smem_len = fail == "small" ? 100 : 64 * 8 * 4;
        return 0;
    }
    void *map(size_t len) override { return fail == "map" ? nullptr : (mapped = true, mem.data()); }
    void unmap(void *, size_t) override { mapped = false; }
    int set_alpha(const soc::fb_alpha &a) override { return fail == "alpha" ? -1 : 0; }
};

} // namespace

TEST(osd_fb, every_failed_open_step_leaves_it_closed_and_blit_stays_in_the_mapping)
{
    // Wrong depth and too little memory are reported with the same message as a failed mapping.
    struct {
        const char *fail, *message;
    } cases[] = {
        {"open", "open fb0 failed!"},
        {"map", "Unable to memory map the video hardware"},
        {"small", "Unable to memory map the video hardware"},
        {"bpp", "Unable to memory map the video hardware"},
        {"alpha", "Couldn't set alpha"},
    };
    failing_fb dev;
    soc::set_fb(&dev);
    for (auto c : cases) {
        dev.fail = c.fail;
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, fb_open(64, 8)) << c.fail;
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(c.message)) << c.fail;
        // A failure in a late step has to undo the earlier ones: with "alpha" the device was
        // already open and mapped when it failed.
        EXPECT_FALSE(dev.opened || dev.mapped) << c.fail;
        // Closing after a failed open gives -1, and so does drawing, so neither can touch a
        // mapping that is gone.
        EXPECT_EQ(-1, fb_close()) << c.fail;
        uint8_t px[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(-1, fb_blit(px, sizeof px)) << c.fail;
    }
    dev.fail = "";
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, fb_open(64, 8));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("Printing finfo:\ntsmem_start = "));
    EXPECT_NE(std::string::npos, printed.find("tsmem_len = 2048\n"));
    EXPECT_NE(std::string::npos, printed.find("Printing vinfo:\ntxres: 64\ntyres: 8\n"));
    EXPECT_EQ(0u, dev.mem[0]); // cleared: fully transparent
    // 64 bytes, or 32 pixels, more than the screen takes. The call still succeeds, but what
    // exceeds the mapping is dropped.
    std::vector<uint8_t> big(64 * 8 * 2 + 64, 0xFF);
    EXPECT_EQ(0, fb_blit(big.data(), big.size()));
    EXPECT_EQ(0xFFFFFFFFu, dev.mem[64 * 8 - 1]);
    EXPECT_EQ(0x12345678u, dev.mem[64 * 8]); // nothing past the mapped length
    EXPECT_EQ(0, fb_close());
    EXPECT_FALSE(dev.opened || dev.mapped);
    // Taken off before dev goes out of scope, since the framebuffer code holds a pointer to it.
    soc::set_fb(nullptr);
}

namespace {

// The framebuffer driver's side of the ioctls: a 32-bit screen whose memory is the file the
// device node stands for.
struct fake_fb_driver {
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    soc::fb_alpha alpha{};
    std::vector<unsigned long> requests;
} driver;

int fake_fb_ioctl(int fd, unsigned long request, void *arg)
{
    driver.requests.push_back(request);
    struct stat st;
    // Fails for a descriptor that isn't open, so requests made before opening or after closing the
    // node are noticed.
    if (fstat(fd, &st) != 0)
        return -1;
    switch (request) {
    case FBIOGET_VSCREENINFO:
        *(fb_var_screeninfo *)arg = driver.var;
        return 0;
    case FBIOPUT_VSCREENINFO:
        driver.var = *(const fb_var_screeninfo *)arg;
        // As a driver does, the row length follows the new mode: 1920 pixels of 4 bytes give 7680.
        driver.fix.line_length = driver.var.xres * 4;
        return 0;
    case FBIOGET_FSCREENINFO:
        // The size of the file stands for the size of the video memory, so the test decides it by
        // what it writes to the node.
        driver.fix.smem_len = (uint32_t)st.st_size;
        *(fb_fix_screeninfo *)arg = driver.fix;
        return 0;
    default:
        if (request == soc::fb_ioctl_put_alpha) {
            driver.alpha = *(const soc::fb_alpha *)arg;
            return 0;
        }
        // What the kernel answers to a request the device doesn't know.
        errno = ENOTTY;
        return -1;
    }
}

} // namespace

TEST(osd_fb, the_device_framebuffer_is_chosen_outside_a_devbox_and_drawn_through_its_driver)
{
    test_util::temp_dir dir("osd_fb");
    std::string node = dir.path + "/fb0";
    const int w = 1920, h = 1080;
    // As large as a full screen at 4 bytes a pixel, filled with a pattern so that places never
    // written can be told from cleared ones.
    test_util::write_file(node, std::string((size_t)w * h * 4, '\xAB'));
    EXPECT_TRUE(soc::use_linux_fb(false, node.c_str()));
    EXPECT_FALSE(soc::use_linux_fb(true, node.c_str())) << "a devbox draws on the soft plane";
    // A missing node means no device framebuffer, even outside a devbox.
    EXPECT_FALSE(soc::use_linux_fb(false, (dir.path + "/none").c_str()));

    driver = fake_fb_driver();
    // Starts in another mode than the one asked for, so the checks after opening prove that the
    // mode was really set.
    driver.var.xres = driver.var.xres_virtual = 1280;
    driver.var.yres = driver.var.yres_virtual = 720;
    driver.var.bits_per_pixel = 32;
    std::unique_ptr<soc::fb_device> dev = soc::make_linux_fb(node.c_str(), fake_fb_ioctl);
    soc::set_fb(dev.get());
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, fb_open(w, h));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ((uint32_t)w, driver.var.xres);
    EXPECT_EQ((uint32_t)h, driver.var.yres_virtual);
    // The driver has to use the alpha of each pixel; otherwise the transparent parts of the
    // overlay would cover the video.
    EXPECT_EQ(1u, driver.alpha.alpha_enable);
    EXPECT_EQ(1u, driver.alpha.alpha_channel);
    EXPECT_EQ(255, driver.alpha.alpha0);
    EXPECT_EQ(255, driver.alpha.alpha1);
    EXPECT_EQ(255, driver.alpha.global_alpha);

    // ARGB1555 in, ARGB8888 in the driver's memory: white, a transparent pixel, opaque black
    std::vector<uint16_t> px((size_t)w * h, 0x7FFF);
    px.front() = 0xFFFF;
    px.back() = 0x8000;
    ASSERT_EQ(0, fb_blit((const uint8_t *)px.data(), px.size() * 2));
    // Closed before the file is read, so what is compared is what the mapping left in the node.
    EXPECT_EQ(0, fb_close());
    std::string mem = test_util::read_file(node);
    ASSERT_EQ((size_t)w * h * 4, mem.size());
    auto word = [&](size_t i) {
        uint32_t v;
        // Copied instead of read through a cast pointer, which leaves alignment and aliasing out
        // of it.
        memcpy(&v, mem.data() + i * 4, 4);
        return v;
    };
    EXPECT_EQ(0xFFFFFFFFu, word(0));
    EXPECT_EQ(0x00FFFFFFu, word(1));
    EXPECT_EQ(0xFF000000u, word(px.size() - 1));
    // Done while dev still exists; it is destroyed at the end of the test and must not stay set.
    soc::set_fb(nullptr);
}
