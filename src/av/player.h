// player.h - the window player: opens a window's input on the right source, turns its timestamps
// into one millisecond timeline, feeds the SoC player and the audio encoder, keeps the statistics.
#pragma once
#include "media_codes.h"
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "aenc_manage.h"
#include "librtspc.h"
#include "reader_vorn.h"

class player : public librtspc_callback_i {
public:
    explicit player(int wnd);
    ~player();
    player(const player &) = delete;
    player &operator=(const player &) = delete;

    int open_uri(const char *url, int dec_audio, int pindex, int pindex_audio, int cache_ms);
    int close();
    int set_cache(int cache_ms);
    int get_info(int *playing, int *fps, int *kbps, int *width, int *height, int *img_codeid, int *field_order);
    int get_level(int *level);
    int get_statistics(char *text);
    int state() const { return state_; }

    int on_mediainfo(int wnd, bool have_video, bool have_audio) override;
    int on_video(int img_codeid, const uint8_t *data, int length, int64_t pts_us, int wnd, int width, int height,
                 int key) override;
    int on_audio(int format, const int16_t *pcm, uint32_t length, int64_t pts_us, int wnd) override;
    int on_error(int wnd, int error_id) override;
    int on_video_info(int wnd, int img_codeid, int width, int height, int frame_type, int frame_rate,
                      int field_order) override;
    int get_status(int wnd, decoder_status *status) override;

    // One output timeline in ms for both media; pts_us negative = none (the monotonic clock).
    int64_t normalize_pts(int64_t pts_us, bool is_video, uint32_t length);
    void reset_pts();
    // A frame rate when a measuring window completes, else -1.
    int update_rate(int64_t pts_ms);

    // L0 R0 L1 R1 ... from the left block and the right block, in place.
    static void interleave_pcm(int16_t *pcm, uint32_t length);
    // RMS of the samples as 0..100 of full scale.
    static int pcm_level(const int16_t *samples, int count);
    static bool match_protocol(const std::string &url);
    static bool match_protocol_prefix(const std::string &url);
    static bool is_refused_url(const std::string &url);

    // Seconds of the clock the statistics use; tests replace it.
    static int64_t (*clock_s)();

    enum { state_idle = 0, state_opening = 1, state_open = 2, state_stopping = 3 };
    enum { backend_none = 0, backend_rtspc = 1, backend_vorn = 2 };

private:
    struct pts_track {
        bool valid = false;
        bool monotonic = false;
        int64_t last_source = 0;
        int64_t last_output = 0;
    };

    int close_uri();
    void reset_state();
    int backend_set_cache(int cache_ms);
    bool accepted() const { return accepting_.load(std::memory_order_acquire); }

    librtspc_i *rtspc_;
    libvorn_i *vorn_;
    aenc_manage aenc_;

    // statistics, under stats_lock_
    int64_t rate_start_s_ = 0;
    int64_t rate_count_ = 0;
    int64_t rate_start_pts_ = 0;
    int fps_ = 30;
    int64_t last_data_s_ = 0;
    int64_t kbps_ = 0;
    int64_t bit_count_ = 0;
    int level_ = 0;
    int field_order_ = 0;
    int fps_override_ = 0;
    int img_codeid_ = img_codec_h264;
    int width_ = 0, height_ = 0;
    int wait_key_ = 1;

    std::atomic<int> dec_audio_{0};
    int wnd_;
    int pindex_ = 0, pindex_audio_ = 0;

    std::mutex open_lock_;
    std::mutex stats_lock_;
    std::mutex ts_lock_;
    std::atomic<int> state_{state_idle};
    int backend_ = backend_none;

    // timeline, under ts_lock_
    bool base_valid_ = false;
    int64_t base_source_ = 0;
    int64_t output_start_ = 1;
    int64_t running_max_ = 0;
    pts_track video_track_, audio_track_;

    std::atomic<bool> accepting_{false};
    std::atomic<bool> has_url_{false};
    std::string url_;
};

// Flat API over the window players (window 0 only; other indexes give -1).
int player_open_uri(int wnd, const char *url, int dec_audio, int pindex, int pindex_audio, int cache_ms);
// The output hub sits above the player: main hands in its stop and start, with which an input whose
// sound-only state changed restarts the outputs.
void player_set_hub_restart(void (*stop)(), void (*start)());
int player_close_uri(int wnd);
int player_set_cache(int wnd, int cache_ms);
int player_get_info(int wnd, int *playing, int *fps, int *kbps, int *width, int *height, int *img_codeid,
                    int *field_order);
int player_get_level(int wnd, int *level);
// text: 4096 bytes
int player_get_statistics(int wnd, char *text);
int player_output_idle_seconds();
