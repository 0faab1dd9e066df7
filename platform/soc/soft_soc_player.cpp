// soft_soc_player.cpp - the soft SoC's players: bounded elementary-stream buffers, a libavcodec
// decoder thread and a presenter thread per player. The presentation clock follows the sound
// played (48 kHz stereo PCM consumed without gaps) and runs on the wall clock when there is none.
#include "soft_soc.h"
#include "soft_soc_impl.h"
#include <chrono>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

namespace soc {

namespace {

const uint32_t default_video_buffer = 8 << 20;
// 384 KiB is 393216 bytes, or 2048 ms of sound at 192 bytes per millisecond.
const uint32_t default_audio_buffer = 384 << 10;
// The decoder takes no new unit while this many frames wait. One unit can yield several frames, so
// the queue may briefly grow past it.
const size_t max_frames_queued = 4;
const double pcm_bytes_per_ms = 192.0; // 48000 Hz x 2 channels x 2 bytes
// Beyond this distance from the clock a frame is out of sync range and shown at once.
const double sync_window_ms = 10000;

AVCodecID codec_for_type(uint32_t type)
{
    switch (type) {
    case vdec_mpeg2: return AV_CODEC_ID_MPEG2VIDEO;
    case vdec_mpeg4: return AV_CODEC_ID_MPEG4;
    case vdec_avs: return AV_CODEC_ID_CAVS;
    case vdec_h264: return AV_CODEC_ID_H264;
    case vdec_mjpeg: return AV_CODEC_ID_MJPEG;
    case vdec_h265: return AV_CODEC_ID_HEVC;
    default: return AV_CODEC_ID_NONE;
    }
}

// Index into chn_open and started: 0 is audio, 1 is video, and -1 tells the caller to refuse the
// number.
int chn_index(uint32_t chn)
{
    return chn == av_chn_audio ? 0 : (chn == av_chn_video ? 1 : -1);
}

// Empties one channel; the caller holds the player's lock and has already cleared started for it.
// The new generation makes decoder_loop build a fresh context and discard frames still coming out
// of a unit it took before the flush.
void flush_channel(soft_player &p, int idx)
{
    if (idx == 0) {
        p.abuf.clear();
        p.audio_running = false;
        p.audio_carry = 0;
    } else {
        p.vbuf.clear();
        p.frames.clear();
        p.generation++;
    }
    // While the other channel still runs, its clock must carry on; once both have stopped, the
    // next sound or frame sets a new one.
    if (!p.started[0] && !p.started[1])
        p.clock_valid = false;
    // Wakes a feeder waiting for space in av_get_buf as well as the decoder.
    p.cv.notify_all();
}

} // namespace

uint32_t soft_soc::av_init()
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    st->av_ready = true;
    return 0;
}

uint32_t soft_soc::av_deinit()
{
    SOFT_INJECT();
    std::vector<std::shared_ptr<soft_player>> gone;
    {
        std::lock_guard<std::mutex> g(st->lock);
        if (!st->av_ready)
            return err_not_init;
        st->av_ready = false;
        // The players are taken out under the lock but joined after its release: presenter_loop
        // takes the same lock on every tick, so joining while holding it would deadlock.
        for (auto &p : st->players)
            gone.push_back(p.second);
        st->players.clear();
    }
    for (auto &p : gone)
        st->player_stop_threads(*p);
    return 0;
}

uint32_t soft_soc::av_get_default_config(uint32_t stream_type, av_config *config)
{
    SOFT_INJECT();
    if (stream_type != av_stream_es || !config)
        return err_not_supported;
    config->stream_type = stream_type;
    config->video_buffer_bytes = default_video_buffer;
    config->audio_buffer_bytes = default_audio_buffer;
    return 0;
}

uint32_t soft_soc::av_create(const av_config &config, uint32_t *avplay)
{
    SOFT_INJECT();
    if (config.stream_type != av_stream_es || !avplay)
        return err_not_supported;
    // Video takes 64 KiB to 64 MiB, audio 16 KiB to 16 MiB. The upper bounds also keep the 32-bit
    // sums of used and len in av_get_buf and av_put_buf from overflowing.
    if (config.video_buffer_bytes < (64 << 10) || config.video_buffer_bytes > (64 << 20) ||
        config.audio_buffer_bytes < (16 << 10) || config.audio_buffer_bytes > (16 << 20))
        return err_invalid_param;
    auto p = std::make_shared<soft_player>();
    p->vbuf.capacity = config.video_buffer_bytes;
    p->abuf.capacity = config.audio_buffer_bytes;
    {
        std::lock_guard<std::mutex> g(st->lock);
        if (!st->av_ready)
            return err_not_init;
        if (st->players.size() >= 4)
            return err_busy;
        // The handle must be set before the threads start, as the presenter compares it with those
        // in tracks and windows.
        p->handle = st->new_handle_locked();
        st->players[p->handle] = p;
    }
    st->player_start_threads(p);
    *avplay = p->handle;
    return 0;
}

uint32_t soft_soc::av_destroy(uint32_t avplay)
{
    SOFT_INJECT();
    std::shared_ptr<soft_player> p;
    {
        std::lock_guard<std::mutex> g(st->lock);
        p = st->player(avplay);
        if (!p)
            return err_invalid_handle;
        st->players.erase(avplay);
        // Windows and tracks refer to the player by number, so they are detached in the same
        // locked step that removes it.
        for (auto &w : st->windows)
            if (w.second->avplay == avplay)
                w.second->avplay = 0;
        for (auto &t : st->tracks)
            if (t.second.avplay == avplay)
                t.second.avplay = 0;
    }
    // Joined outside the state lock, as in av_deinit. The local shared_ptr keeps the player alive
    // until both threads, which hold a raw pointer, have ended.
    st->player_stop_threads(*p);
    return 0;
}

// Looks the player up under the state lock, releases that, then takes the player's lock until the
// end of the enclosing scope. It is a macro because it returns from the caller on an unknown
// handle and leaves p and pg behind. The shared_ptr keeps the player alive if av_destroy removes
// it meanwhile, and pg is a unique_lock so that av_get_buf can wait on it.
#define WITH_PLAYER(h)                              \
    std::shared_ptr<soft_player> pp;                \
    {                                               \
        std::lock_guard<std::mutex> tg(st->lock);   \
        pp = st->player(h);                         \
    }                                               \
    if (!pp)                                        \
        return err_invalid_handle;                  \
    soft_player &p = *pp;                           \
    std::unique_lock<std::mutex> pg(p.lock)

uint32_t soft_soc::av_chn_open(uint32_t avplay, uint32_t chn)
{
    SOFT_INJECT();
    int idx = chn_index(chn);
    if (idx < 0)
        return err_invalid_param;
    WITH_PLAYER(avplay);
    p.chn_open[idx] = true;
    return 0;
}

uint32_t soft_soc::av_chn_close(uint32_t avplay, uint32_t chn)
{
    SOFT_INJECT();
    int idx = chn_index(chn);
    if (idx < 0)
        return err_invalid_param;
    WITH_PLAYER(avplay);
    if (!p.chn_open[idx])
        return err_not_init;
    p.chn_open[idx] = false;
    // Cleared before the flush, which reads started to decide whether the clock is still needed.
    p.started[idx] = false;
    flush_channel(p, idx);
    return 0;
}

uint32_t soft_soc::av_get_sync_attr(uint32_t avplay, av_sync_attr *attr)
{
    SOFT_INJECT();
    WITH_PLAYER(avplay);
    *attr = p.sync;
    return 0;
}

uint32_t soft_soc::av_set_sync_attr(uint32_t avplay, const av_sync_attr &attr)
{
    SOFT_INJECT();
    if (attr.ref > av_sync_audio)
        return err_not_supported;
    WITH_PLAYER(avplay);
    p.sync = attr;
    return 0;
}

uint32_t soft_soc::av_get_adec_attr(uint32_t avplay, av_adec_attr *attr)
{
    SOFT_INJECT();
    WITH_PLAYER(avplay);
    *attr = p.adec;
    return 0;
}

// The sound output takes 48 kHz, 16-bit, interleaved stereo PCM.
uint32_t soft_soc::av_set_adec_attr(uint32_t avplay, const av_adec_attr &attr)
{
    SOFT_INJECT();
    if (attr.codec != adec_pcm || attr.channels != 2 || attr.bits != 16 || attr.sample_rate != 48000 ||
        !attr.interleaved)
        return err_not_supported;
    WITH_PLAYER(avplay);
    if (!p.chn_open[0])
        return err_not_init;
    p.adec = attr;
    return 0;
}

uint32_t soft_soc::av_get_vdec_attr(uint32_t avplay, av_vdec_attr *attr)
{
    SOFT_INJECT();
    WITH_PLAYER(avplay);
    *attr = p.vdec;
    return 0;
}

uint32_t soft_soc::av_set_vdec_attr(uint32_t avplay, const av_vdec_attr &attr)
{
    SOFT_INJECT();
    // The type must be known here and the linked libavcodec must also have a decoder for it.
    if (codec_for_type(attr.type) == AV_CODEC_ID_NONE || !avcodec_find_decoder(codec_for_type(attr.type)))
        return err_not_supported;
    WITH_PLAYER(avplay);
    if (!p.chn_open[1])
        return err_not_init;
    // Another codec needs another context, and the generation change makes decoder_loop build it.
    // Setting the same type again does not disturb decoding.
    if (p.vdec.type != attr.type) {
        p.generation++;
        p.cv.notify_all();
    }
    p.vdec = attr;
    return 0;
}

uint32_t soft_soc::av_set_frame_rate(uint32_t avplay, const av_frame_rate &rate)
{
    SOFT_INJECT();
    if (rate.type > 2 || rate.rate > 240)
        return err_invalid_param;
    WITH_PLAYER(avplay);
    p.rate = rate;
    return 0;
}

uint32_t soft_soc::av_set_low_delay(uint32_t avplay, bool enable)
{
    SOFT_INJECT();
    WITH_PLAYER(avplay);
    p.low_delay = enable;
    return 0;
}

uint32_t soft_soc::av_set_overflow(uint32_t avplay, uint32_t mode)
{
    SOFT_INJECT();
    if (mode > 1)
        return err_invalid_param;
    WITH_PLAYER(avplay);
    p.overflow = mode;
    return 0;
}

uint32_t soft_soc::av_start(uint32_t avplay, uint32_t chn)
{
    SOFT_INJECT();
    int idx = chn_index(chn);
    if (idx < 0)
        return err_invalid_param;
    WITH_PLAYER(avplay);
    if (!p.chn_open[idx])
        return err_not_init;
    // The clock is not touched here; presenter_loop sets it from the first sound or frame it
    // meets.
    p.started[idx] = true;
    p.cv.notify_all();
    return 0;
}

uint32_t soft_soc::av_stop(uint32_t avplay, uint32_t chn, const av_stop_opt *opt)
{
    SOFT_INJECT();
    int idx = chn_index(chn);
    if (idx < 0 || (opt && opt->mode > av_stop_black))
        return err_invalid_param;
    // The braces below end the player's lock before blank_windows takes the state lock; the
    // locking order is state first, then player.
    bool black = false;
    {
        WITH_PLAYER(avplay);
        if (!p.chn_open[idx])
            return err_not_init;
        p.started[idx] = false;
        flush_channel(p, idx);
        // Without the black option a stopped video channel leaves its last picture on the screen.
        black = idx == 1 && opt && opt->mode == av_stop_black;
    }
    if (black)
        st->blank_windows(avplay);
    return 0;
}

// First half of a two-step write: this hands out a staging buffer, and av_put_buf queues what the
// caller has filled in. Capacity is checked but not reserved, so the put checks again. The pointer
// holds until the put or the next get on the same buffer, which may reallocate it.
uint32_t soft_soc::av_get_buf(uint32_t avplay, uint32_t buf, uint32_t len, uint8_t **data, uint32_t timeout_ms)
{
    SOFT_INJECT();
    if (buf > av_buf_audio || len == 0 || !data)
        return err_invalid_param;
    WITH_PLAYER(avplay);
    es_buffer &b = buf == av_buf_video ? p.vbuf : p.abuf;
    if (!p.chn_open[buf == av_buf_video ? 1 : 0])
        return err_not_init;
    if (len > b.capacity)
        return err_too_large;
    if (b.used + len > b.capacity) {
        // Waits for at most one second whatever the caller asks. The wait releases the player's
        // lock, which decoder_loop and presenter_loop need to consume units and make room.
        p.cv.wait_for(pg, std::chrono::milliseconds(timeout_ms > 1000 ? 1000 : timeout_ms),
                      [&] { return b.used + len <= b.capacity; });
        if (b.used + len > b.capacity)
            return err_no_space;
    }
    b.staging.resize(len);
    b.staged = true;
    *data = b.staging.data();
    return 0;
}

uint32_t soft_soc::av_put_buf(uint32_t avplay, uint32_t buf, uint32_t len, uint32_t pts_ms)
{
    SOFT_INJECT();
    if (buf > av_buf_audio)
        return err_invalid_param;
    WITH_PLAYER(avplay);
    es_buffer &b = buf == av_buf_video ? p.vbuf : p.abuf;
    // A put needs a preceding get. A flush clears staged, so a put that follows a stop is refused
    // here until the next get.
    if (!b.staged || len == 0 || len > b.staging.size())
        return err_invalid_param;
    if (b.used + len > b.capacity) // flushed by a stop meanwhile is fine; overfull is not
        return err_no_space;
    // The caller may commit fewer bytes than it asked for; the unit keeps just those.
    b.staging.resize(len);
    // Sound is consumed by the byte; a half sample would shift the channels.
    if (buf == av_buf_audio && (len & 3))
        b.staging.resize(len & ~3u);
    // widen adds the signed 32-bit step, so the timeline runs on across a wrap: 0xFFFFFFF0
    // followed by 0x10 moves it 32 ms forward. Smaller steps backwards also work.
    b.units.push_back({std::move(b.staging), b.pts.widen(pts_ms)});
    // Counts the stored size, after any trimming, because the consumers subtract that same size
    // when they remove the unit.
    b.used += (uint32_t)b.units.back().bytes.size();
    b.staging = std::vector<uint8_t>();
    b.staged = false;
    p.cv.notify_all();
    return 0;
}

uint32_t soft_soc::av_get_status(uint32_t avplay, av_status *status)
{
    SOFT_INJECT();
    if (!status)
        return err_invalid_param;
    WITH_PLAYER(avplay);
    *status = av_status();
    uint32_t *w = status->words;
    int64_t newest = 0, oldest = 0;
    bool have = false;
    // Decoded frames are ahead of the undecoded units, so the oldest time comes from the frames if
    // there are some, and the newest from the units if there are some.
    if (!p.frames.empty()) {
        oldest = p.frames.front()->pts;
        newest = p.frames.back()->pts;
        have = true;
    }
    if (!p.vbuf.units.empty()) {
        if (!have)
            oldest = p.vbuf.units.front().pts;
        newest = p.vbuf.units.back().pts;
        have = true;
    }
    if (have) {
        // With a clock this is how far the buffered video reaches beyond it: newest 5000 at clock
        // 4200 gives 800 ms. Without one it is the span of the buffered timestamps.
        double ms = p.clock_valid ? (double)newest - p.clock_ms : (double)(newest - oldest);
        w[0] = ms > 0 ? (uint32_t)ms : 0;
    }
    // used still counts the whole first unit while it is being played, so its consumed part is
    // taken off: 19200 bytes with 3840 played leave 80 ms.
    w[1] = (uint32_t)((p.abuf.used - p.abuf.head_offset) / pcm_bytes_per_ms);
    w[2] = p.vbuf.capacity;
    w[3] = p.abuf.capacity;
    w[4] = p.vbuf.used;
    w[5] = p.abuf.used;
    w[6] = p.vbuf.capacity - p.vbuf.used;
    w[7] = p.abuf.capacity - p.abuf.used;
    w[8] = (uint32_t)p.frames_decoded.load();
    w[9] = (uint32_t)p.frames_shown.load();
    // A signed value carried in an unsigned word; positive means the frame was shown late.
    w[10] = (uint32_t)p.av_diff_ms;
    // Bit 0 is video started, bit 1 audio started, bit 2 sound being consumed.
    w[11] = (p.started[1] ? 1u : 0u) | (p.started[0] ? 2u : 0u) | (p.audio_running ? 4u : 0u);
    return 0;
}

// ---- threads -----------------------------------------------------------------------------------

void soft_state::player_start_threads(const std::shared_ptr<soft_player> &p)
{
    // Must come before the threads start, or their loops could see false and end at once.
    p->run = true;
    soft_player *raw = p.get();
    p->decoder = std::thread([this, raw] { decoder_loop(raw); });
    p->presenter = std::thread([this, raw] { presenter_loop(raw); });
}

void soft_state::player_stop_threads(soft_player &p)
{
    {
        // Changing run under the lock keeps the decoder from missing the wake-up between testing
        // its condition and going to sleep. The lock must be free again before the joins, since
        // both loops take it.
        std::lock_guard<std::mutex> g(p.lock);
        p.run = false;
        p.cv.notify_all();
    }
    if (p.decoder.joinable())
        p.decoder.join();
    if (p.presenter.joinable())
        p.presenter.join();
}

// Takes one unit per pass, decodes it without the lock and locks again to queue each frame, so
// feeding and presenting go on during decoding.
void soft_state::decoder_loop(soft_player *p)
{
    AVCodecContext *ctx = nullptr;
    uint32_t ctx_generation = ~0u;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    while (p->run) {
        es_buffer::unit u;
        uint32_t type, generation;
        {
            std::unique_lock<std::mutex> g(p->lock);
            p->cv.wait_for(g, std::chrono::milliseconds(50), [&] {
                return !p->run || (p->started[1] && !p->vbuf.units.empty() &&
                                   p->frames.size() < max_frames_queued);
            });
            if (!p->run)
                break;
            // The wait also ends after 50 ms with its condition unmet, so it is tested again
            // before touching the queue.
            if (!p->started[1] || p->vbuf.units.empty() || p->frames.size() >= max_frames_queued)
                continue;
            u = std::move(p->vbuf.units.front());
            p->vbuf.units.pop_front();
            p->vbuf.used -= (uint32_t)u.bytes.size();
            // Type and generation are read together with the unit, so the context chosen below
            // belongs to this very unit even if a flush follows.
            type = p->vdec.type;
            generation = p->generation;
            p->cv.notify_all();
        }
        if (!ctx || generation != ctx_generation) {
            avcodec_free_context(&ctx);
            const AVCodec *codec = avcodec_find_decoder(codec_for_type(type));
            if (codec && (ctx = avcodec_alloc_context3(codec))) {
                // Unit timestamps are in milliseconds.
                ctx->pkt_timebase = AVRational{1, 1000};
                ctx->thread_count = 2;
                // Slice threads work within one picture, avoiding the extra frames of delay that
                // frame threading brings.
                ctx->thread_type = FF_THREAD_SLICE;
                if (avcodec_open2(ctx, codec, nullptr) < 0)
                    avcodec_free_context(&ctx);
            }
            ctx_generation = generation;
            // The unit is lost, but ctx stays null, so the next unit tries to open the decoder
            // again.
            if (!ctx) {
                p->decode_errors++;
                continue;
            }
        }
        // av_new_packet adds the zeroed padding that libavcodec readers need behind the data; the
        // unit's vector has none.
        if (av_new_packet(pkt, (int)u.bytes.size()) < 0)
            continue;
        memcpy(pkt->data, u.bytes.data(), u.bytes.size());
        pkt->pts = u.pts;
        pkt->dts = AV_NOPTS_VALUE;
        if (avcodec_send_packet(ctx, pkt) < 0)
            p->decode_errors++;
        av_packet_unref(pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
            frame->pts = pts;
            frame_ptr f(av_frame_alloc());
            // Moves the references out and leaves frame blank for the next receive.
            av_frame_move_ref(f.get(), frame);
            p->frames_decoded++;
            std::lock_guard<std::mutex> g(p->lock);
            // A flush or stop may have come during decoding; without this test a picture from
            // before it would appear after a restart.
            if (p->generation == generation && p->started[1])
                p->frames.push_back(std::move(f));
        }
    }
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
    av_frame_free(&frame);
}

// One tick: advance the clock by the sound played (or the wall time), then show the frame due.
void soft_state::presenter_loop(soft_player *p)
{
    p->last_tick_us = soft_now_us();
    while (p->run) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int64_t now = soft_now_us();
        frame_ptr show;
        uint64_t played = 0;
        bool hdmi_audio;
        bool has_track = false;
        {
            std::lock_guard<std::mutex> g(lock);
            hdmi_audio = hdmi_audio_on() && snd_opened;
            for (auto &t : tracks)
                if (t.second.avplay == p->handle && t.second.attr.type == track_master)
                    has_track = true;
        }
        {
            std::lock_guard<std::mutex> g(p->lock);
            // Uses the measured time rather than the nominal 2 ms, so oversleeping does not make
            // the clock fall behind. clock_rate speeds up or slows down sound and wall time alike.
            double dt = (now - p->last_tick_us) / 1000.0 * clock_rate.load();
            p->last_tick_us = now;
            // The part of this tick that the clock advances by wall time; the sound branch reduces
            // it by what it accounts for itself.
            double wall_left = dt;
            es_buffer &a = p->abuf;
            if (p->started[0] && !a.units.empty()) {
                if (!p->audio_running) {
                    p->audio_running = true;
                    // Sound that starts or resumes sets the clock to its own position: a unit at
                    // 1000 ms with 1920 bytes already played gives 1010. Nothing is consumed in
                    // this tick, so wall_left becomes 0.
                    p->clock_ms = a.units.front().pts + a.head_offset / pcm_bytes_per_ms;
                    p->clock_valid = true;
                    p->audio_carry = 0;
                    wall_left = 0;
                } else {
                    double want = dt * pcm_bytes_per_ms + p->audio_carry;
                    // Whole stereo samples of 4 bytes are taken and the rest is carried over: 2.1
                    // ms is 403.2 bytes, so 400 are wanted and 3.2 wait for the next tick.
                    uint64_t want_bytes = (uint64_t)want & ~3ull;
                    p->audio_carry = want - (double)want_bytes;
                    uint64_t got = 0;
                    while (got < want_bytes && !a.units.empty()) {
                        es_buffer::unit &u = a.units.front();
                        uint64_t left = u.bytes.size() - a.head_offset;
                        uint64_t take = std::min<uint64_t>(left, want_bytes - got);
                        a.head_offset += (uint32_t)take;
                        got += take;
                        // Space is given back when a unit is finished, not byte by byte. This also
                        // removes an empty unit, which would otherwise stall the loop.
                        if (a.head_offset >= u.bytes.size()) {
                            a.used -= (uint32_t)u.bytes.size();
                            a.head_offset = 0;
                            a.units.pop_front();
                        }
                    }
                    played = got;
                    p->clock_ms += got / pcm_bytes_per_ms;
                    // Time the sound could not fill goes to the wall clock: with 200 of 400 bytes
                    // found, each half adds about 1.04 ms.
                    wall_left = (want_bytes - got) / pcm_bytes_per_ms;
                    if (got < want_bytes)
                        p->audio_running = false; // ran dry: the wall clock carries on
                    if (got)
                        p->cv.notify_all();
                }
            } else {
                p->audio_running = false;
            }
            if (p->clock_valid)
                p->clock_ms += wall_left;

            if (p->started[1] && !p->frames.empty()) {
                // With no sound to set the clock, the first frame does, and is therefore due at
                // once.
                if (!p->clock_valid) {
                    p->clock_ms = (double)p->frames.front()->pts;
                    p->clock_valid = true;
                }
                // Without a sync reference the timestamps are ignored and one frame goes out per
                // tick.
                if (p->sync.ref == av_sync_none) {
                    show = std::move(p->frames.front());
                    p->frames.pop_front();
                } else {
                    // Late frames give way to the last one that is due.
                    while (p->frames.size() >= 2 && p->frames[1]->pts != AV_NOPTS_VALUE &&
                           (double)p->frames[1]->pts <= p->clock_ms) {
                        p->frames.pop_front();
                        p->frames_dropped++;
                    }
                    // The loop above leaves the latest due frame in front: at clock 120, frames at
                    // 40, 80, 120 and 160 lose the first two and 120 is shown.
                    AVFrame *f = p->frames.front().get();
                    double diff = f->pts == AV_NOPTS_VALUE ? 0 : (double)f->pts - p->clock_ms;
                    // Without running sound the clock follows the video: at clock 1000 a frame at
                    // 20000 moves it to 20000. With running sound the clock stays put and the
                    // frame is shown at once by the next test.
                    if (std::fabs(diff) > sync_window_ms && !p->audio_running) {
                        p->clock_ms = (double)f->pts; // a jump of the timeline
                        diff = 0;
                    }
                    if (diff <= 0 || std::fabs(diff) > sync_window_ms) {
                        p->av_diff_ms = (int32_t)-diff;
                        show = std::move(p->frames.front());
                        p->frames.pop_front();
                    }
                }
                // Showing a frame frees room for the decoder. Dropped frames need no wake-up of
                // their own, since a drop leaves a due frame in front that is shown in the same
                // tick.
                if (show)
                    p->cv.notify_all();
            }
        }
        // The counters need a master track attached to this player; the sound is consumed and
        // drives the clock either way.
        if (played && has_track) {
            p->audio_bytes_played += played;
            if (hdmi_audio)
                p->hdmi_audio_bytes += played;
        }
        // Runs with neither lock held, because show_frame takes the state lock itself.
        if (show) {
            show_frame(*p, show.get());
            p->frames_shown++;
        }
    }
}

// Collects the targets under the state lock and serves them after releasing it: hd_show takes that
// lock again and std::mutex is not recursive. The shared_ptr copies keep the encoders alive
// meanwhile.
void soft_state::show_frame(soft_player &p, const AVFrame *f)
{
    std::vector<rect> hd_rects;
    std::vector<std::shared_ptr<soft_venc>> encoders;
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto &w : windows) {
            soft_window &win = *w.second;
            if (win.avplay != p.handle || !win.enabled)
                continue;
            // A virtual window feeds its encoder, if it has one, instead of being drawn; a real
            // one is drawn when it is on display 1.
            if (win.attr.is_virtual) {
                if (auto v = venc(win.venc))
                    encoders.push_back(v);
            } else if (win.attr.disp == 1) {
                hd_rects.push_back(win.attr.out);
            }
        }
    }
    for (const rect &r : hd_rects)
        hd_show(f, r);
    for (auto &v : encoders)
        venc_feed(*v, f);
}

// Lays black over the player's windows on display 1, disabled ones included, unlike show_frame.
// The rectangles are copied first because hd_blank takes the state lock itself.
void soft_state::blank_windows(uint32_t avplay)
{
    std::vector<rect> hd_rects;
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto &w : windows)
            if (w.second->avplay == avplay && !w.second->attr.is_virtual && w.second->attr.disp == 1)
                hd_rects.push_back(w.second->attr.out);
    }
    for (const rect &r : hd_rects)
        hd_blank(r);
}

} // namespace soc
