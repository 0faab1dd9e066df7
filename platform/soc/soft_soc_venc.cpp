// soft_soc_venc.cpp - the soft SoC's video encoders: libx264 / libx265 through libavcodec, fed by
// the frames a virtual window shows; no B-frames, a fixed GOP, parameter sets before every key
// frame, and the output cut into single NAL units for acquire.
#include "soft_soc.h"
#include "soft_soc_impl.h"
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/opt.h>
}

namespace soc {

namespace {

// Turns frames passed to venc_feed into compressed units that a caller fetches with venc_acquire
// and gives back with venc_release. Each encoder has a worker thread, started by venc_create, that
// takes frames from a short input queue, scales and encodes them, and puts the units on an output
// queue. The encoder's own lock guards both queues, the attributes and the started flag; the codec
// context belongs to the worker until that thread is joined. Control calls leave a running codec
// alone and set a reopen mark, which the worker acts on at its next frame. The table lock is taken
// before an encoder's lock.
const size_t max_frames_waiting = 3;

// Shared by venc_create and venc_set_attr, so later code relies on these ranges: open_encoder
// indexes a table with profile and venc_loop divides by target_fps. The two size limits work
// together: 4096 x 4096 passes the side test but fails the area test, while 3072 x 3072 is 9437184
// pixels, exactly 4096 x 2304, and passes.
uint32_t check_attr(const venc_attr &a)
{
    if (a.codec != 4 && a.codec != 36)
        return err_not_supported;
    // The encoder works on even sizes from 64 up to 4096 x 2304 pixels.
    if (a.width < 64 || a.height < 64 || a.width > 4096 || a.height > 4096 || (a.width & 1) ||
        (a.height & 1) || (uint64_t)a.width * a.height > 4096ull * 2304)
        return err_invalid_param;
    if (a.target_fps < 1 || a.target_fps > 120 || a.input_fps < 1 || a.input_fps > 240)
        return err_invalid_param;
    if (a.gop < 1 || a.gop > 1000 || a.bitrate < 16000 || a.bitrate > 200000000)
        return err_invalid_param;
    // The profile counts for H.264 alone; open_encoder does not read it for H.265.
    if (a.codec == 4 && a.profile > 2)
        return err_not_supported;
    if (a.rotation != 0)
        return err_not_supported;
    return 0;
}

// The kit's unit type: the H.264 NAL type, or for H.265 1 P, 2 I, 3 VPS, 4 SPS, 5 PPS, 6 SEI.
uint32_t unit_type(uint32_t codec, uint8_t header)
{
    if (codec == 4)
        return header & 0x1f;
    // H.265 keeps the type in the six bits above the lowest one: a header byte of 0x40 gives 32
    // (VPS, so 3), and 0x26 gives 19 (an IDR picture, so 2).
    uint32_t t = (header >> 1) & 0x3f;
    if (t == 32) return 3;
    if (t == 33) return 4;
    if (t == 34) return 5;
    if (t == 39 || t == 40) return 6;
    if (t >= 16 && t <= 21) return 2;
    if (t <= 9) return 1;
    // Types the kit has no number for, such as 35 (access unit delimiter), become 0, which
    // unit_counter files under other.
    return 0;
}

// Index into soft_venc::units: sps pps vps key delta sei other.
int unit_counter(uint32_t codec, uint32_t type)
{
    // The same number means different things per codec: 5 is an IDR slice in H.264 but a PPS in
    // H.265, hence two separate switches.
    if (codec == 4) {
        switch (type) {
        case 7: return 0;
        case 8: return 1;
        case 5: return 3;
        case 1: return 4;
        case 6: return 5;
        default: return 6;
        }
    }
    switch (type) {
    case 4: return 0;
    case 5: return 1;
    case 3: return 2;
    case 2: return 3;
    case 1: return 4;
    case 6: return 5;
    default: return 6;
    }
}

// Returns an opened context that the caller must end with close_encoder, or null. When the open
// fails, avcodec_free_context also nulls ctx, so the last return covers both outcomes.
AVCodecContext *open_encoder(const venc_attr &a)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(a.codec == 4 ? "libx264" : "libx265");
    if (!codec)
        return nullptr;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return nullptr;
    ctx->width = (int)a.width;
    ctx->height = (int)a.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame at the target rate, which lets venc_loop use a plain frame counter as
    // pts: at 25 fps, frame 50 stands for 2 s.
    ctx->time_base = AVRational{1, (int)a.target_fps};
    ctx->framerate = AVRational{(int)a.target_fps, 1};
    ctx->gop_size = (int)a.gop;
    // With the shortest and longest key distance equal and scene cut detection off, key frames
    // come every gop frames unless one is forced.
    ctx->keyint_min = (int)a.gop;
    ctx->max_b_frames = 0;
    ctx->bit_rate = a.bitrate;
    ctx->rc_max_rate = a.bitrate;
    // The rate buffer holds one second at the full bit rate; the upper limit in check_attr keeps
    // the cast within int.
    ctx->rc_buffer_size = (int)a.bitrate;
    ctx->thread_count = 1;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "tune", "zerolatency", 0);
    if (a.codec == 4) {
        static const char *profiles[3] = {"baseline", "main", "high"};
        av_dict_set(&opts, "preset", "veryfast", 0);
        av_dict_set(&opts, "profile", profiles[a.profile], 0);
        av_dict_set(&opts, "forced-idr", "1", 0);
        av_dict_set(&opts, "x264-params", "scenecut=0:sliced-threads=0:slices=1:repeat-headers=1", 0);
    } else {
        std::string params = "keyint=" + std::to_string(a.gop) + ":min-keyint=" + std::to_string(a.gop) +
                             ":scenecut=0:open-gop=0:bframes=0:repeat-headers=1:info=0:frame-threads=1:"
                             "log-level=error";
        av_dict_set(&opts, "preset", "ultrafast", 0);
        av_dict_set(&opts, "forced-idr", "1", 0);
        av_dict_set(&opts, "x265-params", params.c_str(), 0);
    }
    int ret = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (ret < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

// Leaves the encoder ready for another open_encoder: clearing have_first restarts the frame grid,
// and freeing scaled lets the next frame allocate one in the new size. It takes no lock, so it
// must run on the worker or while no worker is running.
void close_encoder(soft_venc &v)
{
    avcodec_free_context(&v.ctx);
    sws_freeContext(v.sws);
    v.sws = nullptr;
    av_frame_free(&v.scaled);
    v.pts_of_frame.clear();
    v.frame_no = 0;
    v.have_first = false;
}

// Start codes split the encoder's access unit into NAL units; each keeps its own start code.
void split_nals(const uint8_t *p, size_t n, std::vector<std::pair<size_t, size_t>> *out)
{
    std::vector<size_t> starts;
    // For 00 00 00 01 67 42 00 00 01 68 the starts are 0 and 6, giving units of 6 and 4 bytes. The
    // first match is at index 1, and the zero before it moves the start back to 0, so a four-byte
    // start code stays whole.
    for (size_t i = 0; i + 3 <= n; i++) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            size_t s = (i > 0 && p[i - 1] == 0) ? i - 1 : i;
            starts.push_back(s);
            i += 2;
        }
    }
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
        out->push_back({starts[k], end - starts[k]});
    }
}

} // namespace

uint32_t soft_soc::venc_init()
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    st->venc_ready = true;
    return 0;
}

uint32_t soft_soc::venc_deinit()
{
    SOFT_INJECT();
    // The encoders are collected under the table lock but stopped after it is released, because
    // joining a worker waits for the frame it is encoding and would hold up other calls that need
    // the table.
    std::vector<std::shared_ptr<soft_venc>> gone;
    {
        std::lock_guard<std::mutex> g(st->lock);
        if (!st->venc_ready)
            return err_not_init;
        st->venc_ready = false;
        for (auto &v : st->vencs)
            gone.push_back(v.second);
        st->vencs.clear();
        for (auto &w : st->windows)
            w.second->venc = 0;
    }
    for (auto &v : gone)
        st->venc_stop_thread(*v);
    return 0;
}

uint32_t soft_soc::venc_get_default_attr(venc_attr *attr)
{
    SOFT_INJECT();
    if (!attr)
        return err_invalid_param;
    *attr = venc_attr();
    attr->codec = 4;
    attr->width = 1280;
    attr->height = 720;
    attr->level = 3;
    attr->stream_buffer = 1843200;
    // 4194304 bits per second; the gop of 25 at 25 fps then means one key frame a second.
    attr->bitrate = 4 << 20;
    attr->target_fps = attr->input_fps = 25;
    attr->gop = 25;
    return 0;
}

uint32_t soft_soc::venc_create(const venc_attr &attr, uint32_t *venc)
{
    SOFT_INJECT();
    if (!venc)
        return err_invalid_param;
    if (uint32_t e = check_attr(attr))
        return e;
    auto v = std::make_shared<soft_venc>();
    v->attr = attr;
    // Too small a buffer is raised to 64 KiB here, whereas venc_set_attr keeps the size already in
    // use.
    if (v->attr.stream_buffer < (64 << 10))
        v->attr.stream_buffer = 64 << 10;
    // Opened before the table lock is taken, since opening a codec takes time. The two refusals
    // below must therefore close it again.
    v->ctx = open_encoder(v->attr);
    if (!v->ctx)
        return err_not_supported;
    {
        std::lock_guard<std::mutex> g(st->lock);
        if (!st->venc_ready) {
            close_encoder(*v);
            return err_not_init;
        }
        if (st->vencs.size() >= 4) {
            close_encoder(*v);
            return err_busy;
        }
        v->handle = st->new_handle_locked();
        st->vencs[v->handle] = v;
    }
    v->run = true;
    soft_venc *raw = v.get();
    v->worker = std::thread([this, raw] { st->venc_loop(raw); });
    *venc = v->handle;
    return 0;
}

uint32_t soft_soc::venc_destroy(uint32_t venc)
{
    SOFT_INJECT();
    std::shared_ptr<soft_venc> v;
    {
        std::lock_guard<std::mutex> g(st->lock);
        v = st->venc(venc);
        if (!v)
            return err_invalid_handle;
        // Leaving the table first keeps new calls from finding the encoder; a call already under
        // way keeps the object alive through its shared_ptr.
        st->vencs.erase(venc);
        for (auto &w : st->windows)
            if (w.second->venc == venc)
                w.second->venc = 0;
    }
    st->venc_stop_thread(*v);
    return 0;
}

uint32_t soft_soc::venc_attach_input(uint32_t venc, uint32_t win)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    auto v = st->venc(venc);
    auto it = st->windows.find(win);
    if (!v || it == st->windows.end())
        return err_invalid_handle;
    if (!it->second->attr.is_virtual)
        return err_not_supported;
    // The link is one to one and stored on both sides. Attaching the same pair twice passes this
    // test but is refused by the input_win test below.
    if (it->second->venc && it->second->venc != venc)
        return err_busy;
    std::lock_guard<std::mutex> vg(v->lock);
    if (v->input_win)
        return err_busy;
    it->second->venc = venc;
    v->input_win = win;
    return 0;
}

uint32_t soft_soc::venc_detach_input(uint32_t venc)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    auto v = st->venc(venc);
    if (!v)
        return err_invalid_handle;
    std::lock_guard<std::mutex> vg(v->lock);
    if (!v->input_win)
        return err_not_init;
    auto it = st->windows.find(v->input_win);
    // The window may be gone already; the encoder's side of the link is cleared all the same.
    if (it != st->windows.end())
        it->second->venc = 0;
    v->input_win = 0;
    return 0;
}

uint32_t soft_soc::venc_start(uint32_t venc)
{
    SOFT_INJECT();
    std::shared_ptr<soft_venc> v = st->find_venc(venc);
    if (!v)
        return err_invalid_handle;
    std::lock_guard<std::mutex> vg(v->lock);
    // Lets venc_feed accept frames; the worker thread has been running since venc_create.
    v->started = true;
    return 0;
}

uint32_t soft_soc::venc_stop(uint32_t venc)
{
    SOFT_INJECT();
    std::shared_ptr<soft_venc> v = st->find_venc(venc);
    if (!v)
        return err_invalid_handle;
    std::lock_guard<std::mutex> vg(v->lock);
    if (!v->started)
        return err_not_init;
    v->started = false;
    // Both queues are emptied, but units already handed out stay in held and still have to be
    // released.
    v->in.clear();
    v->out.clear();
    v->out_bytes = 0;
    v->reopen = true; // the next start begins with a key frame
    return 0;
}

uint32_t soft_soc::venc_get_attr(uint32_t venc, venc_attr *attr)
{
    SOFT_INJECT();
    std::shared_ptr<soft_venc> v = st->find_venc(venc);
    if (!v || !attr)
        return v ? err_invalid_param : err_invalid_handle;
    std::lock_guard<std::mutex> vg(v->lock);
    *attr = v->attr;
    return 0;
}

uint32_t soft_soc::venc_set_attr(uint32_t venc, const venc_attr &attr)
{
    SOFT_INJECT();
    if (uint32_t e = check_attr(attr))
        return e;
    std::shared_ptr<soft_venc> v = st->find_venc(venc);
    if (!v)
        return err_invalid_handle;
    std::lock_guard<std::mutex> vg(v->lock);
    const venc_attr &o = v->attr;
    // A change in one of these fields needs a new codec context; a change in another, such as
    // stream_buffer, leaves the codec running.
    if (attr.codec != o.codec || attr.width != o.width || attr.height != o.height ||
        attr.target_fps != o.target_fps || attr.bitrate != o.bitrate || attr.gop != o.gop ||
        attr.profile != o.profile)
        v->reopen = true;
    uint32_t buffer = v->attr.stream_buffer;
    v->attr = attr;
    if (v->attr.stream_buffer < (64 << 10))
        v->attr.stream_buffer = buffer;
    return 0;
}

uint32_t soft_soc::venc_acquire(uint32_t venc, venc_stream *stream, uint32_t timeout_ms)
{
    SOFT_INJECT();
    // No wait lasts longer than a second: a time-out of 5000 becomes 1000.
    auto limit = std::chrono::milliseconds(timeout_ms > 1000 ? 1000 : timeout_ms);
    std::shared_ptr<soft_venc> v = st->find_venc(venc);
    // Like the hardware, an unknown channel still takes the time-out: pollers cannot spin on it.
    if (!v) {
        std::this_thread::sleep_for(limit);
        return err_invalid_handle;
    }
    if (!stream)
        return err_invalid_param;
    std::unique_lock<std::mutex> vg(v->lock);
    // A caller that does not release its units is stopped at 64, which bounds the memory kept in
    // held.
    if (v->held.size() >= 64)
        return err_busy;
    // Also ends when the worker is told to stop, so venc_destroy does not leave a waiting caller
    // asleep for its full time-out.
    v->cv.wait_for(vg, limit, [&] { return !v->out.empty() || !v->run; });
    if (v->out.empty())
        return err_no_data;
    uint64_t id = ++v->next_id;
    // Moving the unit into held keeps its bytes alive after it leaves the queue: stream->data
    // points into this entry until venc_release erases it by id.
    soft_venc::nal &n = v->held[id] = std::move(v->out.front());
    v->out.pop_front();
    v->out_bytes -= (uint32_t)n.bytes.size();
    stream->data = n.bytes.data();
    stream->len = (uint32_t)n.bytes.size();
    stream->pts_ms = (uint32_t)n.pts;
    stream->type = n.type;
    stream->id = id;
    return 0;
}

uint32_t soft_soc::venc_release(uint32_t venc, const venc_stream &stream)
{
    SOFT_INJECT();
    std::shared_ptr<soft_venc> v = st->find_venc(venc);
    if (!v)
        return err_invalid_handle;
    std::lock_guard<std::mutex> vg(v->lock);
    // Releasing an id twice, or one that was not handed out, erases nothing and gives
    // err_invalid_param.
    return v->held.erase(stream.id) ? 0 : (uint32_t)err_invalid_param;
}

// ---- encoder thread ----------------------------------------------------------------------------

void soft_state::venc_feed(soft_venc &v, const AVFrame *f)
{
    std::lock_guard<std::mutex> g(v.lock);
    if (!v.started)
        return;
    // The clone shares the picture data but has its own frame fields, so the worker can set pts
    // and picture type without changing the caller's frame.
    frame_ptr copy(av_frame_clone(f));
    if (!copy)
        return;
    v.in.push_back(std::move(copy));
    v.frames_in++;
    // A slow encoder loses input frames, never grows a backlog.
    while (v.in.size() > max_frames_waiting) {
        // The oldest goes first: a fourth waiting frame pushes out the first, which keeps the
        // delay short.
        v.in.pop_front();
        v.frames_skipped++;
    }
    v.cv.notify_all();
}

void soft_state::venc_stop_thread(soft_venc &v)
{
    {
        std::lock_guard<std::mutex> g(v.lock);
        // Changed under the lock so that a thread between testing run and going to sleep cannot
        // miss the wake-up.
        v.run = false;
        v.cv.notify_all();
    }
    if (v.worker.joinable())
        v.worker.join();
    // Only after the join, because the worker uses the codec context without holding the lock.
    close_encoder(v);
}

void soft_state::venc_loop(soft_venc *v)
{
    AVPacket *pkt = av_packet_alloc();
    std::vector<std::pair<size_t, size_t>> nals;
    while (v->run) {
        frame_ptr f;
        venc_attr attr;
        bool reopen;
        {
            std::unique_lock<std::mutex> g(v->lock);
            v->cv.wait_for(g, std::chrono::milliseconds(50), [&] { return !v->run || !v->in.empty(); });
            if (!v->run)
                break;
            if (v->in.empty())
                continue;
            f = std::move(v->in.front());
            v->in.pop_front();
            // Set under the same lock that takes the frame off the queue, so whoever holds that
            // lock sees the frame either waiting or in work.
            v->busy = true;
            // Attributes and reopen mark are taken together, so a change made during encoding
            // waits for the next frame and units are typed by the codec that made them.
            attr = v->attr;
            reopen = v->reopen;
            v->reopen = false;
        }
        // Clears busy however this round ends, including the continue statements below.
        struct idle_after {
            std::atomic<bool> &busy;
            ~idle_after() { busy = false; }
        } idle{v->busy};
        if (reopen || !v->ctx) {
            close_encoder(*v);
            v->ctx = open_encoder(attr);
            if (!v->ctx)
                continue;
        }
        // Keep frames on a grid of the target rate, by their presentation times.
        int64_t pts = f->pts == AV_NOPTS_VALUE ? 0 : f->pts;
        double period = 1000.0 / attr.target_fps;
        // At 25 fps with next_index 100, times more than 2960 ms and less than 9000 ms after
        // first_ms stay on the grid; outside that, the grid restarts at this frame.
        if (v->have_first && (pts < v->first_ms + (v->next_index - 1) * period - 1000 ||
                              pts > v->first_ms + v->next_index * period + 5000))
            v->have_first = false; // the timeline jumped
        if (!v->have_first) {
            v->have_first = true;
            v->first_ms = pts;
            v->next_index = 0;
        }
        // At 25 fps the period is 40 ms, so input at 0, 17, 33, 50 and 67 ms rounds to slots 0, 0,
        // 1, 1 and 2; the second and fourth frames find their slot taken and are skipped.
        int64_t index = llround((pts - v->first_ms) / period);
        if (index < v->next_index) {
            v->frames_skipped++;
            continue;
        }
        v->next_index = index + 1;

        AVFrame *in = f.get();
        if (in->width != v->ctx->width || in->height != v->ctx->height || in->format != AV_PIX_FMT_YUV420P) {
            v->sws = sws_getCachedContext(v->sws, in->width, in->height, (AVPixelFormat)in->format,
                                          v->ctx->width, v->ctx->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                          nullptr, nullptr, nullptr);
            if (!v->scaled) {
                v->scaled = av_frame_alloc();
                v->scaled->format = AV_PIX_FMT_YUV420P;
                v->scaled->width = v->ctx->width;
                v->scaled->height = v->ctx->height;
                if (av_frame_get_buffer(v->scaled, 0) < 0)
                    av_frame_free(&v->scaled);
            }
            // The codec may still hold a reference to the picture scaled last time; making it
            // writable gives this frame a buffer of its own in that case.
            if (!v->sws || !v->scaled || av_frame_make_writable(v->scaled) < 0)
                continue;
            sws_scale(v->sws, in->data, in->linesize, 0, in->height, v->scaled->data, v->scaled->linesize);
            in = v->scaled;
        }
        in->pts = v->frame_no++;
        in->pict_type = v->force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        v->force_key = false;
        // The codec sees frame numbers, so the source time in milliseconds is kept here until the
        // packet with that number comes out.
        v->pts_of_frame[in->pts] = pts;
        if (avcodec_send_frame(v->ctx, in) < 0)
            continue;
        while (avcodec_receive_packet(v->ctx, pkt) == 0) {
            int64_t ms = pts;
            auto it = v->pts_of_frame.find(pkt->pts);
            if (it != v->pts_of_frame.end())
                ms = it->second;
            // Drops the entries up to this packet, including those of frames that yielded none, so
            // the map does not grow.
            v->pts_of_frame.erase(v->pts_of_frame.begin(), v->pts_of_frame.upper_bound(pkt->pts));
            nals.clear();
            split_nals(pkt->data, (size_t)pkt->size, &nals);
            v->frames_encoded++;
            std::lock_guard<std::mutex> g(v->lock);
            // The encoder was stopped while this frame was in work: its units are thrown away. The
            // next receive call unreferences the packet itself.
            if (!v->started)
                continue;
            for (auto &n : nals) {
                if (n.second < 4)
                    continue;
                // A full stream buffer drops the rest of the frame; the next one is a key frame.
                if (v->out_bytes + n.second > v->attr.stream_buffer) {
                    v->units_dropped++;
                    // Later delta frames would refer to data the reader did not get, so the next
                    // picture encoded is forced to be a key frame. Units of this frame queued
                    // before the limit was reached stay queued.
                    v->force_key = true;
                    break;
                }
                const uint8_t *b = pkt->data + n.first;
                // The NAL header follows the start code, which is three bytes long if the third
                // byte is already the 1, otherwise four.
                size_t hdr = b[2] == 1 ? 3 : 4;
                uint32_t type = unit_type(attr.codec, b[hdr]);
                v->units[unit_counter(attr.codec, type)]++;
                v->out.push_back({std::vector<uint8_t>(b, b + n.second), type, ms});
                v->out_bytes += (uint32_t)n.second;
            }
            av_packet_unref(pkt);
            v->cv.notify_all();
        }
    }
    av_packet_free(&pkt);
}

} // namespace soc
