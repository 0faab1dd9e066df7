// tiny_stream_reader.h - one playlist entry read through FFmpeg: Annex-B video units and 48 kHz
// stereo planar PCM queued locally, and the feed thread that paces them into the window player.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "bitstream.h"
#include "librtspc.h"
#include "log_limiter.h"
#include "tiny_mb.h"
#include "worker.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVBSFContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;

struct audio_frame {
    int64_t pts = 0; // microseconds
    int sample_rate = 48000;
    int channels = 2;
    int bits = 16;
    tiny_mb_ptr data; // planar PCM
};

struct video_packet {
    int64_t pts = 0; // microseconds
    int64_t key = 0;
    tiny_mb_ptr data; // one Annex-B access unit
};

// A list behind one mutex; every operation takes the lock once. It keeps the byte total so the
// owner can bound it by size as well as by time span.
template <typename T> class locked_list {
public:
    int front(T *out)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (items_.empty())
            return -1;
        *out = items_.front();
        return 0;
    }
    int back(T *out)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (items_.empty())
            return -1;
        *out = items_.back();
        return 0;
    }
    int pop_front(T *out = nullptr)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (items_.empty())
            return -1;
        bytes_ -= size_of(items_.front());
        if (out)
            *out = items_.front();
        items_.pop_front();
        return 0;
    }
    void push_back(const T &v)
    {
        std::lock_guard<std::mutex> g(lock_);
        bytes_ += size_of(v);
        items_.push_back(v);
    }
    void push_front(const T &v)
    {
        std::lock_guard<std::mutex> g(lock_);
        bytes_ += size_of(v);
        items_.push_front(v);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock_);
        return items_.size();
    }
    bool empty() { return size() == 0; }
    uint64_t bytes()
    {
        std::lock_guard<std::mutex> g(lock_);
        return bytes_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        items_.clear();
        bytes_ = 0;
    }
    // PTS of the last element minus PTS of the first; 0 when empty.
    int64_t span()
    {
        std::lock_guard<std::mutex> g(lock_);
        return items_.empty() ? 0 : items_.back().pts - items_.front().pts;
    }

private:
    static uint64_t size_of(const T &v) { return v.data ? v.data->size() : 0; }
    std::mutex lock_;
    std::list<T> items_;
    uint64_t bytes_ = 0;
};

// Cuts the reader's own options (delay_audio, delay_video in ms) off a URL, with the whole query
// when one of them is there; the delays come back in microseconds.
void reader_cut_options(std::string &url, int64_t *delay_audio_us, int64_t *delay_video_us);

class tiny_stream_reader {
public:
    tiny_stream_reader();
    ~tiny_stream_reader();
    tiny_stream_reader(const tiny_stream_reader &) = delete;
    tiny_stream_reader &operator=(const tiny_stream_reader &) = delete;

    int open(const char *url, int wnd, librtspc_callback_i *sink, bool dec_audio, int pindex, bool tcp);
    int close();
    void notify_close(bool closing);
    // 0 a packet was handled, 1 nothing this time (call again), -1 the entry is over.
    int av_read_frame();
    void set_cachetime(int ms);
    void set_reserved1(int) {}
    void set_reserved2(int) {}
    int get_statistics(char *buffer);

    int64_t audio_cache_span() { return audio_queue_.span(); }
    int64_t video_cache_span() { return video_queue_.span(); }
    size_t audio_queue_size() { return audio_queue_.size(); }
    size_t video_queue_size() { return video_queue_.size(); }
    bool is_vod() const { return vod_; }
    // The URL as opened (reader options removed) and the extra delays, for the tests.
    const std::string &url() const { return url_; }
    int64_t delay_audio_us() const { return delay_audio_; }
    int64_t delay_video_us() const { return delay_video_; }

    // Hard bounds of each local queue besides the cache rules; beyond them a live input drops its
    // oldest units and a file waits.
    static const size_t max_queue_units = 2048;
    static const uint64_t max_queue_bytes = 32u << 20;
    // Audio packets the decoder refuses in a row before the input counts as broken.
    static const int max_bad_audio_run = 100;
    int64_t bad_audio_packets() const { return bad_audio_packets_; }

private:
    static int interrupt_cb(void *self);
    int64_t rescale_pts(int64_t ts, int num, int den, int64_t delay);
    int64_t video_pts(int64_t ts);
    int64_t audio_pts(int64_t ts);
    int deal_video_packet(AVPacket *pkt);
    int deal_audio_packet(AVPacket *pkt);
    int deal_audio_frame(AVFrame *frame, AVPacket *pkt);
    int bad_audio_packet(const char *step, int err);
    int open_resampler(AVFrame *frame);
    void queue_video(const uint8_t *data, int size, int64_t pts, int64_t key);
    void free_media();
    bool video_started() const;
    int64_t read_ahead_limit() const;
    template <typename T> bool held_back(locked_list<T> &q);
    template <typename T> void trim_to_cache(locked_list<T> &q, const char *what, const char *label);
    template <typename T> void push_bounded(locked_list<T> &q, const T &unit, const char *what);
    template <typename T> bool pts_jumped(locked_list<T> &q, int64_t ts, const char *what);
    void feed_thread();
    void feed_loop();
    int push_audio(uint32_t budget, bool budget_valid, bool *pushed);
    int push_video(uint32_t budget, bool budget_valid, uint32_t buffer_size, bool *pushed);

    std::atomic<int64_t> activity_{0}; // monotonic seconds
    int64_t timeout_s_ = 16;
    std::atomic<bool> closing_{false};

    int wnd_ = 0;
    std::string url_;
    librtspc_callback_i *sink_ = nullptr;
    std::atomic<bool> dec_audio_{false};

    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *adec_ = nullptr;
    AVBSFContext *bsf_ = nullptr;
    SwrContext *swr_ = nullptr;
    AVPacket *bsf_out_ = nullptr;

    int video_index_ = -1;
    int video_tb_num_ = 1, video_tb_den_ = 1;
    std::atomic<int> img_codeid_{-1};
    int width_ = 0, height_ = 0, field_order_ = 0, frame_rate_ = 0;

    int audio_index_ = -1;
    int audio_tb_num_ = 1, audio_tb_den_ = 1;
    int in_rate_ = 0, in_channels_ = 0, in_format_ = -1;
    void *in_layout_ = nullptr; // AVChannelLayout of the resampler's input
    int out_rate_ = 48000, out_channels_ = 2;

    locked_list<audio_frame> audio_queue_;
    locked_list<video_packet> video_queue_;

    worker_thread feed_;

    std::atomic<int64_t> cache_us_{200000};
    std::atomic<int64_t> cache_max_us_{800000};

    bool vod_ = false;
    std::atomic<bool> eof_{false};
    bool read_failed_ = false;

    int64_t first_pts_ = INT64_MIN;       // none
    int64_t next_audio_pts_ = INT64_MIN; // none
    int64_t start_offset_ = 0;

    int key_frames_ = 0;
    int last_size_ = -1;
    uint64_t last_hash_ = 0;
    int repeat_count_ = 0;
    std::atomic<int64_t> last_audio_time_{0}; // monotonic seconds
    log_limiter backpressure_log_;
    log_limiter overflow_log_;
    log_limiter bad_audio_log_;
    int64_t bad_audio_packets_ = 0;    // refused by the decoder and dropped, since the open
    int bad_audio_run_ = 0;            // in a row

    std::atomic<int64_t> last_video_pushed_{0};
    std::atomic<int64_t> last_audio_pushed_{0};
    int64_t first_picture_pts_ = INT64_MIN; // of the first unit handed on; none yet = INT64_MIN
    bool sound_started_ = false;

    int64_t delay_audio_ = 0, delay_video_ = 0;
    nal_video_info nal_info_;
};
