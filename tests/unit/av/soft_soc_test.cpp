// soft_soc_test.cpp - the AV pipeline on the real soft SoC: H.264 / H.265 elementary streams and
// PCM made by ffmpeg go in through the monitor_ functions; the HDMI snapshot must show the source
// picture and the encoder's units must decode with ffprobe at the configured size, rate and GOP.
#include "config.h"
#include "fb_plane.h"
#include "media_route.h"
#include "monitor.h"
#include "soft_soc.h"
#include "test_util.h"
#include "venc.h"
#include "weblog.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Pushes elementary streams and PCM into the AV pipeline through the monitor_ calls and judges
// what comes out by HDMI snapshots, status JSON and the encoder's units. The fixture makes the
// media once for the suite and gives every test a new soft SoC, installed as the kit before
// bring_up opens windows and encoders on it. push_media feeds the pipeline, collect gathers
// encoder output in units_out under units_lock, and wait_idle polls the status until the pipeline
// has drained, which has to happen before snapshots or unit counts mean anything. External
// programs run through this helper, which returns their output as text.
std::string run(const std::string &cmd)
{
    return test_util::command_output(cmd);
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::string text = test_util::read_file(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Access units of a raw elementary stream, as a stream reader would hand them over.
std::vector<std::vector<uint8_t>> access_units(const std::string &path)
{
    std::vector<std::vector<uint8_t>> units;
    AVFormatContext *fmt = nullptr;
    // A file that cannot be opened gives an empty list, which shows up in the tests that assert
    // the unit count.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return units;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        // The bytes are copied out before av_packet_unref, which releases the packet's buffer.
        units.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return units;
}

// One encoder output. codec holds the same numbers as venc_codec: 4 for H.264 and 36 for H.265.
// The bytes are an own copy, so a unit stays valid after the observer returns.
struct unit {
    int codec, kind;
    std::vector<uint8_t> bytes;
    int64_t pts;
};
// Guards units_out between collect and the test bodies. It is not recursive, so a test must leave
// one locked scope before it locks again or calls write_units.
std::mutex units_lock;
std::vector<unit> units_out;

void collect(int window, int codec, const uint8_t *data, int len, int kind, int64_t pts)
{
    std::lock_guard<std::mutex> g(units_lock);
    units_out.push_back({codec, kind, std::vector<uint8_t>(data, data + len), pts});
}

// NAL unit types inside an Annex B buffer.
std::vector<int> nal_types(const std::vector<uint8_t> &b, int codec)
{
    std::vector<int> types;
    // Matches the three-byte start code 00 00 01; the four-byte form matches too, from its second
    // zero. Writing the bound as i + 3 < size keeps short buffers from wrapping the unsigned size
    // and makes sure the header byte exists.
    for (size_t i = 0; i + 3 < b.size(); i++) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // H.264 keeps the type in the low five bits, H.265 in the six bits below the top one:
            // 0x67 gives 7 and 0x40 gives 32. Any codec other than 4 is read as H.265.
            types.push_back(codec == 4 ? (b[i + 3] & 0x1f) : ((b[i + 3] >> 1) & 0x3f));
            // Together with the loop's own step this lands on the header byte, past the start
            // code.
            i += 2;
        }
    }
    return types;
}

// Limits here only catch a hang: the machine may be busy.
bool wait_for(const std::function<bool()> &done, int ms = 60000)
{
    // The limit counts sleeps, not the time spent in done: 60000 ms means 6000 polls. One last
    // check follows the final sleep, so a condition that turns true during it still counts.
    for (int i = 0; i < ms / 10; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

int json_int(const std::string &json, const std::string &key)
{
    // The leading quote keeps "audio_ms" from matching inside "hdmi_audio_ms". The number starts
    // after two quotes and a colon, hence the 3. A missing key gives -1, so a wait for 0 on it
    // never succeeds.
    size_t p = json.find("\"" + key + "\":");
    return p == std::string::npos ? -1 : atoi(json.c_str() + p + key.size() + 3);
}

// Media files are static and shared by the suite, while the kit lives for one test. A test changes
// the global settings first and then calls bring_up, which reads them.
class soft_soc_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_dir.reset(new test_util::temp_dir("soft_soc_test"));
        media = media_dir->path;
        // 10 s at 25 fps gives the 250 units the tests count on, and the 2 s H.265 file gives 50.
        // Neither has B-frames (ultrafast uses none in x264, bframes=0 turns them off in x265), so
        // decode order is display order and push_media may stamp units by their index.
        run("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 10 -c:v libx264 -preset ultrafast "
            "-bsf:v h264_mp4toannexb -f h264 " + media + "/x.h264");
        run("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 2 -c:v libx265 -preset ultrafast "
            "-x265-params log-level=error:bframes=0 -f hevc " + media + "/x.h265");
        // Stereo 16-bit sound at 48 kHz is 192 bytes per millisecond, the factor used for PCM
        // times below; 10 s make 1920000 bytes.
        run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -ac 2 -f s16le " + media +
            "/x.pcm");
    }
    static void TearDownTestSuite() { media_dir.reset(); }

    void SetUp() override
    {
        weblog_set_path((media + "/log").c_str());
        // The control socket's path; the mg_socctl test connects to the same one.
        kit.reset(new soc::soft_soc(media + "/ctl"));
        kit->set_clock_rate(3);
        soc::set_kit(kit.get());
        // Tests overwrite these globals (hdmi_vo becomes PAL, the codec 36), so they are set again
        // for every test. Luma, Contrast, Hue and Saturation are not: a test that compares
        // pictures has to set its own.
        hdmi_vo = "720P_50";
        low_delay = 0;
        output_config &o = input_cfg[0].outputs[0];
        o.venc_codec = 4;
        o.venc_prefer_width = 480;
        o.venc_prefer_height = 270;
        o.venc_prefer_framerate = 25;
        o.venc_gop = 10;
        o.venc_bitrate = 500;
        o.venc_profile = 0;
        // Emptied before collect is registered, so a test starts with only its own units.
        units_out.clear();
        route_set_video_observer(collect);
    }
    void TearDown() override
    {
        // The thread stops before the observer is removed, and windows and encoders close while
        // the kit is still installed. The global pointer is cleared before kit.reset destroys the
        // object it points to.
        monitor_stopvencthread();
        route_set_video_observer(nullptr);
        monitor_closewnds(1);
        monitor_closevencs(1);
        monitor_deinit();
        soc::set_kit(nullptr);
        kit.reset();
    }

    void bring_up()
    {
        // Uses hdmi_vo, the picture globals and input_cfg as they stand now, so changes made after
        // this call do not reach the window or encoder through it. It can run again once
        // everything has been closed and deinitialised.
        monitor_init(hdmi_vo.c_str(), "PAL", 1);
        monitor_openwnds(1, hdmi_vo.c_str());
        monitor_setpicture(Luma, Contrast, Hue, Saturation);
        monitor_openvencs(1);
        monitor_startvencthread();
    }

    // Pushes video units every 40 ms of timeline and PCM in 20 ms blocks, in time order,
    // retrying while the player has no room. In step, each video unit waits until the ones before
    // it are shown and encoded: a busy machine then loses no frame to lateness, so what comes out
    // depends on the media alone.
    void push_media(const std::vector<std::vector<uint8_t>> &video, const std::vector<uint8_t> &pcm,
                    bool in_step = false)
    {
        size_t v = 0, a = 0;
        // 20 ms of sound: 192 bytes per millisecond times 20. A tail shorter than a block is not
        // sent.
        const size_t block = 3840;
        // The frame counters may already hold an earlier push, so waiting in step counts from
        // here.
        int before = passed();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((v < video.size() || a + block <= pcm.size()) && std::chrono::steady_clock::now() < deadline) {
            int64_t vpts = (int64_t)v * 40, apts = (int64_t)(a / 192);
            // The earlier time goes first and video wins a tie: picture 0, sound 0, sound 20,
            // picture 40, sound 40. Once the PCM runs out, the remaining video goes without
            // comparing times.
            bool video_next = v < video.size() && (a + block > pcm.size() || vpts <= apts);
            if (video_next && in_step)
                wait_idle(before + (int)v);
            int r = video_next ? monitor_pushvideo(0, video[v].data(), (int)video[v].size(), vpts)
                               : monitor_pushaudio(0, pcm.data() + a, (int)block, apts);
            // 0 means taken, 1 means no room and a negative value is a failure. A fatal assertion
            // here leaves only this helper; the calling test goes on.
            ASSERT_GE(r, 0);
            // Neither index moves, so the same unit or block is offered again.
            if (r == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (video_next)
                v++;
            else
                a += block;
        }
        // When the deadline ends the loop early, v falls short and this reports it.
        ASSERT_EQ(video.size(), v);
    }

    // Frames the player is done with: shown, or dropped for coming too late for their time.
    int passed()
    {
        std::string s = kit->status_json();
        return json_int(s, "frames_shown") + json_int(s, "frames_dropped");
    }

    // Until the player is done with this many frames and the encoder and the pull thread with
    // everything they got.
    void wait_idle(int frames)
    {
        // Each poll takes one status text, so the four numbers belong to the same moment. Frames
        // still inside the encoder, bytes in its queue and units held by the puller all have to be
        // gone, or units_out could still grow. A time-out is a non-fatal failure.
        EXPECT_TRUE(wait_for([&] {
            std::string s = kit->status_json();
            return json_int(s, "frames_shown") + json_int(s, "frames_dropped") >= frames &&
                   json_int(s, "venc_frames_pending") == 0 && json_int(s, "venc_queue_bytes") == 0 &&
                   json_int(s, "venc_units_held") == 0;
        })) << kit->status_json();
    }
    // The count is the kit's running total, not frames since the call; a test that pushes in parts
    // adds its earlier total.
    void wait_shown(size_t frames) { wait_idle((int)frames); }

    // Mean and worst channel difference between the snapshot and the decoded source frame n.
    void compare_snapshot(const std::string &source, int n, double *mean_diff, double *snap_mean, double *ref_mean)
    {
        // Expects the display to rest on frame n (counted from 0), so callers wait for the
        // pipeline first. The source frame is scaled to 1280x720, which ties this to the 720P_50
        // mode. snap.rgb stays on disk and the picture settings test reads it again.
        std::string snap = media + "/snap.png";
        ASSERT_EQ(0, kit->snapshot(snap));
        run("ffmpeg -v error -y -i " + snap + " -f rawvideo -pix_fmt rgb24 " + media + "/snap.rgb");
        run("ffmpeg -v error -y -i " + source + " -vf \"select=eq(n\\," + std::to_string(n) +
            "),scale=1280:720:flags=bilinear\" -frames:v 1 -f rawvideo -pix_fmt rgb24 " + media + "/ref.rgb");
        std::vector<uint8_t> a = read_bytes(media + "/snap.rgb"), b = read_bytes(media + "/ref.rgb");
        // 2764800 bytes. Both sizes have to match before the loop indexes b by the length of a.
        ASSERT_EQ(1280u * 720 * 3, a.size());
        ASSERT_EQ(a.size(), b.size());
        double sum = 0, sa = 0, sb = 0;
        for (size_t i = 0; i < a.size(); i++) {
            // The bytes are promoted to int, so the difference can go negative before abs.
            sum += std::abs(a[i] - b[i]);
            sa += a[i];
            sb += b[i];
        }
        *mean_diff = sum / a.size();
        *snap_mean = sa / a.size();
        *ref_mean = sb / a.size();
    }

    // Joins the units in arrival order, parameter sets included, into a stream ffprobe can read.
    // The file is closed on return, so its data is complete before the caller passes the path on.
    std::string write_units(const std::string &name)
    {
        std::string path = media + "/" + name;
        std::ofstream f(path, std::ios::binary);
        std::lock_guard<std::mutex> g(units_lock);
        for (auto &u : units_out)
            f.write((const char *)u.bytes.data(), (std::streamsize)u.bytes.size());
        return path;
    }

    static std::unique_ptr<test_util::temp_dir> media_dir;
    static std::string media;
    std::unique_ptr<soc::soft_soc> kit;
};

std::unique_ptr<test_util::temp_dir> soft_soc_test::media_dir;
std::string soft_soc_test::media;

TEST_F(soft_soc_test, h264_and_pcm_show_on_hdmi_and_come_out_encoded)
{
    // With all four at 50 the output looks like the source, which the snapshot comparison below
    // relies on.
    Luma = Contrast = Hue = Saturation = 50;
    bring_up();
    std::vector<std::vector<uint8_t>> video = access_units(media + "/x.h264");
    ASSERT_EQ(250u, video.size());
    std::vector<uint8_t> pcm = read_bytes(media + "/x.pcm");
    // Sending in step is what lets the test demand zero dropped frames and exactly 250 encoded
    // ones.
    push_media(video, pcm, true);
    wait_shown(video.size());
    // all the sound plays out, 10 s of it
    EXPECT_TRUE(wait_for([&] { return json_int(kit->status_json(), "audio_ms") >= 9980; })) << kit->status_json();

    std::string status = kit->status_json();
    EXPECT_EQ(250, json_int(status, "frames_decoded"));
    EXPECT_EQ(0, json_int(status, "frames_dropped")) << status;
    // The tolerance is one 20 ms block.
    EXPECT_NEAR(10000, json_int(status, "audio_ms"), 20) << status;

    double diff, snap_mean, ref_mean;
    compare_snapshot(media + "/x.h264", 249, &diff, &snap_mean, &ref_mean);
    // Out of 255 levels; leaves room for scaling and colour rounding that differ between the two
    // paths.
    EXPECT_LT(diff, 6.0);

    // The overlay plane lies on top of the picture.
    size_t bytes = 0;
    uint32_t *plane = soc::fb_plane_open(640, 360, &bytes);
    ASSERT_NE(nullptr, plane);
    // Paints an opaque red square in the top left corner. The pixel sampled at 40,40 lies inside
    // it whether or not the 640x360 plane is stretched to the output size.
    for (int y = 0; y < 50; y++)
        for (int x = 0; x < 50; x++)
            plane[y * 640 + x] = 0xFFFF0000;
    // Taken while the plane is still open, since closing it would end the overlay.
    ASSERT_EQ(0, kit->snapshot(media + "/osd.png"));
    soc::fb_plane_close();
    std::string px = run("ffmpeg -v error -i " + media + "/osd.png -vf crop=1:1:40:40 -f rawvideo -pix_fmt rgb24 - | od -An -tu1");
    std::istringstream rgb(px);
    // Starting at -1 makes empty ffmpeg output fail the check instead of passing as black.
    int r = -1, g = -1, b = -1;
    rgb >> r >> g >> b;
    EXPECT_TRUE(r == 255 && g == 0 && b == 0) << px;

    // Units: parameter sets (2), key frame (1), then GOP-1 deltas (0); never an SEI.
    std::vector<unit> got;
    {
        std::lock_guard<std::mutex> g(units_lock);
        // Copied so that the long loop below runs without holding the lock.
        got = units_out;
    }
    ASSERT_GT(got.size(), 20u);
    EXPECT_EQ(2, got[0].kind);
    EXPECT_EQ(1, got[1].kind);
    size_t frames = 0, bits = 0;
    // -1 means no key frame seen yet, so the first one has no GOP before it to check. After that
    // the count restarts at 0 and has to reach 9 by the next key frame, for a GOP of 10.
    int deltas = -1;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(4, got[i].codec);
        std::vector<int> types = nal_types(got[i].bytes, 4);
        for (int t : types)
            EXPECT_NE(6, t) << "SEI in unit " << i;
        if (got[i].kind == 2) {
            // 7 is the SPS and 8 the PPS. A key unit repeats both ahead of its IDR slice, type 5,
            // so a decoder can start at any key unit.
            EXPECT_EQ((std::vector<int>{7, 8}), types);
            ASSERT_LT(i + 1, got.size());
            EXPECT_EQ(1, got[i + 1].kind);
        } else if (got[i].kind == 1) {
            EXPECT_EQ((std::vector<int>{7, 8, 5}), types);
            if (deltas >= 0) {
                EXPECT_EQ(9, deltas) << "unit " << i;
            }
            deltas = 0;
        } else {
            EXPECT_EQ((std::vector<int>{1}), types);
            deltas++;
        }
        // Units holding only parameter sets are no frames and stay out of both sums; the sets
        // repeated inside key units do count towards the bits.
        if (got[i].kind != 2) {
            frames++;
            bits += got[i].bytes.size() * 8;
        }
        if (i) {
            // Equal times are allowed, as parameter sets may carry the time of their key frame.
            EXPECT_GE(got[i].pts, got[i - 1].pts);
        }
    }
    EXPECT_EQ(250u, frames);
    double bitrate = bits / (frames / 25.0);
    // The configured 500 counts units of 1024 bits per second, so the mean over 10 s must lie
    // between 409600 and 614400.
    EXPECT_NEAR(512000, bitrate, 512000 * 0.2);

    std::string out = write_units("out.h264");
    std::string info = run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,"
                           "r_frame_rate -of default=nw=1 " + out);
    EXPECT_NE(std::string::npos, info.find("codec_name=h264")) << info;
    EXPECT_NE(std::string::npos, info.find("width=480")) << info;
    EXPECT_NE(std::string::npos, info.find("height=270")) << info;
    EXPECT_NE(std::string::npos, info.find("r_frame_rate=25/1")) << info;
    std::string keys = run("ffprobe -v error -show_entries frame=key_frame -of csv=p=0 " + out);
    std::istringstream in(keys);
    std::string k;
    int n = 0, bad = 0;
    // Counts a disagreement in either direction: a missing key frame as well as one in the wrong
    // place.
    for (; std::getline(in, k); n++)
        bad += (k == "1") != (n % 10 == 0);
    EXPECT_EQ(250, n);
    EXPECT_EQ(0, bad) << keys;
}

TEST_F(soft_soc_test, h265_in_h265_out_with_picture_settings_and_frame_rate_cut)
{
    Luma = 90;
    Contrast = Hue = Saturation = 50;
    // Set before bring_up, which opens the encoder with these values.
    input_cfg[0].outputs[0].venc_codec = 36;
    input_cfg[0].outputs[0].venc_prefer_framerate = 10;
    input_cfg[0].outputs[0].venc_gop = 5;
    bring_up();
    // Switches the window to H.265 input; the H.264 tests push without such a call.
    monitor_resetwnd(0, 101);
    std::vector<std::vector<uint8_t>> video = access_units(media + "/x.h265");
    ASSERT_EQ(50u, video.size());
    // With no PCM the merge in push_media sends video only.
    push_media(video, {}, true);
    wait_shown(video.size());
    EXPECT_EQ(50, json_int(kit->status_json(), "frames_decoded"));

    double diff, snap_mean, ref_mean;
    compare_snapshot(media + "/x.h265", 49, &diff, &snap_mean, &ref_mean);
    EXPECT_GT(snap_mean, ref_mean + 15); // Luma 90 brightens the output

    std::vector<unit> got;
    {
        std::lock_guard<std::mutex> g(units_lock);
        got = units_out;
    }
    ASSERT_GT(got.size(), 10u);
    EXPECT_EQ(2, got[0].kind);
    // VPS, SPS and PPS; 39 and 40 below are the prefix and suffix SEI types.
    EXPECT_EQ((std::vector<int>{32, 33, 34}), nal_types(got[0].bytes, 36));
    for (auto &u : got) {
        EXPECT_EQ(36, u.codec);
        for (int t : nal_types(u.bytes, 36))
            EXPECT_TRUE(t != 39 && t != 40) << "SEI";
    }
    std::string out = write_units("out.h265");
    std::string info = run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,"
                           "r_frame_rate -of default=nw=1 " + out);
    EXPECT_NE(std::string::npos, info.find("codec_name=hevc")) << info;
    EXPECT_NE(std::string::npos, info.find("width=480")) << info;
    EXPECT_NE(std::string::npos, info.find("height=270")) << info;
    EXPECT_NE(std::string::npos, info.find("r_frame_rate=10/1")) << info;
    std::string keys = run("ffprobe -v error -show_entries frame=key_frame -of csv=p=0 " + out);
    std::istringstream in(keys);
    std::string k;
    int n = 0, bad = 0;
    for (; std::getline(in, k); n++)
        bad += (k == "1") != (n % 5 == 0);
    // Frames at 0, 40 ... 1960 ms onto the 100 ms grid of 10 fps: one in each slot 0 ... 20.
    EXPECT_EQ(21, n);
    // The GOP of 5 counts encoded frames, not source frames: keys fall on 0, 5, 10, 15 and 20.
    EXPECT_EQ(0, bad) << keys;
}

TEST_F(soft_soc_test, picture_settings_change_the_hdmi_output)
{
    // Each row moves at most one setting away from 50, so a failure points to that setting.
    // min_diff is used only when same is false.
    struct {
        int luma, contrast, hue, saturation;
        bool same;           // looks like the source
        bool grey;           // no colour left
        double min_diff;     // at least this far from the source on average
    } cases[] = {
        {50, 50, 50, 50, true, false, 0},
        {50, 50, 100, 50, false, false, 15},
        {50, 50, 50, 0, false, true, 5},
        {50, 0, 50, 50, false, true, 30}, // no contrast leaves one flat grey
    };
    bring_up();
    std::vector<std::vector<uint8_t>> video = access_units(media + "/x.h264");
    size_t next = 0;
    for (auto &c : cases) {
        // Set before the frames are pushed, so the last of them is shown with the new values.
        monitor_setpicture(c.luma, c.contrast, c.hue, c.saturation);
        // Consecutive groups of five, because delta frames need the ones before them. The four
        // cases use frames 0 to 19 and compare frames 4, 9, 14 and 19.
        std::vector<std::vector<uint8_t>> part(video.begin() + next, video.begin() + next + 5);
        size_t shown = json_int(kit->status_json(), "frames_shown") + json_int(kit->status_json(), "frames_dropped");
        // Timestamps go on from the last part.
        for (size_t i = 0; i < part.size(); i++) {
            while (monitor_pushvideo(0, part[i].data(), (int)part[i].size(), (int64_t)(next + i) * 40) == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        next += 5;
        wait_shown(shown + 5);
        double diff, snap_mean, ref_mean;
        compare_snapshot(media + "/x.h264", (int)next - 1, &diff, &snap_mean, &ref_mean);
        if (c.same)
            EXPECT_LT(diff, 6.0) << c.hue << " " << c.saturation;
        else
            EXPECT_GT(diff, c.min_diff) << c.luma << " " << c.contrast << " " << c.hue << " " << c.saturation;
        std::vector<uint8_t> snap = read_bytes(media + "/snap.rgb");
        int chroma = 0;
        // The largest gap between neighbouring channels over all pixels. Grey has R = G = B, so it
        // stays near 0, and the limit of 6 allows for rounding.
        for (size_t i = 0; i + 2 < snap.size(); i += 3)
            chroma = std::max(chroma, std::max(std::abs(snap[i] - snap[i + 1]), std::abs(snap[i + 1] - snap[i + 2])));
        if (c.grey)
            EXPECT_LE(chroma, 6);
        else
            EXPECT_GT(chroma, 50);
    }
}

TEST_F(soft_soc_test, hdmi_unplug_plug_and_dvi_reach_the_handler)
{
    bring_up();
    std::string s = kit->status_json();
    EXPECT_NE(std::string::npos, s.find("\"started\":true")) << s;
    EXPECT_NE(std::string::npos, s.find("\"audio\":true")) << s;

    // Capture starts before the first event, because the handler prints to stdout.
    testing::internal::CaptureStdout();
    EXPECT_EQ("ok", kit->control("hdmi unplug"));
    EXPECT_TRUE(wait_for([&] { return kit->status_json().find("\"started\":false") != std::string::npos; }));
    EXPECT_EQ("ok", kit->control("hdmi dvi"));
    EXPECT_TRUE(wait_for([&] { return kit->status_json().find("\"mode\":\"dvi\"") != std::string::npos; }));
    // the handler prints before it acts, so the status seen above follows the lines
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("HdmiEventProc: HI_UNF_HDMI_EVENT_NO_PLUG\r"));
    EXPECT_NE(std::string::npos, printed.find("HdmiEventProc: HI_UNF_HDMI_EVENT_HOTPLUG\r"));

    // DVI: picture only. The sound still plays (the I2S port) but not over HDMI.
    s = kit->status_json();
    EXPECT_NE(std::string::npos, s.find("\"started\":true")) << s;
    EXPECT_NE(std::string::npos, s.find("\"audio\":false")) << s;
    std::vector<uint8_t> pcm = read_bytes(media + "/x.pcm");
    // One second of sound, 50 blocks. The wait below asks for 900 ms of it.
    pcm.resize(192 * 1000);
    push_media({}, pcm);
    EXPECT_TRUE(wait_for([&] { return json_int(kit->status_json(), "audio_ms") >= 900; }));
    EXPECT_EQ(0, json_int(kit->status_json(), "hdmi_audio_ms"));

    EXPECT_EQ("ok", kit->control("hdmi plug"));
    EXPECT_TRUE(wait_for([&] { return kit->status_json().find("\"audio\":true") != std::string::npos; }))
        << kit->status_json();
}

TEST_F(soft_soc_test, control_channel_through_mg_socctl)
{
    bring_up();
    char exe[4096] = {};
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string dir = exe;
    dir = dir.substr(0, dir.rfind('/'));
    // A cross build's client runs through the same emulator as the tests.
    const char *emulator = getenv("MG_TEST_EMULATOR");
    std::string ctl = (emulator ? std::string(emulator) + " " : std::string()) + dir + "/../mg_socctl --socket " +
                      media + "/ctl ";

    std::string status = run(ctl + "status");
    // Indexing an empty string at 0 yields a null character, so a client that printed nothing
    // fails here without a crash.
    EXPECT_EQ('{', status[0]) << status;
    EXPECT_NE(std::string::npos, status.find("\"video_size\":8388608")) << status;

    // Arms one failure for the next av_put_buf. The first push below uses it up and returns -1,
    // and the log must carry the same code.
    EXPECT_EQ("ok\n", run(ctl + "fail av_put_buf 0x80510003"));
    // A start code and a header of type 9, an access unit delimiter in H.264: a valid unit that
    // holds no picture.
    const uint8_t unit[4] = {0, 0, 1, 9};
    EXPECT_EQ(-1, monitor_pushvideo(0, unit, 4, 0));
    EXPECT_EQ(0, monitor_pushvideo(0, unit, 4, 40)); // only the next call failed
    std::string log = run("cat " + media + "/log");
    EXPECT_NE(std::string::npos, log.find("monitor_pushvideo chn:0 put buffer failed:80510003"));

    EXPECT_EQ("ok\n", run(ctl + "snapshot " + media + "/c.png"));
    EXPECT_NE(std::string::npos, run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + media +
                                     "/c.png").find("1280,720"));
    EXPECT_EQ("ok\n", run(ctl + "hdmi unplug"));
    // Checks the exit status, so a refused command must make the client itself fail, not just
    // print a message.
    EXPECT_NE(0, system((ctl + "fail no_such_call 1 >/dev/null").c_str()));
    EXPECT_NE(0, system((ctl + "bogus >/dev/null").c_str()));
}

TEST_F(soft_soc_test, mpeg2_mjpeg_and_mpeg4_decode_after_a_codec_switch)
{
    struct {
        int img_codeid;
        const char *encoder, *format, *file;
    } cases[] = {
        {102, "mpeg2video", "mpeg2video", "x.m2v"},
        {103, "mjpeg", "mjpeg", "x.mjpeg"},
        {104, "mpeg4", "m4v", "x.m4v"},
    };
    bring_up();
    for (auto &c : cases) {
        std::string path = media + "/" + c.file;
        run(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 0.4 -c:v ") + c.encoder +
            " -bf 0 -f " + c.format + " " + path);
        std::vector<std::vector<uint8_t>> video = access_units(path);
        ASSERT_EQ(10u, video.size()) << c.file;
        // The decoded count runs on across the three codecs, so each case measures from its own
        // start.
        int before = json_int(kit->status_json(), "frames_decoded");
        EXPECT_EQ(0, monitor_resetwnd(0, c.img_codeid));
        // Not in step: a decoder that keeps a picture back until more input comes would make the
        // wait for each frame time out. For the same reason 9 of the 10 frames are enough below.
        push_media(video, {});
        EXPECT_TRUE(wait_for([&] { return json_int(kit->status_json(), "frames_decoded") >= before + 9; }))
            << c.file << " " << kit->status_json();
    }
}

TEST_F(soft_soc_test, restart_sequence_brings_the_pipeline_back)
{
    bring_up();
    std::vector<std::vector<uint8_t>> video = access_units(media + "/x.h264");
    video.resize(25);
    push_media(video, {}, true);
    wait_shown(25);
    // Encoder thread first, then windows, encoders and the rest, as in TearDown, which repeats the
    // close calls on the second pipeline.
    monitor_stopvencthread();
    monitor_closewnds(1);
    monitor_closevencs(1);
    monitor_closeaencs();
    monitor_deinit();
    hdmi_vo = "PAL";
    {
        // Emptied after the first encoder is closed and before the second starts, so the counts
        // below cover the second run only.
        std::lock_guard<std::mutex> g(units_lock);
        units_out.clear();
    }
    bring_up();
    std::string s = kit->status_json();
    EXPECT_NE(std::string::npos, s.find("\"width\":720,\"height\":576")) << s;
    push_media(video, {}, true);
    wait_shown(25);
    {
        // 25 frames at a GOP of 10: 22 deltas, 3 key frames each after its parameter sets
        std::lock_guard<std::mutex> g(units_lock);
        EXPECT_EQ(28u, units_out.size());
    }
    // Possible only because the block above has released the mutex.
    std::lock_guard<std::mutex> g(units_lock);
    ASSERT_FALSE(units_out.empty());
    EXPECT_EQ(2, units_out[0].kind); // the new encoder starts with its parameter sets
}

TEST_F(soft_soc_test, player_buffer_refuses_a_put_when_full)
{
    soc::kit &k = *kit;
    bring_up();
    uint32_t av = 0;
    soc::av_config cfg;
    ASSERT_EQ(0u, k.av_get_default_config(soc::av_stream_es, &cfg));
    cfg.video_buffer_bytes = 1 << 20;
    ASSERT_EQ(0u, k.av_create(cfg, &av));
    ASSERT_EQ(0u, k.av_chn_open(av, soc::av_chn_video)); // not started: nothing drains it
    uint8_t *p = nullptr;
    int puts = 0;
    // av_get_buf returns a place to write and av_put_buf commits it with its time. In 1048576
    // bytes three puts of 300000 fit; a fourth would need 1200000.
    while (k.av_get_buf(av, soc::av_buf_video, 300000, &p, 0) == 0) {
        memset(p, 0, 300000);
        ASSERT_EQ(0u, k.av_put_buf(av, soc::av_buf_video, 300000, puts * 40));
        puts++;
    }
    EXPECT_EQ(3, puts);
    // The two errors differ: no space means the data may fit later, too large means it exceeds the
    // whole buffer and never will.
    EXPECT_EQ(soc::err_no_space, k.av_get_buf(av, soc::av_buf_video, 300000, &p, 5));
    EXPECT_EQ(soc::err_too_large, k.av_get_buf(av, soc::av_buf_video, (1 << 20) + 1, &p, 0));
    // 148576 bytes are still free, so a small request succeeds. It is never put, and the used
    // count below stays at 900000.
    EXPECT_EQ(0u, k.av_get_buf(av, soc::av_buf_video, 1000, &p, 0));
    soc::av_status s;
    ASSERT_EQ(0u, k.av_get_status(av, &s));
    // Word 2 is the capacity, 4 the bytes in use, 6 the bytes free and 0 the queued time in
    // milliseconds.
    EXPECT_EQ(1u << 20, s.words[2]);
    EXPECT_EQ(900000u, s.words[4]);
    EXPECT_EQ((1u << 20) - 900000u, s.words[6]);
    EXPECT_EQ(80u, s.words[0]); // 0..80 ms queued, no clock yet
    // Stopping empties the buffer even though the channel was never started.
    ASSERT_EQ(0u, k.av_stop(av, soc::av_chn_video, nullptr));
    ASSERT_EQ(0u, k.av_get_status(av, &s));
    EXPECT_EQ(0u, s.words[4]);
    EXPECT_EQ(0u, k.av_destroy(av));
}

TEST_F(soft_soc_test, encoder_refuses_what_it_cannot_encode)
{
    soc::kit &k = *kit;
    bring_up();
    soc::venc_attr base;
    ASSERT_EQ(0u, k.venc_get_default_attr(&base));
    // Refused rows break one value each: odd width, zero height, widths far out of range, an
    // unknown codec, zero rate and zero GOP. The last row is valid and shows that the refusals
    // come from those values.
    struct {
        uint32_t w, h, codec, fps, gop;
        uint32_t want;
    } cases[] = {
        {641, 360, 4, 25, 25, soc::err_invalid_param},  {640, 0, 4, 25, 25, soc::err_invalid_param},
        {8192, 720, 4, 25, 25, soc::err_invalid_param}, {0xFFFFFFFF, 720, 4, 25, 25, soc::err_invalid_param},
        {640, 360, 5, 25, 25, soc::err_not_supported},  {640, 360, 4, 0, 25, soc::err_invalid_param},
        {640, 360, 4, 25, 0, soc::err_invalid_param},   {320, 240, 36, 25, 25, 0},
    };
    for (auto &c : cases) {
        // Starts from the defaults, so fields outside the table stay acceptable and cannot cause
        // the refusal.
        soc::venc_attr a = base;
        a.width = c.w;
        a.height = c.h;
        a.codec = c.codec;
        a.target_fps = a.input_fps = c.fps;
        a.gop = c.gop;
        uint32_t h = 0;
        EXPECT_EQ(c.want, k.venc_create(a, &h)) << c.w << "x" << c.h;
        // h stays 0 unless the call wrote a handle, so only an encoder that was really created is
        // destroyed.
        if (h) {
            EXPECT_EQ(0u, k.venc_destroy(h));
        }
    }
}

} // namespace
