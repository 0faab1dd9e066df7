// soft_soc_impl.h - the soft SoC's inner state, shared by its source files.
// Locking order: soft_state::lock (tables), then a player's, an encoder's or the HDMI output's lock.
#pragma once
#include "kit.h"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace soc {

class soft_soc;

int64_t soft_now_us();

// The kit's 32-bit millisecond stamps, carried on as a continuous 64-bit timeline.
struct pts_widener {
    bool have = false;
    uint32_t last32 = 0;
    int64_t last64 = 0;
    int64_t widen(uint32_t pts32)
    {
        if (!have) {
            have = true;
            last64 = pts32;
        } else {
            last64 += (int32_t)(pts32 - last32);
        }
        last32 = pts32;
        return last64;
    }
};

// An elementary-stream buffer bounded in bytes: a put that does not fit is refused.
struct es_buffer {
    struct unit {
        std::vector<uint8_t> bytes;
        int64_t pts;
    };
    uint32_t capacity = 0;
    uint32_t used = 0;
    std::deque<unit> units;
    uint32_t head_offset = 0; // bytes of the first unit already consumed (sound)
    std::vector<uint8_t> staging;
    bool staged = false;
    pts_widener pts;

    void clear()
    {
        units.clear();
        used = 0;
        head_offset = 0;
        staged = false;
    }
};

struct frame_deleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
typedef std::unique_ptr<AVFrame, frame_deleter> frame_ptr;

struct soft_player {
    uint32_t handle = 0;
    std::mutex lock;
    std::condition_variable cv; // new unit, space, state change
    es_buffer vbuf, abuf;
    bool chn_open[2] = {false, false}; // audio, video
    bool started[2] = {false, false};
    av_sync_attr sync;
    av_adec_attr adec;
    av_vdec_attr vdec;
    av_frame_rate rate;
    bool low_delay = false;
    uint32_t overflow = 0;

    uint32_t generation = 0; // bumped when the decoder must start over
    std::deque<frame_ptr> frames;

    // Presentation clock (presenter thread, under lock).
    bool clock_valid = false;
    double clock_ms = 0;
    bool audio_running = false;
    double audio_carry = 0;
    int64_t last_tick_us = 0;
    int32_t av_diff_ms = 0;

    std::atomic<uint64_t> frames_decoded{0}, frames_shown{0}, frames_dropped{0}, decode_errors{0};
    std::atomic<uint64_t> audio_bytes_played{0}, hdmi_audio_bytes{0};

    std::atomic<bool> run{false};
    std::thread decoder, presenter;
};

struct soft_window {
    uint32_t handle = 0;
    win_attr attr;
    bool enabled = false;
    uint32_t avplay = 0;
    uint32_t venc = 0;
};

struct soft_track {
    uint32_t handle = 0;
    track_attr attr;
    uint32_t avplay = 0;
};

struct soft_venc {
    uint32_t handle = 0;
    std::mutex lock;
    std::condition_variable cv;
    venc_attr attr;
    bool started = false;
    bool reopen = false;
    uint32_t input_win = 0;
    std::deque<frame_ptr> in;
    struct nal {
        std::vector<uint8_t> bytes;
        uint32_t type;
        int64_t pts;
    };
    std::deque<nal> out;
    uint32_t out_bytes = 0;
    std::map<uint64_t, nal> held;
    uint64_t next_id = 0;

    // Encoder thread only.
    AVCodecContext *ctx = nullptr;
    SwsContext *sws = nullptr;
    AVFrame *scaled = nullptr;
    int64_t frame_no = 0;
    std::map<int64_t, int64_t> pts_of_frame;
    bool have_first = false;
    int64_t first_ms = 0, next_index = 0;
    bool force_key = false;

    std::atomic<uint64_t> frames_in{0}, frames_encoded{0}, frames_skipped{0}, units_dropped{0};
    std::atomic<bool> busy{false}; // a frame taken from in is being encoded
    std::atomic<uint64_t> units[7] = {}; // sps pps vps key delta sei other
    std::atomic<bool> run{false};
    std::thread worker;
};

// One picture on display 1: a decoded frame as it came (no frame: black), its place in output
// pixels and the picture settings in force when it was shown.
struct hd_layer {
    std::shared_ptr<AVFrame> frame;
    int x = 0, y = 0, w = 0, h = 0;
    uint32_t brightness = 50, contrast = 50, hue = 50, saturation = 50;
};

// Display 1's picture: what the HDMI cable carries, before the overlay. The hardware scans out
// the decoder's YUV as it is, so the pictures stay in that form, newest last, and become RGB only
// when a snapshot asks; rgb holds what older pictures left once the list grew long.
struct hd_output {
    std::mutex lock;
    int width = 1920, height = 1080, rate = 60;
    std::vector<uint8_t> rgb; // RGB24, empty while black
    std::vector<hd_layer> layers;
    uint32_t brightness = 50, contrast = 50, hue = 50, saturation = 50;
};

struct soft_state {
    explicit soft_state(soft_soc *o, const std::string &path) : owner(o), ctl_path(path) {}
    soft_soc *owner;
    std::string ctl_path;

    std::mutex lock;
    uint32_t next_handle = 0x100;
    bool sys_ready = false, ao_ready = false, vo_ready = false, disp_ready = false, pq_ready = false;
    bool av_ready = false, venc_ready = false, hdmi_ready = false;
    bool snd_opened = false;
    snd_attr snd;
    uint32_t disp_format[2] = {11, 0};
    bool disp_opened[2] = {false, false};
    uint32_t vscreen_w = 1920, vscreen_h = 1080;
    std::map<uint32_t, std::shared_ptr<soft_player>> players;
    std::map<uint32_t, std::shared_ptr<soft_window>> windows;
    std::map<uint32_t, soft_track> tracks;
    std::map<uint32_t, std::shared_ptr<soft_venc>> vencs;
    std::vector<std::string> audio_libs;

    hd_output hd;

    // Simulated HDMI sink and transmitter.
    bool hdmi_opened = false, hdmi_started = false;
    bool sink_connected = true, sink_dvi = false;
    hdmi_attr hdmi;
    hdmi_callback hdmi_cb;
    std::deque<uint32_t> hdmi_events;
    std::condition_variable hdmi_cv;
    std::thread hdmi_thread;
    std::atomic<bool> hdmi_run{false};

    // Injected failures: the next call of the named method returns the code.
    std::mutex inject_lock;
    std::map<std::string, uint32_t> injected;
    std::atomic<int> injected_count{0};
    uint32_t take_injected(const char *name);

    std::atomic<double> clock_rate{1.0};

    // Control channel.
    std::thread ctl_thread;
    std::atomic<bool> ctl_run{false};
    int ctl_fd = -1;

    uint32_t new_handle_locked() { return ++next_handle; }
    std::shared_ptr<soft_player> player(uint32_t h);
    std::shared_ptr<soft_venc> venc(uint32_t h);
    // The same, taking the state lock itself.
    std::shared_ptr<soft_venc> find_venc(uint32_t h);

    // soft_soc_player.cpp
    void player_start_threads(const std::shared_ptr<soft_player> &p);
    void player_stop_threads(soft_player &p);
    void decoder_loop(soft_player *p);
    void presenter_loop(soft_player *p);
    void show_frame(soft_player &p, const AVFrame *f);
    void blank_windows(uint32_t avplay);
    bool hdmi_audio_on();

    // soft_soc_display.cpp
    void hd_set_format(uint32_t format);
    void hd_show(const AVFrame *f, const rect &out);
    void hd_blank(const rect &out);
    int hd_snapshot(const std::string &path);
    void hd_release();

    // soft_soc_venc.cpp
    void venc_feed(soft_venc &v, const AVFrame *f);
    void venc_loop(soft_venc *v);
    void venc_stop_thread(soft_venc &v);

    // soft_soc_ctl.cpp
    void ctl_start();
    void ctl_stop();
    void hdmi_thread_start();
    void hdmi_thread_stop();
    void hdmi_post(uint32_t event);
};

// Output size and frame rate of a display format number; 1920x1080 at 60 for unknown numbers.
void soft_format_size(uint32_t format, int *width, int *height, int *rate);

// The kit method names a "fail" command may name.
bool soft_known_call(const std::string &name);

} // namespace soc

#define SOFT_INJECT()                                             \
    do {                                                          \
        if (uint32_t injected_ = st->take_injected(__func__))     \
            return injected_;                                     \
    } while (0)
