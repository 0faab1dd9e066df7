// player.cpp - the window player: source choice, the shared millisecond timeline, pushes into the
// SoC player, the copy of the sound for the audio encoder, and the window's statistics.
#include "player.h"
#include "media_codes.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "config.h"
#include "media_route.h"
#include "monitor.h"
#include "shell.h"
#include "timeutil.h"
#include "venc.h"
#include "weblog.h"

namespace {

// Wired by main before the first input opens.
void (*hub_stop)() = nullptr;
void (*hub_start)() = nullptr;

const char *mode_word(bool monotonic)
{
    return monotonic ? "monotonic" : "input";
}

} // namespace

// The statistics run on the monotonic clock: a clock set by NTP or the web page must not make a
// live input look dead or stale.
int64_t (*player::clock_s)() = monotonic_s;

player::player(int wnd) : rtspc_(librtspc_create()), vorn_(libvorn_create()), wnd_(wnd) {}

player::~player()
{
    close();
    librtspc_release(rtspc_);
    libvorn_release(vorn_);
}

bool player::match_protocol(const std::string &url)
{
    return !protocol.empty() && url.size() >= protocol.size() &&
           url.compare(url.size() - protocol.size(), protocol.size(), protocol) == 0;
}

bool player::match_protocol_prefix(const std::string &url)
{
    return !protocol_jqv.empty() && url.size() >= protocol_jqv.size() &&
           url.compare(0, protocol_jqv.size(), protocol_jqv) == 0;
}

bool player::is_refused_url(const std::string &url)
{
    return url.size() >= 3 && url.compare(0, 3, "ndi") == 0;
}

void player::reset_state()
{
    accepting_.store(false, std::memory_order_release);
    backend_ = backend_none;
    has_url_ = false;
    url_.clear();
    dec_audio_ = 0;
    state_ = state_idle;
}

int player::open_uri(const char *url, int dec_audio, int pindex, int pindex_audio, int cache_ms)
{
    if (!url || !*url) {
        weblog_write("open uri wnd:%d empty return", wnd_);
        return -1;
    }
    std::lock_guard<std::mutex> global(global_mutex());
    std::lock_guard<std::mutex> g(open_lock_);
    if (state_ != state_idle && close_uri() != 0) {
        weblog_write("switch uri wnd:%d old input close failed", wnd_);
        return -1;
    }
    state_ = state_opening;
    weblog_write("open uri wnd:%d url:%s dec_audio:%d pindex:%d pindex_audio:%d", wnd_, url, dec_audio, pindex,
                 pindex_audio);
    {
        std::lock_guard<std::mutex> s(stats_lock_);
        img_codeid_ = img_codec_h264;
        width_ = height_ = 0;
        rate_start_s_ = 0;
        rate_count_ = 0;
        rate_start_pts_ = 0;
        fps_ = 30;
        bit_count_ = 0;
    }
    monitor_resetwnd(wnd_, 100);
    url_ = url;
    has_url_ = true;
    dec_audio_ = dec_audio;
    pindex_ = pindex;
    pindex_audio_ = pindex_audio;
    reset_pts();

    if (aenc_.start(wnd_) < 0) {
        weblog_write("open uri wnd:%d url:%s audio encoder start failed", wnd_, url);
        reset_state();
        return -1;
    }

    std::string source_url = url_;
    bool vorn = false;
    if (match_protocol(url_)) {
        vorn = true;
    } else if (match_protocol_prefix(url_)) {
        vorn = true;
        source_url = "jqv" + url_.substr(protocol_jqv.size());
    }
    bool refused = !vorn && is_refused_url(url_);

    accepting_.store(true, std::memory_order_release);
    int result = -1;
    try {
        if (vorn) {
            backend_ = backend_vorn;
            result = vorn_->open(source_url.c_str(), wnd_, this, (uint8_t)dec_audio, "");
        } else if (!refused) {
            backend_ = backend_rtspc;
            result = rtspc_->open(url_.c_str(), wnd_, this, dec_audio != 0, pindex);
        }
    } catch (const std::exception &ex) {
        weblog_write("open uri wnd:%d url:%s backend:%d exception:%s", wnd_, url, backend_, ex.what());
        result = -1;
    } catch (...) {
        weblog_write("open uri wnd:%d url:%s backend:%d unknown exception", wnd_, url, backend_);
        result = -1;
    }
    if (result != 0) {
        weblog_write("open uri wnd:%d url:%s backend:%d failed:%d", wnd_, url, backend_, result);
        close_uri();
        return -1;
    }
    if (cache_ms < 0) {
        state_ = state_open;
        return 0;
    }
    int r = backend_set_cache(cache_ms);
    if (r < 0) {
        weblog_write("open uri wnd:%d url:%s backend:%d cache:%d failed:%d", wnd_, url, backend_, cache_ms, r);
        close_uri();
        return -1;
    }
    state_ = state_open;
    return 0;
}

int player::close()
{
    std::lock_guard<std::mutex> global(global_mutex());
    std::lock_guard<std::mutex> g(open_lock_);
    return close_uri();
}

int player::close_uri()
{
    if (state_ == state_idle)
        return 0;
    state_ = state_stopping;
    accepting_.store(false, std::memory_order_release);
    weblog_write("close uri wnd:%d url:%s", wnd_, url_.c_str());
    int r = 0;
    try {
        if (backend_ == backend_vorn) {
            r = vorn_->close();
            weblog_write("close uri wnd:%d url:%s libvorn close:%d", wnd_, url_.c_str(), r);
        } else if (backend_ == backend_rtspc) {
            r = rtspc_->close();
            weblog_write("close uri wnd:%d url:%s rtsp close:%d", wnd_, url_.c_str(), r);
        }
    } catch (const std::exception &ex) {
        weblog_write("close uri wnd:%d url:%s backend:%d exception:%s", wnd_, url_.c_str(), backend_, ex.what());
        r = -1;
    } catch (...) {
        weblog_write("close uri wnd:%d url:%s backend:%d unknown exception", wnd_, url_.c_str(), backend_);
        r = -1;
    }
    aenc_.stop();
    weblog_write("close uri wnd:%d url:%s aenc close end", wnd_, url_.c_str());
    if (r < 0) {
        weblog_write("close uri wnd:%d url:%s backend:%d failed:%d, remain stopping", wnd_, url_.c_str(), backend_, r);
        return -1;
    }
    reset_state();
    return 0;
}

int player::backend_set_cache(int cache_ms)
{
    if (backend_ == backend_vorn)
        return vorn_->set_cache(cache_ms);
    if (backend_ == backend_rtspc) {
        rtspc_->set_cachetime(cache_ms);
        return 0;
    }
    return -1;
}

int player::set_cache(int cache_ms)
{
    std::lock_guard<std::mutex> g(open_lock_);
    if (state_ != state_open)
        return -1;
    return backend_set_cache(cache_ms);
}

int player::get_info(int *playing, int *fps, int *kbps, int *width, int *height, int *img_codeid, int *field_order)
{
    std::lock_guard<std::mutex> g(open_lock_);
    if (state_ != state_open)
        return -1;
    std::lock_guard<std::mutex> s(stats_lock_);
    bool live = clock_s() - last_data_s_ <= no_media_timeout;
    *playing = live ? 1 : 0;
    *fps = live ? fps_ : 0;
    *kbps = live ? (int)(uint32_t)kbps_ : 0;
    *width = live ? width_ : 0;
    *height = live ? height_ : 0;
    *img_codeid = live ? img_codeid_ : 0;
    *field_order = live ? field_order_ : 0;
    return 0;
}

int player::get_level(int *level)
{
    *level = 0;
    std::lock_guard<std::mutex> g(open_lock_);
    if (state_ != state_open)
        return -1;
    std::lock_guard<std::mutex> s(stats_lock_);
    if (clock_s() - last_data_s_ <= no_media_timeout)
        *level = level_;
    return 0;
}

int player::get_statistics(char *text)
{
    std::lock_guard<std::mutex> g(open_lock_);
    if (state_ != state_open || backend_ != backend_rtspc || !rtspc_)
        return -1;
    char buf[4096];
    memset(buf, 0, sizeof buf);
    int r = rtspc_->get_statistics(buf);
    buf[sizeof buf - 1] = 0;
    memcpy(text, buf, strlen(buf) + 1);
    return r;
}

void player::reset_pts()
{
    std::lock_guard<std::mutex> g(ts_lock_);
    base_valid_ = false;
    base_source_ = 0;
    output_start_ = running_max_ + 1;
    video_track_ = pts_track();
    audio_track_ = pts_track();
}

int64_t player::normalize_pts(int64_t pts_us, bool is_video, uint32_t length)
{
    bool mono = pts_us < 0;
    int64_t src = mono ? monotonic_ms() : pts_us / 1000;
    std::lock_guard<std::mutex> g(ts_lock_);
    if (!base_valid_) {
        base_valid_ = true;
        base_source_ = src;
        weblog_write("player pts base wnd:%d source:%lld output:%lld mode:%s", wnd_, (long long)base_source_,
                     (long long)output_start_, mode_word(mono));
    }
    pts_track &t = is_video ? video_track_ : audio_track_;
    const char *media = is_video ? "video" : "audio";
    int64_t out = output_start_;
    if (!t.valid) {
        int64_t d = src - base_source_;
        out = d >= 1 && d <= 5000 ? output_start_ + d : output_start_;
        t.valid = true;
    } else if (t.monotonic != mono) {
        out = running_max_ + 1;
        weblog_write("player pts mode change wnd:%d media:%s source:%lld output:%lld mode:%s", wnd_, media,
                     (long long)src, (long long)out, mode_word(mono));
    } else if (mono && !is_video) {
        int64_t step = (int64_t)(length / 4) * 1000 / 48000;
        if (step < 1)
            step = 1;
        int64_t d = src - t.last_source;
        if (d < step || d > 5000)
            d = step;
        out = t.last_output + d;
    } else {
        int64_t d = src - t.last_source;
        if (d > 0 && d <= 5000) {
            out = t.last_output + d;
        } else if (d >= -5000 && d <= 0 && is_video) {
            // A picture that comes before the later ones it depends on (B-frames): same offset,
            // and the newest picture stays the base, so the timeline does not drift.
            out = t.last_output + d;
            if (out < output_start_)
                out = output_start_;
            return out;
        } else if (d >= -5000 && d <= 0) {
            out = t.last_output;
        } else {
            out = running_max_ + 1;
            weblog_write("player pts discontinuity wnd:%d media:%s source:%lld last:%lld output:%lld", wnd_, media,
                         (long long)src, (long long)t.last_source, (long long)out);
        }
    }
    t.last_source = src;
    t.last_output = out;
    t.monotonic = mono;
    if (out > running_max_)
        running_max_ = out;
    return out;
}

int player::update_rate(int64_t pts_ms)
{
    int64_t now = clock_s();
    if (rate_start_s_ == 0 || pts_ms < rate_start_pts_) {
        rate_start_s_ = now;
        rate_start_pts_ = pts_ms;
        rate_count_ = 1;
        return -1;
    }
    ++rate_count_;
    int64_t span = pts_ms - rate_start_pts_;
    if (now - rate_start_s_ > 1 && span >= 1) {
        rate_start_s_ = 0; // a new window starts at the next call
        int64_t fps = rate_count_ * 1000 / span;
        int step = 5;
        while (step < 60 && fps > step)
            step += 5;
        kbps_ = (bit_count_ * 1000 / span) / 1024;
        bit_count_ = 0;
        return step;
    }
    return -1;
}

int player::on_mediainfo(int wnd, bool have_video, bool have_audio)
{
    if (!accepted())
        return -1;
    weblog_write("on_mediainfo wnd %d have_video:%d have_audio:%d", wnd, have_video ? 1 : 0, have_audio ? 1 : 0);
    uint32_t no_video = have_video ? 0 : 1;
    if (no_video != adv_cfg.audio_only) {
        // the settings lock keeps this save whole against the management pages; give up when the
        // window closes meanwhile, since its closer may hold the lock while it waits for us
        while (!config_mutex.try_lock()) {
            if (!accepted())
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        bool changed = no_video != adv_cfg.audio_only;
        if (changed) {
            config_set_number(adv_cfg.audio_only, no_video);
            save_config();
        }
        config_mutex.unlock();
        if (changed) {
            monitor_stopvencthread();
            if (hub_stop)
                hub_stop();
            if (hub_start)
                hub_start();
            monitor_startvencthread();
        }
    }
    weblog_write("on_mediainfo wnd %d have_video:%d have_audio:%d end", wnd, have_video ? 1 : 0, have_audio ? 1 : 0);
    return 0;
}

int player::on_video(int img_codeid, const uint8_t *data, int length, int64_t pts_us, int wnd, int width, int height,
                     int key)
{
    if (!accepted())
        return -1;
    int64_t out = normalize_pts(pts_us, true, 0);
    std::lock_guard<std::mutex> s(stats_lock_);
    width_ = width;
    height_ = height;
    if (img_codeid != img_codeid_) {
        printf("monitor_resetwnd codecid %d\n", img_codeid);
        img_codeid_ = img_codeid;
        monitor_resetwnd(wnd_, img_codeid);
    }
    if (play_paused) {
        wait_key_ = 1;
        printf("on_video pause\n");
    } else {
        if (key == 1)
            wait_key_ = 0;
        if (wait_key_) {
            printf("on_video waitkey\n");
        } else {
            int r = monitor_pushvideo(wnd_, data, length, out);
            if (r != 0)
                return r;
        }
    }
    bit_count_ += (int64_t)length * 8;
    int rate = update_rate(out);
    if (rate > 0 && field_order_ == 2)
        rate /= 2;
    if (rate > 0 && fps_override_ != 0)
        rate = fps_override_;
    if (rate > 0 && rate != fps_) {
        fps_ = rate;
        monitor_setsourcefps(wnd_, rate);
    }
    last_data_s_ = clock_s();
    return 0;
}

void player::interleave_pcm(int16_t *pcm, uint32_t length)
{
    uint32_t n = length / 4;
    if (!pcm || n == 0)
        return;
    std::vector<int16_t> planar(pcm, pcm + 2 * n);
    for (uint32_t i = 0; i < n; ++i) {
        pcm[2 * i] = planar[i];
        pcm[2 * i + 1] = planar[n + i];
    }
}

int player::pcm_level(const int16_t *samples, int count)
{
    if (!samples || count <= 0)
        return 0;
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += (double)samples[i] * samples[i];
    int level = (int)(std::sqrt(sum / count) / 32767.0 * 100.0);
    return level > 100 ? 100 : level;
}

int player::on_audio(int format, const int16_t *pcm, uint32_t length, int64_t pts_us, int wnd)
{
    if (!accepted())
        return -1;
    if (!pcm || length == 0)
        return -1;
    int64_t out = normalize_pts(pts_us, false, length);
    if (!has_url_ || dec_audio_ != 1)
        return 0;
    uint32_t n = length / 4;
    std::vector<int16_t> copy(pcm, pcm + 2 * n);
    interleave_pcm(copy.data(), length);
    if (play_paused)
        std::fill(copy.begin(), copy.end(), 0);
    int r = monitor_pushaudio(wnd_, (const uint8_t *)copy.data(), (int)(n * 4), out);
    if (r != 0)
        return r;
    {
        std::lock_guard<std::mutex> s(stats_lock_);
        level_ = pcm_level(pcm, (int)n);
        last_data_s_ = clock_s();
    }
    aenc_.push_pcm(wnd_, (const uint8_t *)pcm, (int)(n * 4), out);
    return 0;
}

int player::on_error(int wnd, int error_id)
{
    if (!accepted())
        return -1;
    weblog_write("on_error wnd:%d error_id:%d", wnd, error_id);
    return 0;
}

int player::on_video_info(int wnd, int img_codeid, int width, int height, int frame_type, int frame_rate,
                          int field_order)
{
    if (!accepted())
        return -1;
    bool changed = false;
    {
        std::lock_guard<std::mutex> s(stats_lock_);
        weblog_write("on_video_info wnd:%d img_codeid:%d img_w:%d img_h:%d frame_type:%d frame_fps:%d "
                     "frame_field_order:%d",
                     wnd, img_codeid, width, height, frame_type, frame_rate, field_order);
        field_order_ = field_order;
        fps_override_ = frame_rate;
        if (img_codeid != -1 && img_codeid != img_codeid_) {
            img_codeid_ = img_codeid;
            changed = true;
        }
    }
    if (changed)
        monitor_resetwnd(wnd_, img_codeid);
    return 0;
}

int player::get_status(int wnd, decoder_status *status)
{
    if (!accepted())
        return -1;
    return monitor_getstatus(wnd_, status);
}

namespace {

player *window_player(int wnd)
{
    static player players[1] = {player(0)};
    if (wnd < 0 || wnd >= (int)(sizeof players / sizeof players[0]))
        return nullptr;
    return &players[wnd];
}

} // namespace

void player_set_hub_restart(void (*stop)(), void (*start)())
{
    hub_stop = stop;
    hub_start = start;
}

int player_open_uri(int wnd, const char *url, int dec_audio, int pindex, int pindex_audio, int cache_ms)
{
    player *p = window_player(wnd);
    return p ? p->open_uri(url, dec_audio, pindex, pindex_audio, cache_ms) : -1;
}

int player_close_uri(int wnd)
{
    player *p = window_player(wnd);
    return p ? p->close() : -1;
}

int player_set_cache(int wnd, int cache_ms)
{
    player *p = window_player(wnd);
    return p ? p->set_cache(cache_ms) : -1;
}

int player_get_info(int wnd, int *playing, int *fps, int *kbps, int *width, int *height, int *img_codeid,
                    int *field_order)
{
    player *p = window_player(wnd);
    return p ? p->get_info(playing, fps, kbps, width, height, img_codeid, field_order) : -1;
}

int player_get_level(int wnd, int *level)
{
    *level = 0;
    player *p = window_player(wnd);
    return p ? p->get_level(level) : -1;
}

int player_get_statistics(int wnd, char *text)
{
    player *p = window_player(wnd);
    return p ? p->get_statistics(text) : -1;
}

int player_output_idle_seconds()
{
    int playing = 0, fps, kbps, w, h, codec, field;
    if (player_get_info(0, &playing, &fps, &kbps, &w, &h, &codec, &field) != 0 || !playing)
        return 0;
    return (int)media_idle_seconds();
}
