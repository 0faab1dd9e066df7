// tiny_stream_reader.cpp - FFmpeg input of one playlist entry: open with per-protocol options and
// time-outs, Annex-B video and resampled planar sound into bounded local queues, and the feed
// thread that keeps the SoC buffers between their marks.
#include "tiny_stream_reader.h"
#include "media_codes.h"


#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "timeutil.h"
#include "weblog.h"

namespace {

// Splits the time into whole seconds and nanoseconds, since nanosleep refuses a nanosecond part of
// a billion or more: 1500000 us becomes 1 s and 500000000 ns. A signal may end the sleep early;
// av_read_frame does not mind, because its caller simply calls again.
void sleep_us(int64_t us)
{
    timespec ts{(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

// av_strerror writes a generic text even for a code it does not know, so the result can go
// straight into a log line.
std::string av_err(int err)
{
    char buf[1024];
    av_strerror(err, buf, sizeof buf);
    return buf;
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Xor, then multiply, for each byte; the unsigned product wraps modulo 2^64. The value is compared
// with that of the previous packet and goes nowhere else. An empty input returns the start value.
uint64_t fnv1a(const uint8_t *p, int n)
{
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Shared by all readers of the process, so the FFmpeg set-up in the constructor runs once however
// many windows are open.
std::once_flag library_once;

// Gives the stored input layout its real type back, which both av_channel_layout_uninit and delete
// need.
AVChannelLayout *layout_of(void *p)
{
    return static_cast<AVChannelLayout *>(p);
}

// Indexes as feed_loop uses them: 0 and 1 are the milliseconds buffered for video and audio, 2 and
// 3 the buffer sizes, 4 and 5 the bytes held, 6 and 7 the room offered to push_video and
// push_audio, 10 a difference that is just logged.
uint32_t word(const decoder_status &s, int i)
{
    return s.word[i];
}

// Hysteresis over one SoC buffer: open at or below the low mark (ms), shut at or above the high
// one. A buffer that holds bytes but reports no time is judged by its fill: open at a quarter of
// its size, shut at half.
void update_gate(bool &gate, uint32_t ms, uint32_t bytes, uint32_t size, int low, int high)
{
    // With a size of 4096, up to 1024 bytes opens the gate, 2048 or more shuts it, and 1500 leaves
    // it as it was. A buffer with neither time nor bytes takes the other branch, where 0 ms opens
    // it.
    if (ms == 0 && bytes != 0 && size != 0) {
        if (bytes <= size / 4)
            gate = true;
        else if (bytes >= size / 2)
            gate = false;
    } else {
        // Between the marks the gate keeps its state, which stops it flipping on each round: with
        // marks of 150 and 200 ms, a buffer at 170 ms goes on filling if it was filling and goes
        // on draining if it was draining.
        if (ms <= (uint32_t)low)
            gate = true;
        else if (ms >= (uint32_t)high)
            gate = false;
    }
}

} // namespace

tiny_stream_reader::tiny_stream_reader()
{
    // The log level is global to libavutil, so FFmpeg's own messages are silenced for the whole
    // process; errors reach the log through av_err instead.
    std::call_once(library_once, [] {
        av_log_set_level(AV_LOG_QUIET);
        avformat_network_init();
    });
}

// close joins the feed thread, which uses the queues and the sink, before the members are
// destroyed.
tiny_stream_reader::~tiny_stream_reader()
{
    close();
}

// Called from the player's thread control while another thread may be blocked inside FFmpeg, hence
// atomics and no lock. It must be called with false before open, or interrupt_cb would abort the
// new input at its first check.
void tiny_stream_reader::notify_close(bool closing)
{
    // The time is stored before the flag: a thread that sees the flag cleared here also sees the
    // fresh time, and does not take the old zero for a long silence.
    activity_.store(closing ? 0 : monotonic_s(), std::memory_order_release);
    closing_.store(closing, std::memory_order_release);
}

// Takes milliseconds and keeps microseconds: 200 gives a target of 200000 us and a ceiling four
// times as high, 800000 us. A value of 0 turns off the prefill in feed_loop, the live backpressure
// in av_read_frame and the clock offset in rescale_pts.
void tiny_stream_reader::set_cachetime(int ms)
{
    cache_us_ = (int64_t)ms * 1000;
    cache_max_us_ = (int64_t)ms * 4000;
    weblog_write("tiny_stream_reader set_cachetime wnd: %d cache:%d cachemax:%d", wnd_, ms, ms * 4);
}

// Gives an empty string and reports success; a null buffer is accepted.
int tiny_stream_reader::get_statistics(char *buffer)
{
    if (buffer)
        buffer[0] = 0;
    return 0;
}

// FFmpeg calls this repeatedly from inside its blocking operations, on the thread that made the
// call; a result of 1 makes the operation fail at once. It is what lets close end a hanging
// connect or read.
int tiny_stream_reader::interrupt_cb(void *p)
{
    tiny_stream_reader *self = static_cast<tiny_stream_reader *>(p);
    if (self->closing_.load(std::memory_order_acquire)) {
        weblog_write("tiny_stream_reader wnd:%d url:%s interrupt notify close", self->wnd_, self->url_.c_str());
        return 1;
    }
    // Whole seconds and a strict comparison: with a limit of 16, a silence of 16 s still passes
    // and 17 s aborts. The clock is restarted by open, by each packet handled and by each
    // backpressure wait.
    if (monotonic_s() - self->activity_.load(std::memory_order_acquire) > self->timeout_s_) {
        weblog_write("tiny_stream_reader wnd:%d url:%s interrupt timeout(%llds)", self->wnd_, self->url_.c_str(),
                     (long long)self->timeout_s_);
        return 1;
    }
    return 0;
}

// Reader options after the last "?": the first pair of a key wins. The delays come from a user's
// URL: held within about eleven days so that no time stamp overflows with them.
void reader_cut_options(std::string &url, int64_t *delay_audio_us, int64_t *delay_video_us)
{
    size_t q = url.rfind('?');
    if (q == std::string::npos)
        return;
    std::map<std::string, std::string> opts;
    std::string query = url.substr(q + 1);
    size_t pos = 0;
    // A position equal to the size occurs for an empty query or after a trailing "&"; it yields an
    // empty pair, which has no "=" and is skipped.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        if (eq != std::string::npos)
            opts.emplace(pair.substr(0, eq), pair.substr(eq + 1));
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
    const long long delay_max_ms = 1000000000;
    // Text without a leading number counts as 0, and strtoll saturates on overflow, so the clamp
    // sees a valid value either way. The clamp comes before the multiplication: 250 becomes 250000
    // us, and -5000000000 is first held to -1000000000 ms.
    auto delay_us = [&](const std::string &text) {
        long long ms = strtoll(text.c_str(), nullptr, 10);
        return (int64_t)std::max(-delay_max_ms, std::min(ms, delay_max_ms)) * 1000;
    };
    // Stays false when neither delay is present, so that a query meant for the server reaches it
    // unchanged.
    bool cut = false;
    auto a = opts.find("delay_audio");
    if (a != opts.end()) {
        *delay_audio_us = delay_us(a->second);
        cut = true;
    }
    auto v = opts.find("delay_video");
    if (v != opts.end()) {
        *delay_video_us = delay_us(v->second);
        cut = true;
    }
    if (cut)
        url = url.substr(0, q);
}

// Returns 0 with the feed thread running, or -1. A second open without a close is refused. Some
// failures leave the input or the decoder allocated, so the caller must call close after -1 too,
// as tiny_player::do_check does. It runs on the thread that later calls av_read_frame.
int tiny_stream_reader::open(const char *url, int wnd, librtspc_callback_i *sink, bool dec_audio, int pindex, bool tcp)
{
    if (!url || fmt_)
        return -1;
    weblog_write("tiny_stream_reader open wnd:%d url:%s audio:%s pindex:%d", wnd, url, dec_audio ? "true" : "false",
                 pindex);
    // The same object plays one entry after another, so the state of the previous entry is reset
    // here before anything can read it. No feed thread may be running at this point.
    url_ = url;
    wnd_ = wnd;
    sink_ = sink;
    dec_audio_ = dec_audio;
    img_codeid_ = -1;
    timeout_s_ = 16;
    key_frames_ = 0;
    audio_queue_.clear();
    video_queue_.clear();
    video_index_ = audio_index_ = -1;
    out_rate_ = 48000;
    out_channels_ = 2;
    last_video_pushed_ = 0;
    last_audio_pushed_ = 0;
    // INT64_MIN stands for "not set yet" in the time fields; 0 would not do, because it is a valid
    // time stamp.
    first_picture_pts_ = INT64_MIN;
    sound_started_ = false;
    first_pts_ = INT64_MIN;
    next_audio_pts_ = INT64_MIN;
    vod_ = false;
    eof_ = false;
    read_failed_ = false;
    width_ = height_ = 0;
    // No packet has a size of -1, so the first one cannot count as a repeat of the previous entry.
    last_size_ = -1;
    last_hash_ = 0;
    repeat_count_ = 0;
    last_audio_time_ = 0;
    delay_audio_ = delay_video_ = 0;
    nal_info_.clear();

    // Done before the protocol is chosen and the input opened, so FFmpeg does not get to see the
    // reader's own options.
    reader_cut_options(url_, &delay_audio_, &delay_video_);

    AVDictionary *opts = nullptr;
    // Points into url_, which must not be changed again until open returns.
    const char *u = url_.c_str();
    // The protocol's own "timeout" is in microseconds: 10 s, well below the 32 s of interrupt_cb,
    // so a stalled connection normally fails inside FFmpeg first, with an error code that says
    // why.
    if (starts_with(url_, "http://") || starts_with(url_, "https://")) {
        timeout_s_ = 32;
        av_dict_set(&opts, "buffer_size", "16777216", 0);
        av_dict_set(&opts, "probesize", "16777216", 0);
        av_dict_set(&opts, "analyzeduration", "5000000", 0);
        av_dict_set(&opts, "timeout", "10000000", 0);
        av_dict_set(&opts, "fpsprobesize", "10", 0);
        av_dict_set(&opts, "multiple_requests", "1", 0);
        av_dict_set(&opts, "user-agent", "Lumetra", 0);
        av_dict_set(&opts, "icy", "0", 0);
    } else if (starts_with(url_, "rtsp://")) {
        timeout_s_ = 16;
        // do_check passes tcp as false for its first attempt and flips it on each later one.
        av_dict_set(&opts, "rtsp_transport", tcp ? "tcp" : "udp", 0);
        av_dict_set(&opts, "buffer_size", "16777216", 0);
        av_dict_set(&opts, "probesize", "16777216", 0);
        av_dict_set(&opts, "analyzeduration", "5000000", 0);
        av_dict_set(&opts, "timeout", "10000000", 0);
        av_dict_set(&opts, "fpsprobesize", "10", 0);
        if (tcp)
            weblog_write("tiny_stream_reader avformat_open_input wnd:%d url:%s over rtsp_transport_tcp mod", wnd, u);
        else
            weblog_write("tiny_stream_reader avformat_open_input wnd:%d url:%s over rtsp_transport_udp mod", wnd, u);
    } else if (starts_with(url_, "udp")) {
        // A shorter limit than for the other protocols; it equals the 8 s socket time-out set
        // below.
        timeout_s_ = 8;
        uint8_t ip[4];
        char bind[32] = "";
        // Names the eth0 address as the local one, which decides the interface on which a
        // multicast group is joined. If the interface has no address, the option is left out and
        // the system chooses.
        if (get_if_ip(ip, "eth0")) {
            snprintf(bind, sizeof bind, "%lu.%lu.%lu.%lu", (unsigned long)ip[0], (unsigned long)ip[1],
                     (unsigned long)ip[2], (unsigned long)ip[3]);
            av_dict_set(&opts, "localaddr", bind, 0);
        }
        // A full receive queue then loses datagrams instead of ending the input with an error.
        av_dict_set(&opts, "overrun_nonfatal", "1", 0);
        // Counted in 188-byte transport stream packets: 356962 * 188 = 67108856 bytes, just under
        // the 67108864 asked for as the socket buffer.
        av_dict_set(&opts, "fifo_size", "356962", 0);
        av_dict_set(&opts, "buffer_size", "67108864", 0);
        av_dict_set(&opts, "probesize", "67108864", 0);
        av_dict_set(&opts, "analyzeduration", "8000000", 0);
        av_dict_set(&opts, "timeout", "8000000", 0);
        av_dict_set(&opts, "fpsprobesize", "10", 0);
        weblog_write("tiny_stream_reader avformat_open_input wnd:%d url:%s bind:%s", wnd, u, bind);
    } else if (starts_with(url_, "rtmp://") || starts_with(url_, "rtmps://")) {
        timeout_s_ = 32;
        weblog_write("tiny_stream_reader avformat_open_input wnd:%d url:%s rtmp protocol", wnd, u);
        weblog_write("tiny_stream_reader rtmp: using default options (no AVDictionary)");
    } else {
        timeout_s_ = 16;
        av_dict_set(&opts, "fpsprobesize", "10", 0);
        // other network protocols (srt, tcp, rtp): a read that hangs inside the protocol gives up
        // on its own as well, not only through the interrupt
        if (url_.find("://") != std::string::npos)
            av_dict_set(&opts, "rw_timeout", std::to_string(timeout_s_ * 1000000).c_str(), 0);
    }

    // The context is allocated here rather than by avformat_open_input, because the interrupt
    // callback has to be in place before the first connect blocks.
    fmt_ = avformat_alloc_context();
    if (!fmt_) {
        av_dict_free(&opts);
        return -1;
    }
    fmt_->interrupt_callback.callback = interrupt_cb;
    fmt_->interrupt_callback.opaque = this;
    // Lets the demuxer fill in missing presentation times where it can, so that fewer packets are
    // dropped for having none.
    fmt_->flags |= AVFMT_FLAG_GENPTS;
    activity_.store(monotonic_s(), std::memory_order_release);
    weblog_write("tiny_stream_reader calling avformat_open_input wnd:%d url:%s", wnd, u);
    // On failure FFmpeg frees the context and sets fmt_ to null. On success opts is replaced by
    // the entries that nobody consumed, which the loop below reports.
    int ret = avformat_open_input(&fmt_, u, nullptr, &opts);
    // A failed open hands the options back untouched: only a successful one tells what was refused.
    const AVDictionaryEntry *e = nullptr;
    while (ret >= 0 && (e = av_dict_get(opts, "", e, AV_DICT_IGNORE_SUFFIX)))
        weblog_write("tiny_stream_reader wnd:%d WARNING: unused/unsupported option: %s=%s", wnd, e->key, e->value);
    av_dict_free(&opts);
    if (ret >= 0) {
        // Probing gets the full time-out again, not just what the connection left of it.
        activity_.store(monotonic_s(), std::memory_order_release);
        ret = avformat_find_stream_info(fmt_, nullptr);
    }
    if (ret < 0) {
        weblog_write("tiny_stream_reader avformat_open_input wnd:%d url:%s failed %d(%s)", wnd, u, ret,
                     av_err(ret).c_str());
        // Still set when the input opened but the stream search failed; then it has to be closed
        // here.
        if (fmt_)
            avformat_close_input(&fmt_);
        return -1;
    }

    const char *fname = fmt_->iformat && fmt_->iformat->name ? fmt_->iformat->name : nullptr;
    // Chooses between the two ways of pacing. A file is never trimmed, is read at the speed it
    // plays and drains its queues at the end; a live input drops old units instead. Any HLS input
    // counts as a file, whatever its duration says, and so does anything with a known positive
    // duration.
    vod_ = (fname && (strstr(fname, "hls") || strstr(fname, "mp4"))) ||
           (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0);
    weblog_write("tiny_stream_reader wnd:%d url:%s input_mode:%s format:%s duration:%lldms", wnd, u,
                 vod_ ? "vod" : "realtime", fname ? fname : "unknown",
                 (long long)(fmt_->duration != AV_NOPTS_VALUE ? fmt_->duration / 1000 : 0));
    // The container's start time is already in microseconds, the unit of first_pts_. When it is
    // absent, the first stamp that reaches rescale_pts becomes the origin.
    if (fmt_->start_time != AV_NOPTS_VALUE)
        first_pts_ = fmt_->start_time;

    // An index outside the programs falls back to the first one instead of failing the open.
    if (pindex < 0 || pindex >= (int)fmt_->nb_programs)
        pindex = 0;
    weblog_write("tiny_stream_reader wnd:%d url:%s nb_programs:%d pindex:%d", wnd, u, (int)fmt_->nb_programs, pindex);
    // If a program holds several streams of a kind, the last one listed wins. A kind the program
    // lacks stays at -1, and the loop below then takes the first such stream of the whole input.
    if (fmt_->nb_programs > 0) {
        AVProgram *prog = fmt_->programs[pindex];
        for (unsigned i = 0; i < prog->nb_stream_indexes; ++i) {
            unsigned si = prog->stream_index[i];
            if (si >= fmt_->nb_streams)
                continue;
            AVStream *st = fmt_->streams[si];
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                video_index_ = (int)si;
                weblog_write("tiny_stream_reader wnd:%d url:%s video m_VideoIndex:%d pid:%d\n", wnd, u, (int)si, st->id);
            } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                audio_index_ = (int)si;
                weblog_write("tiny_stream_reader wnd:%d url:%s audio m_AudioIndex:%d pid:%d\n", wnd, u, (int)si, st->id);
            }
        }
    }

    // With an index chosen above, just that stream matches; without one, the first of its kind
    // does. The flags keep later streams from replacing it.
    bool video_taken = false, audio_taken = false;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        AVStream *st = fmt_->streams[i];
        AVCodecParameters *par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && !video_taken &&
            (video_index_ < 0 || video_index_ == (int)i)) {
            video_taken = true;
            video_index_ = (int)i;
            video_tb_num_ = st->time_base.num;
            video_tb_den_ = st->time_base.den;
            width_ = par->width;
            height_ = par->height;
            field_order_ = par->field_order;
            // Integer division: 30000/1001 gives 29. An unknown rate is reported as 60.
            frame_rate_ = st->avg_frame_rate.num && st->avg_frame_rate.den
                              ? st->avg_frame_rate.num / st->avg_frame_rate.den
                              : 60;
            // MP4-like containers store H.264 and H.265 units with length prefixes; the filter
            // rewrites them with start codes and adds the parameter sets. The other codecs pass
            // through as they are.
            const char *filter = nullptr;
            switch (par->codec_id) {
            case AV_CODEC_ID_H264: img_codeid_ = img_codec_h264; filter = "h264_mp4toannexb"; break;
            case AV_CODEC_ID_HEVC: img_codeid_ = img_codec_h265; filter = "hevc_mp4toannexb"; break;
            case AV_CODEC_ID_MPEG2VIDEO: img_codeid_ = img_codec_mpeg2; break;
            case AV_CODEC_ID_MJPEG: img_codeid_ = img_codec_mjpeg; break;
            case AV_CODEC_ID_MPEG4: img_codeid_ = img_codec_mpeg4; break;
            case AV_CODEC_ID_AVS: img_codeid_ = img_codec_avs; break;
            default: img_codeid_ = img_codec_other; break;
            }
            if (filter) {
                const AVBitStreamFilter *f = av_bsf_get_by_name(filter);
                // If the filter cannot be set up, bsf_ ends up null and deal_video_packet queues
                // the packets unfiltered, so this does not fail the open.
                if (f && av_bsf_alloc(f, &bsf_) == 0) {
                    avcodec_parameters_copy(bsf_->par_in, par);
                    bsf_->time_base_in = st->time_base;
                    if (av_bsf_init(bsf_) < 0)
                        av_bsf_free(&bsf_);
                }
                if (bsf_ && !bsf_out_)
                    bsf_out_ = av_packet_alloc();
            }
            weblog_write("tiny_stream_reader video wnd:%d codecid:%d width:%d height:%d timebase:%d/%d "
                         "field_order:%d framerate:%d",
                         wnd, img_codeid_.load(), width_, height_, video_tb_num_, video_tb_den_, field_order_,
                         frame_rate_);
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && !audio_taken &&
                   (audio_index_ < 0 || audio_index_ == (int)i)) {
            audio_taken = true;
            audio_index_ = (int)i;
            // Starts the silence clock of feed_loop: a sound stream that gives no frame at all
            // counts as stalled after 2 s, instead of holding back the pictures.
            last_audio_time_ = monotonic_s();
            audio_tb_num_ = st->time_base.num;
            audio_tb_den_ = st->time_base.den;
            // The probed values serve as fallbacks in open_resampler, which replaces them with
            // what the decoder really delivers.
            in_rate_ = par->sample_rate;
            in_channels_ = par->ch_layout.nb_channels;
            in_format_ = par->format;
            weblog_write("tiny_stream_reader audio wnd:%d probe_sample_rate:%d probe_sample_fmt:%d codecid:%d "
                         "m_Channels:%d m_SampleRate:%d timebase:%d/%d",
                         wnd, par->sample_rate, par->format, (int)par->codec_id, in_channels_, in_rate_, audio_tb_num_,
                         audio_tb_den_);
            // The stream keeps its index and is still announced to the sink, but its packets are
            // ignored by av_read_frame.
            if (!dec_audio_)
                continue;
            const AVCodec *codec = avcodec_find_decoder(par->codec_id);
            if (!codec) {
                weblog_write("tiny_stream_reader wnd:%d avcodec_find_decoder:%d failed", wnd, (int)par->codec_id);
                // A decoder that cannot be found or opened costs the sound, not the entry: with
                // pictures present it plays on silently. An input with sound alone is refused
                // further down.
                dec_audio_ = false;
                continue;
            }
            adec_ = avcodec_alloc_context3(codec);
            if (!adec_ || avcodec_parameters_to_context(adec_, par) < 0) {
                weblog_write("tiny_stream_reader wnd:%d not find audio stream", wnd);
                avcodec_free_context(&adec_);
                dec_audio_ = false;
                continue;
            }
            adec_->pkt_timebase = st->time_base;
            if (avcodec_open2(adec_, codec, nullptr) < 0) {
                weblog_write("tiny_stream_reader wnd:%d avcodec_open2:%d failed", wnd, (int)par->codec_id);
                avcodec_free_context(&adec_);
                dec_audio_ = false;
            } else {
                weblog_write("tiny_stream_reader wnd:%d avcodec_open2:%d succeed", wnd, (int)par->codec_id);
            }
        }
    }
    if (!video_taken)
        video_index_ = -1;
    if (!audio_taken)
        audio_index_ = -1;

    if (video_index_ < 0 && audio_index_ < 0) {
        weblog_write("tiny_stream_reader wnd:%d demux error dont find stream replay", wnd);
        return -1;
    }
    if (video_index_ < 0 && !dec_audio_) {
        weblog_write("tiny_stream_reader wnd:%d demux error dont find codec replay", wnd);
        return -1;
    }
    weblog_write("tiny_stream_reader wnd:%d demux succeed play", wnd);
    // The sink is told before the feed thread starts, so the description of the streams arrives
    // ahead of the first picture or sound.
    if (sink_) {
        sink_->on_mediainfo(wnd, video_index_ >= 0, audio_index_ >= 0);
        sink_->on_video_info(wnd, img_codeid_, width_, height_, 0, frame_rate_, field_order_);
    }
    // Must be set before any packet is read: rescale_pts adds it to place the stream's times on
    // the monotonic clock.
    start_offset_ = monotonic_us();
    // Comes last because the thread reads the indexes, the sink and the cache settings prepared
    // above.
    if (feed_.start("feed", [this] { feed_thread(); }) != 0) {
        weblog_write("tiny_stream_reader play worker failed wnd:%d", wnd);
        return -1;
    }
    return 0;
}

// Call it once the feed thread has been joined and no av_read_frame is running, since nothing here
// is locked. The FFmpeg free functions used take null and reset the pointer, so a partly opened
// input and a second call are both fine.
void tiny_stream_reader::free_media()
{
    avcodec_free_context(&adec_);
    if (fmt_)
        avformat_close_input(&fmt_);
    swr_free(&swr_);
    if (in_layout_) {
        // A layout with a custom channel order owns a heap map, which a plain delete would leak.
        av_channel_layout_uninit(layout_of(in_layout_));
        delete layout_of(in_layout_);
        in_layout_ = nullptr;
    }
    in_rate_ = 0;
    in_channels_ = 0;
    in_format_ = -1;
    av_bsf_free(&bsf_);
    av_packet_free(&bsf_out_);
}

// May be called repeatedly, and after a failed open; with no input, no thread and no URL it
// returns at once without a log line.
int tiny_stream_reader::close()
{
    if (!fmt_ && !feed_.joinable() && url_.empty())
        return 0;
    weblog_write("tiny_stream_reader close wnd: %d url: %s", wnd_, url_.c_str());
    // A time of 0 looks like a very long silence to interrupt_cb, so network work done while
    // closing the input, such as an RTSP teardown, is cut short rather than waited for.
    activity_ = 0;
    // Joins the thread before the media and the queues go, because the feed still pops units and
    // calls the sink.
    feed_.stop();
    free_media();
    video_index_ = audio_index_ = -1;
    audio_queue_.clear();
    video_queue_.clear();
    url_.clear();
    return 0;
}

// deal_video_packet counts a key frame before asking, so a file starts with key frame 1 and a live
// input with key frame 3. Whatever comes earlier is dropped, sound included.
bool tiny_stream_reader::video_started() const
{
    // files start clean, so they play from their first key frame; live inputs skip the first two
    // GOPs, which often arrive broken
    return key_frames_ > (vod_ ? 0 : 2);
}

// Turns a stream time into the player's microseconds. With a base of 1/90000, 180000 is 2000000
// us; an origin of 1900000 leaves 100000, a start offset of 5000000 makes it 5100000, and a delay
// of 200000 gives 5300000.
int64_t tiny_stream_reader::rescale_pts(int64_t ts, int num, int den, int64_t delay)
{
    if (ts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    int64_t us = av_rescale_q(ts, AVRational{num, den}, AVRational{1, 1000000});
    // Sound and pictures share this one origin, which keeps their distance intact; an origin for
    // each stream would shift them against each other.
    if (first_pts_ == INT64_MIN)
        first_pts_ = us;
    us -= first_pts_;
    if (cache_us_ != 0)
        us += start_offset_;
    return us + delay;
}

int64_t tiny_stream_reader::video_pts(int64_t ts)
{
    return rescale_pts(ts, video_tb_num_, video_tb_den_, delay_video_);
}

int64_t tiny_stream_reader::audio_pts(int64_t ts)
{
    return rescale_pts(ts, audio_tb_num_, audio_tb_den_, delay_audio_);
}

// With a cache of 200 ms the ceiling is 800 ms, so a file reads 800 ms ahead and a live input 400
// ms. With 100 ms it is 500 for a file, the floor, and 200 live. The live limit is half the
// ceiling, so reading can pause before trim_to_cache starts to drop.
int64_t tiny_stream_reader::read_ahead_limit() const
{
    return vod_ ? std::max<int64_t>(cache_max_us_, 500000) : cache_max_us_ / 2;
}

// A file's queue that is as far ahead as the reader goes: waiting for more of the other stream
// would wait for ever. Live inputs never hold back on one queue alone.
template <typename T> bool tiny_stream_reader::held_back(locked_list<T> &q)
{
    // Uses the same bounds at which av_read_frame stops reading a file. They have to stay in step,
    // or feed_loop could wait for data that the reader no longer fetches.
    return vod_ && (q.span() >= read_ahead_limit() || q.size() >= max_queue_units || q.bytes() >= max_queue_bytes);
}

// A live input keeps at most cache_max_us_ of a stream queued: the oldest units go first.
// what names the caller and label the queue in the log lines.
template <typename T> void tiny_stream_reader::trim_to_cache(locked_list<T> &q, const char *what, const char *label)
{
    if (vod_)
        return;
    // Runs before the new unit is queued, and may drop several to get the span below the ceiling:
    // at a cache of 200 ms, units go once 800 ms are queued.
    while (!q.empty() && q.span() >= cache_max_us_) {
        T old;
        q.pop_front(&old);
        weblog_write("tiny_stream_reader::%s chn:%d drop pts:%lld %s%lld cachemax:%d", what, wnd_,
                     (long long)(old.pts / 1000), label, (long long)(q.span() / 1000), (int)(cache_max_us_ / 1000));
    }
}

// Queues a unit; a live input that outruns the player loses its oldest units, not memory.
template <typename T> void tiny_stream_reader::push_bounded(locked_list<T> &q, const T &unit, const char *what)
{
    // The new unit goes in first and the oldest leave, so what remains is the most recent part of
    // the stream.
    q.push_back(unit);
    int dropped = 0;
    while (q.size() > max_queue_units || q.bytes() > max_queue_bytes) {
        q.pop_front();
        ++dropped;
    }
    if (dropped)
        overflow_log_.weblog("tiny_stream_reader::%s chn:%d queue full, dropped:%d", what, wnd_, dropped);
}

// A time more than a second away from the last queued one: the caller reads it as an error.
template <typename T> bool tiny_stream_reader::pts_jumped(locked_list<T> &q, int64_t ts, const char *what)
{
    T last;
    // An empty queue offers nothing to compare with, so the first unit after a gap passes.
    if (q.back(&last) != 0)
        return false;
    int64_t d = ts - last.pts;
    // Exactly one second either way is accepted: after 5000000, a stamp of 6000000 passes and
    // 6000001 does not.
    if (d <= 1000000 && d >= -1000000)
        return false;
    weblog_write("tiny_stream_reader::%s chn:%d pts:%lld last pts:%lld error", what, wnd_, (long long)ts,
                 (long long)last.pts);
    return true;
}

// One step of the entry, called in a loop by the player: below 0 the entry is over, 0 means a
// packet was taken from the input, 1 means nothing was read and the caller should come again. The
// player takes a single 0 as proof that the entry played, which resets its retry pause.
int tiny_stream_reader::av_read_frame()
{
    if (!fmt_)
        return -1;
    bool has_video = video_index_ >= 0;
    bool has_audio = audio_index_ >= 0 && dec_audio_;

    // At the end of a file the entry lasts until the feed thread has emptied the queues; the
    // player would otherwise close the reader and lose the last part.
    if (vod_ && eof_) {
        if ((!has_video || video_queue_.empty()) && (!has_audio || audio_queue_.empty())) {
            weblog_write("tiny_stream_reader::av_read_frame chn:%d vod drain finished replay", wnd_);
            return -1;
        }
        sleep_us(1000);
        return 1;
    }

    int64_t limit = read_ahead_limit();
    int64_t vspan = video_queue_.span(), aspan = audio_queue_.span();
    bool vfull = has_video && vspan >= limit;
    bool afull = has_audio && aspan >= limit;
    bool wait = false;
    if (vod_) {
        // A file keeps its streams up to a second or more apart (MP4 chunks, fragments, sound that
        // ends early): a full queue holds the reading back only while the other one has something
        // queued, else the feed and the reader could wait for each other.
        bool vnone = has_video && video_queue_.empty();
        bool anone = has_audio && audio_queue_.empty();
        // With 800 ms of video queued and no sound, reading goes on, since the missing sound may
        // lie further along in the file; once both queues hold something, the full one stops it.
        wait = (vfull && !anone) || (afull && !vnone);
        // the hard bounds hold a file back always (timestamps that never advance give no span)
        wait = wait || video_queue_.size() >= max_queue_units || video_queue_.bytes() >= max_queue_bytes ||
               audio_queue_.size() >= max_queue_units || audio_queue_.bytes() >= max_queue_bytes;
    } else if (cache_us_ != 0) {
        // A live input pauses only when each stream it has is at the limit, as data left in the
        // socket too long would be lost.
        wait = (!has_video || vfull) && (!has_audio || afull);
    }
    if (wait) {
        backpressure_log_.weblog("tiny_stream_reader::av_read_frame chn:%d %s backpressure(video:%lldms/%d "
                                 "audio:%lldms/%d limit:%lldms)",
                                 wnd_, vod_ ? "vod" : "realtime", (long long)(vspan / 1000),
                                 (int)video_queue_.size(), (long long)(aspan / 1000), (int)audio_queue_.size(),
                                 (long long)(limit / 1000));
        // waiting on our own queues is not silence of the source
        activity_.store(monotonic_s(), std::memory_order_release);
        sleep_us(vod_ ? 1000 : 10);
        return 1;
    }

    if (read_failed_) {
        // the input is gone; what is queued still plays, then the entry ends
        if (video_queue_.empty() || audio_queue_.empty()) {
            weblog_write("tiny_stream_reader::av_read_frame chn %d av_read_frame failed replay", wnd_);
            video_queue_.clear();
            audio_queue_.clear();
            return -1;
        }
        sleep_us(1000);
        return 1;
    }

    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return -1;
    // The leading colons select FFmpeg's function; without them the method would call itself. It
    // can block until interrupt_cb ends it.
    int ret = ::av_read_frame(fmt_, pkt);
    if (ret < 0) {
        av_packet_free(&pkt);
        // Any read error on a file, not just its regular end, is treated as the end, and what is
        // queued still plays.
        if (vod_) {
            eof_ = true;
            weblog_write("tiny_stream_reader::av_read_frame chn:%d vod eof drain(video:%d audio:%d)", wnd_,
                         (int)video_queue_.size(), (int)audio_queue_.size());
            return 1;
        }
        if (video_queue_.empty() || audio_queue_.empty()) {
            weblog_write("tiny_stream_reader::av_read_frame chn %d av_read_frame failed replay", wnd_);
            video_queue_.clear();
            audio_queue_.clear();
            return -1;
        }
        weblog_write("tiny_stream_reader::av_read_frame chn %d av_read_frame failed video size:%d audio size:%d", wnd_,
                     (int)video_queue_.size(), (int)audio_queue_.size());
        // a failed input keeps failing at once: asking it again would only spin and log
        read_failed_ = true;
        return 1;
    }
    int result = 0;
    if (pkt->stream_index == video_index_)
        result = deal_video_packet(pkt);
    else if (pkt->stream_index == audio_index_ && dec_audio_)
        result = deal_audio_packet(pkt);
    // The handlers copy what they keep, so the packet can go at once. If the bitstream filter took
    // over its contents, an empty shell is freed here.
    av_packet_free(&pkt);
    return result < 0 ? -1 : 0;
}

// Copies the bytes because the packet's buffer is released right after. The block is shared, so
// moving a unit between queue and feed does not copy it again. A failed allocation drops the unit
// and leaves the entry running.
void tiny_stream_reader::queue_video(const uint8_t *data, int size, int64_t pts, int64_t key)
{
    if (size <= 0)
        return;
    video_packet vp;
    vp.pts = pts;
    vp.key = key;
    vp.data = std::make_shared<tiny_mb>();
    if (vp.data->alloc((uint32_t)size) != 0)
        return;
    memcpy(vp.data->data(), data, (size_t)size);
    push_bounded(video_queue_, vp, "deal_video_packet");
}

int tiny_stream_reader::deal_video_packet(AVPacket *pkt)
{
    activity_.store(monotonic_s(), std::memory_order_release);
    // The decoding time stands in for a missing presentation time; without either the picture
    // cannot be placed and is dropped.
    int64_t ts = video_pts(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts);
    if (ts == AV_NOPTS_VALUE) {
        weblog_write("tiny_stream_reader::deal_video_packet chn:%d missing pts/dts drop", wnd_);
        return 0;
    }

    // a frozen encoder resends the very same unit; equal sizes alone also match still pictures
    uint64_t hash = fnv1a(pkt->data, pkt->size);
    // The first unit sets the count to 0 and each identical one adds 1, so the 62nd equal unit in
    // a row reaches 61 and ends the entry. Any different unit starts over.
    if (pkt->size == last_size_ && hash == last_hash_) {
        repeat_count_ = (repeat_count_ + 1) % 10000;
    } else {
        last_size_ = pkt->size;
        last_hash_ = hash;
        repeat_count_ = 0;
    }
    if (repeat_count_ > 60) {
        weblog_write("tiny_stream_reader::deal_video_packet chn:%d frozen input size:%d", wnd_, pkt->size);
        return -1;
    }

    trim_to_cache(video_queue_, "deal_video_packet", "video cache:");

    int64_t key = (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
    if (key)
        ++key_frames_;
    // Comes after the repeat check and the key count, so units dropped here still take part in
    // both.
    if (!video_started())
        return 0;

    // Compared before the unit is queued, otherwise it would be measured against itself. The unit
    // is queued even after a jump, and the result then ends the entry.
    int result = pts_jumped(video_queue_, ts, "deal_video_packet") ? -1 : 0;

    int codec = img_codeid_;
    if (img_codec_is_avc_family(codec) && bsf_) {
        // The filter takes over the packet's contents, which is why the time and the key flag were
        // read beforehand. It has to be emptied before the next send; all the units it returns
        // share one time and one key flag.
        if (av_bsf_send_packet(bsf_, pkt) == 0) {
            while (av_bsf_receive_packet(bsf_, bsf_out_) == 0) {
                queue_video(bsf_out_->data, bsf_out_->size, ts, key);
                av_packet_unref(bsf_out_);
            }
        }
    } else if (img_codec_is_avc_family(codec)) {
        queue_video(pkt->data, pkt->size, ts, key);
    } else {
        // Codecs outside this family go to the sink with the key mark set on each packet, whatever
        // the container says.
        queue_video(pkt->data, pkt->size, ts, 1);
    }
    return result;
}

// Decodes one packet and queues the resampled frames. Sound that arrives before the video has
// started is discarded undecoded, so it does not run ahead of the first picture.
int tiny_stream_reader::deal_audio_packet(AVPacket *pkt)
{
    activity_.store(monotonic_s(), std::memory_order_release);
    trim_to_cache(audio_queue_, "deal_audio_packet", "audio cache ");
    if (video_index_ >= 0 && !video_started())
        return 0;
    if (!adec_)
        return 0;

    int ret = avcodec_send_packet(adec_, pkt);
    if (ret < 0)
        return bad_audio_packet("avcodec_send_packet", ret);
    AVFrame *frame = av_frame_alloc();
    if (!frame) {
        weblog_write("tiny_stream_reader::deal_audio_packet chn:%d av_frame_alloc failed", wnd_);
        return -1;
    }
    // every frame the packet gave: one left inside would make the next send fail
    int result = 0;
    for (;;) {
        ret = avcodec_receive_frame(adec_, frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            result = bad_audio_packet("avcodec_receive_frame", ret);
            break;
        }
        // One good frame ends a run of bad packets; the total goes on counting.
        bad_audio_run_ = 0;
        int r = deal_audio_frame(frame, pkt);
        av_frame_unref(frame);
        if (r < 0) {
            result = -1;
            break;
        }
    }
    av_frame_free(&frame);
    return result;
}

// A packet the decoder refuses (a bit error on the way) is dropped and counted; only a long run
// of them, a source that no longer gives sound, ends the entry.
int tiny_stream_reader::bad_audio_packet(const char *step, int err)
{
    ++bad_audio_packets_;
    if (++bad_audio_run_ >= max_bad_audio_run) {
        weblog_write("tiny_stream_reader::deal_audio_packet chn:%d %d bad packets in a row, last %s:%d(%s), replay",
                     wnd_, bad_audio_run_, step, err, av_err(err).c_str());
        bad_audio_run_ = 0;
        return -1;
    }
    bad_audio_log_.weblog("tiny_stream_reader::deal_audio_packet chn:%d bad packet dropped (%lld so far) %s:%d(%s)",
                          wnd_, (long long)bad_audio_packets_, step, err, av_err(err).c_str());
    return 0;
}

// Called for each decoded frame, and does real work when the input format differs from the current
// one. A stream may change its rate or layout midway, so the probed values alone would not do.
int tiny_stream_reader::open_resampler(AVFrame *frame)
{
    // The frame's own value is preferred, then the decoder's, then the last known one. Format and
    // layout below follow the same order as far as they can.
    int rate = frame->sample_rate > 0 ? frame->sample_rate : adec_->sample_rate > 0 ? adec_->sample_rate : in_rate_;
    int fmt = frame->format >= 0 ? frame->format : adec_->sample_fmt;
    AVChannelLayout layout{};
    if (av_channel_layout_check(&frame->ch_layout))
        av_channel_layout_copy(&layout, &frame->ch_layout);
    else if (av_channel_layout_check(&adec_->ch_layout))
        av_channel_layout_copy(&layout, &adec_->ch_layout);
    else {
        // Some decoders give a channel count without an order; the default layout for that count
        // is then assumed, for example stereo for 2.
        int n = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels
                : adec_->ch_layout.nb_channels > 0 ? adec_->ch_layout.nb_channels
                                                    : in_channels_;
        if (n > 0)
            av_channel_layout_default(&layout, n);
    }
    if (rate <= 0 || fmt < 0 || !av_channel_layout_check(&layout)) {
        weblog_write("tiny_stream_reader audio wnd:%d invalid decoded format rate:%d fmt:%d channels:%d", wnd_, rate, fmt,
                     layout.nb_channels);
        av_channel_layout_uninit(&layout);
        return -1;
    }
    // swr_ is null for the first frame, so a resampler is built then even if the probed format was
    // right.
    if (swr_ && in_layout_ && rate == in_rate_ && fmt == in_format_ &&
        av_channel_layout_compare(&layout, layout_of(in_layout_)) == 0) {
        av_channel_layout_uninit(&layout);
        return 0;
    }
    // Built in a local variable, so that a failure leaves the working resampler untouched. The
    // output is stereo, 16-bit and interleaved; deal_audio_frame depends on that.
    SwrContext *swr = nullptr;
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    int ret = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, out_rate_, &layout, (AVSampleFormat)fmt, rate, 0,
                                  nullptr);
    if (ret < 0 || !swr) {
        weblog_write("tiny_stream_reader audio wnd:%d swr_alloc_set_opts2 failed:%d", wnd_, ret);
        av_channel_layout_uninit(&layout);
        return -1;
    }
    ret = swr_init(swr);
    if (ret < 0) {
        weblog_write("tiny_stream_reader audio wnd:%d swr_init failed:%d", wnd_, ret);
        swr_free(&swr);
        av_channel_layout_uninit(&layout);
        return -1;
    }
    swr_free(&swr_);
    swr_ = swr;
    if (!in_layout_)
        in_layout_ = new AVChannelLayout{};
    // Frees what the old layout owned before it is overwritten. From the assignment on, the member
    // owns the contents of the local copy, which therefore must not be released on this path.
    av_channel_layout_uninit(layout_of(in_layout_));
    *layout_of(in_layout_) = layout; // takes over the copy
    in_rate_ = rate;
    in_format_ = fmt;
    in_channels_ = layout.nb_channels;
    char desc[128] = "";
    av_channel_layout_describe(&layout, desc, sizeof desc);
    const char *fname = av_get_sample_fmt_name((AVSampleFormat)fmt);
    weblog_write("tiny_stream_reader audio wnd:%d resampler input rate:%d fmt:%s channels:%d layout:%s output rate:%d "
                 "fmt:s16 channels:%d",
                 wnd_, rate, fname ? fname : "?", in_channels_, desc, out_rate_, out_channels_);
    return 0;
}

int tiny_stream_reader::deal_audio_frame(AVFrame *frame, AVPacket *pkt)
{
    if (open_resampler(frame) < 0)
        return -1;
    // The delay is counted in input samples still held by the resampler; adding them before
    // scaling makes room for all that can come out. For 1024 samples at 44100 Hz and no delay,
    // 1114.6 is rounded up to 1115.
    int64_t delay = swr_get_delay(swr_, in_rate_);
    int n = (int)av_rescale_rnd(delay + frame->nb_samples, out_rate_, in_rate_, AV_ROUND_UP);
    if (n <= 0)
        return 0;
    uint8_t **out = nullptr;
    int linesize = 0;
    if (av_samples_alloc_array_and_samples(&out, &linesize, out_channels_, n, AV_SAMPLE_FMT_S16, 0) < 0) {
        weblog_write("tiny_stream_reader::deal_audio_packet chn %d av_samples_alloc_array_and_samples error", wnd_);
        return 0;
    }
    int got = swr_convert(swr_, out, n, (const uint8_t **)frame->extended_data, frame->nb_samples);
    // No output is normal while the resampler fills. Two frees are needed: one for the sample
    // block, one for the pointer array.
    if (got <= 0) {
        av_freep(&out[0]);
        av_freep(&out);
        return 0;
    }

    int64_t src = frame->pts != AV_NOPTS_VALUE ? frame->pts : pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    int64_t ts = audio_pts(src);
    // A frame without a time continues where the previous one ended. That value already contains
    // the offset and the delay, so it is not converted again.
    if (ts == AV_NOPTS_VALUE)
        ts = next_audio_pts_ != INT64_MIN ? next_audio_pts_ : AV_NOPTS_VALUE;
    if (ts == AV_NOPTS_VALUE) {
        weblog_write("tiny_stream_reader::deal_audio_packet chn:%d missing initial pts/dts drop", wnd_);
        av_freep(&out[0]);
        av_freep(&out);
        return 0;
    }
    int rate = frame->sample_rate > 0 ? frame->sample_rate : adec_->sample_rate;
    // Uses the input count and rate, since resampling does not change the duration: 1024 samples
    // at 44100 Hz add 23219 us.
    if (rate > 0)
        next_audio_pts_ = ts + (int64_t)frame->nb_samples * 1000000 / rate;

    int result = pts_jumped(audio_queue_, ts, "deal_audio_packet") ? -1 : 0;
    last_audio_time_ = monotonic_s();

    audio_frame af;
    af.pts = ts;
    af.data = std::make_shared<tiny_mb>();
    // Two channels of two bytes per sample. With 1115 samples the block has 4460 bytes: the left
    // channel fills the first 2230, the right one the rest.
    if (af.data->alloc((uint32_t)got * 4) == 0) {
        const int16_t *in = (const int16_t *)out[0];
        int16_t *left = (int16_t *)af.data->data();
        int16_t *right = left + got;
        for (int i = 0; i < got; ++i) {
            left[i] = in[2 * i];
            right[i] = in[2 * i + 1];
        }
        push_bounded(audio_queue_, af, "deal_audio_packet");
    }
    av_freep(&out[0]);
    av_freep(&out);
    return result;
}

// An exception that left the thread function would end the process. Here it ends just the feeding,
// and close can still join the thread.
void tiny_stream_reader::feed_thread()
{
    try {
        feed_loop();
    } catch (const std::exception &ex) {
        weblog_write("tiny_stream_reader chn:%02d feed thread ended: %s", wnd_, ex.what());
    }
}

// Hands at most four frames to the sink per round and sets pushed when one was accepted; it does
// not clear it. The return value is 0 on all paths.
int tiny_stream_reader::push_audio(uint32_t budget, bool budget_valid, bool *pushed)
{
    // An input with pictures starts with its first picture: sound handed on before it would set
    // the timeline's base, and a picture a little earlier than that sound would then start late.
    bool pictures = video_index_ >= 0;
    if (pictures && first_picture_pts_ == INT64_MIN)
        return 0;
    for (int i = 0; i < 4; ++i) {
        audio_frame f;
        if (audio_queue_.pop_front(&f) != 0)
            return 0;
        if (pictures && !sound_started_ && f.pts < first_picture_pts_)
            continue; // sound from before the first picture
        uint32_t len = f.data->size();
        // The frame goes back to the front, which keeps the order, and is tried again in a later
        // round.
        if (budget_valid && len > budget) {
            audio_queue_.push_front(f);
            return 0;
        }
        int r = sink_->on_audio(0, (const int16_t *)f.data->data(), len, f.pts, wnd_);
        if (r != 0) {
            audio_queue_.push_front(f);
            return 0;
        }
        last_audio_pushed_ = f.pts;
        sound_started_ = true;
        *pushed = true;
        // The budget is unsigned, and without a valid status it may be smaller than the frame; the
        // test keeps it from wrapping.
        if (budget >= len)
            budget -= len;
    }
    return 0;
}

// The counterpart of push_audio, with two units per round so that large pictures do not keep the
// sound waiting.
int tiny_stream_reader::push_video(uint32_t budget, bool budget_valid, uint32_t buffer_size, bool *pushed)
{
    for (int i = 0; i < 2; ++i) {
        video_packet p;
        if (video_queue_.pop_front(&p) != 0)
            return 0;
        uint32_t len = p.data->size();
        if (budget_valid && len > buffer_size) {
            // it can never fit: waiting for room would hold the input forever
            weblog_write("tiny_stream_reader chn:%02d drop video unit of %u bytes, larger than the buffer %u", wnd_,
                         len, buffer_size);
            continue;
        }
        if (budget_valid && len > budget) {
            video_queue_.push_front(p);
            return 0;
        }
        int codec = img_codeid_;
        // Some inputs open without a picture size. It is then read from the stream itself, and
        // tried again with each unit as long as both values are 0.
        if (width_ == 0 && height_ == 0 && img_codec_is_avc_family(codec)) {
            nal_info_.scan(p.data->data(), (int)len);
            int w, h, c;
            nal_info_.get(&w, &h, &c);
            width_ = w;
            height_ = h;
        }
        int r = sink_->on_video(codec, p.data->data(), (int)len, p.pts, wnd_, width_, height_, (int)p.key);
        if (r != 0) {
            video_queue_.push_front(p);
            return 0;
        }
        last_video_pushed_ = p.pts;
        // Opens the way for push_audio, which runs before push_video in a round, so the first
        // sound follows one round later at the earliest.
        if (first_picture_pts_ == INT64_MIN)
            first_picture_pts_ = p.pts;
        *pushed = true;
        if (budget >= len)
            budget -= len;
    }
    return 0;
}

// Each round works out the marks, waits while prefilling, reads the SoC buffer status, sets the
// gates and pushes what fits. It is the consumer of both queues, while av_read_frame fills them on
// the player's thread.
void tiny_stream_reader::feed_loop()
{
    bool prefill = cache_us_ > 0;
    int underflow = 0;
    bool audio_gate = true, video_gate = true;
    log_limiter status_log;

    while (feed_.running()) {
        int64_t cache_us = cache_us_;
        int c = cache_us > 0 ? (int)(cache_us / 1000) : 0;
        // A cache of 200 ms gives marks of 150 to 200 ms for sound and 200 to 250 for video; 1000
        // ms gives 200 to 250 and 250 to 300. Without a cache they are 40 to 60 and 80 to 120.
        int audio_high = c == 0 ? 60 : std::min(std::max(c, 150), 250);
        int video_high = std::min(std::max(audio_high + 50, 120), 300);
        int audio_low = c == 0 ? 40 : audio_high - 50;
        int video_low = c == 0 ? 80 : video_high - 50;

        bool has_audio = audio_index_ >= 0 && dec_audio_;
        int64_t last_audio = last_audio_time_;
        // After 2 s without a decoded frame, a live input's sound is no longer waited for and
        // video alone decides when to start. Frames still queued are pushed all the same.
        bool stalled = !vod_ && has_audio && last_audio != 0 && monotonic_s() - last_audio >= 2;
        bool audio_active = has_audio && !stalled;
        bool audio_may_push = has_audio && (audio_active || !audio_queue_.empty());
        bool has_video = video_index_ >= 0;
        bool draining = vod_ && eof_;

        // the other stream of a file as far ahead as the reader goes: start (or go on) without
        // the missing one rather than wait for it
        bool video_held = has_video && held_back(video_queue_);
        bool audio_held = has_audio && held_back(audio_queue_);
        if (prefill && c > 0) {
            // Sound sets the pace when it is active, so the depth of the video queue does not
            // count then.
            bool ready = audio_active ? audio_queue_.span() >= cache_us || video_held
                         : has_video  ? video_queue_.span() >= cache_us || audio_held
                                      : true;
            // A file that ended with less than the target queued would never become ready; it
            // plays what it has.
            if (!ready && !(draining && (!audio_queue_.empty() || !video_queue_.empty()))) {
                feed_.wait_for(1);
                continue;
            }
            prefill = false;
            weblog_write("tiny_stream_reader chn:%02d prefill ready video:%lldms audio:%lldms target:%dms", wnd_,
                         (long long)(video_queue_.span() / 1000), (long long)(audio_queue_.span() / 1000), c);
        }

        decoder_status st;
        // If the status cannot be read, the sizes and budgets below stay 0 and the pushes run
        // without a budget.
        memset(&st, 0, sizeof st);
        bool read = sink_->get_status(wnd_, &st) == 0;

        if (!read) {
            underflow = 0;
        } else if (!prefill && !draining && c > 0) {
            // Underflow means that our queue is empty and the SoC reports neither time nor bytes.
            // Sound is judged while it is active, video otherwise.
            bool au = audio_active && audio_queue_.empty() && word(st, 1) == 0 && word(st, 5) == 0 && !video_held;
            bool vu = !audio_active && has_video && video_queue_.empty() && word(st, 0) == 0 && word(st, 4) == 0 &&
                      !audio_held;
            if (!au && !vu) {
                // Three such rounds in a row are needed, so a single late packet does not
                // interrupt playback with a new prefill.
                underflow = 0;
            } else if (++underflow >= 3) {
                prefill = true;
                underflow = 0;
                weblog_write("tiny_stream_reader chn:%02d hardware underflow enter prefill video:%ums audio:%ums", wnd_,
                             word(st, 0), word(st, 1));
                feed_.wait_for(1);
                continue;
            }
        }

        if (!read) {
            // Without a status there is no level to judge, so both gates open and the sink's
            // refusal is what holds the feed back.
            audio_gate = video_gate = true;
        } else {
            update_gate(audio_gate, word(st, 1), word(st, 5), word(st, 3), audio_low, audio_high);
            update_gate(video_gate, word(st, 0), word(st, 4), word(st, 2), video_low, video_high);
        }

        bool pushed = false;
        if (audio_may_push && audio_gate)
            push_audio(word(st, 7), read && word(st, 3) != 0, &pushed);
        if (has_video && video_gate)
            push_video(word(st, 6), read && word(st, 2) != 0, word(st, 2), &pushed);

        if (status_log.allow()) {
            long long v = last_video_pushed_ / 1000, a = last_audio_pushed_ / 1000;
            weblog_write("tiny_stream_reader chn:%02d pushed(v:%010lld a:%010lld diff:%06lld) local_cache(v:%lldms/%d "
                         "a:%lldms/%d) hisi_cache(v:%ums/%u a:%ums/%u diff:%d) hisi_threshold(v:%d-%dms a:%d-%dms)",
                         wnd_, v, a, v - a, (long long)(video_queue_.span() / 1000), (int)video_queue_.size(),
                         (long long)(audio_queue_.span() / 1000), (int)audio_queue_.size(), word(st, 0), word(st, 4),
                         word(st, 1), word(st, 5), (int)word(st, 10), video_low, video_high, audio_low, audio_high);
        }
        // Comes back sooner after a push, as there may be room for more. The wait belongs to the
        // worker, so a stop can end it.
        feed_.wait_for(pushed ? 2 : 5);
    }
}
