// ffmpeg_muxer.cpp - libavformat muxing for every output type of the hub, with interruptible push
// connections so that stopping the hub never waits on a remote server.
#include "ffmpeg_muxer.h"

#include "config.h"
#include "flv_splitter.h"
#include "hls_segment_sink.h"
#include "media_route.h"
#include "timeutil.h"
#include "weblog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#if LIBAVFORMAT_VERSION_MAJOR >= 61
// Packs encoded pictures, sound or ready TS packets into the output formats of a type table, using
// libavformat. Opening picks the row for the type, builds the context, streams and header from it,
// and from then on the row decides how bytes leave and how they are closed. Video and audio writes
// pass through a holding stage that fixes one common start time, then go to libavformat; ready TS
// packets skip that stage. Write callbacks hand finished bytes to the program's routes and sinks,
// while push types write to a connection. Blocking calls poll an abort flag and a deadline that is
// set around them.
typedef const uint8_t *avio_bytes;
#else
// Before major version 61 the AVIO write callback took a non-const buffer; the alias lets the same
// callbacks match either signature.
typedef uint8_t *avio_bytes;
#endif

// The channel number is stored in the pointer value itself, as open casts param.id, so there is no
// object behind it to keep alive or free.
static int opaque_channel(void *opaque)
{
    return (int)(intptr_t)opaque;
}

// The buffer belongs to the AVIO context and is refilled after the return, so a consumer that
// keeps the bytes needs its own copy. Returning size reports them all as taken.
static int ffmpeg_write_ts(void *opaque, avio_bytes buf, int size)
{
    route_ts_chunk(opaque_channel(opaque), buf, size);
    return size;
}

static int ffmpeg_write_hls(void *opaque, avio_bytes buf, int size)
{
    int channel = opaque_channel(opaque);
    // Only channel 0 has an HLS output; for another channel the -1 becomes a write error of the
    // AVIO context.
    if (channel != 0)
        return -1;
    hls_segment_sink_push(channel, buf, size);
    return size;
}

static int ffmpeg_write_flv(void *opaque, avio_bytes buf, int size)
{
    int channel = opaque_channel(opaque);
    if (channel != 0)
        return -1;
    flv_splitter_push(channel, buf, size);
    return size;
}

// The rtp muxer flushes after each packet it builds, so one call carries one packet and the
// boundaries survive. The second argument of the route is 1 for video and 0 for sound.
static int ffmpeg_write_rtp_video(void *opaque, avio_bytes buf, int size)
{
    route_rtsp_rtp(opaque_channel(opaque), 1, buf, size);
    return size;
}

static int ffmpeg_write_rtp_audio(void *opaque, avio_bytes buf, int size)
{
    route_rtsp_rtp(opaque_channel(opaque), 0, buf, size);
    return size;
}

static int ffmpeg_write_rtp_ts(void *opaque, avio_bytes buf, int size)
{
    route_rtp_packet(opaque_channel(opaque), buf, size);
    return size;
}

typedef int (*avio_write_fn)(void *opaque, avio_bytes buf, int size);

static void ts_options(const muxer_param &param, bool with_audio, AVFormatContext *ctx, AVDictionary **options)
{
    // Each channel moves its ids by 10, so channel 2 gets the configured start values plus 20 and
    // channels do not share PIDs that lie close together.
    int id = param.id;
    av_dict_set_int(options, "mpegts_transport_stream_id", adv_cfg.ts_transport_stream_id + 10 * id, 0);
    av_dict_set_int(options, "mpegts_pmt_start_pid", adv_cfg.ts_pmt_start_pid + 10 * id, 0);
    av_dict_set_int(options, "mpegts_start_pid", adv_cfg.ts_start_pid + 10 * id, 0);
    av_dict_set_int(options, "tables_version", adv_cfg.ts_tables_version, 0);
    av_dict_set(options, "time_zone", "0", 0);
    const int pcr_ms = 4;
    av_dict_set_int(options, "pcr_period", pcr_ms, 0);
    // A fixed mux rate makes the muxer fill gaps with null packets. It must be computed from the
    // same pcr_ms as pcr_period above, because the clock packets are part of the sum.
    av_dict_set_int(options, "muxrate",
                    ts_mux_rate(param.bitrate, param.frame_rate, with_audio ? param.audio_bitrate : 0, pcr_ms), 0);
    std::string service = adv_cfg.ts_service_name;
    // Channel 0 keeps the bare service name; channel 2 gets the name with "2" appended.
    if (id != 0)
        service += std::to_string(id);
    // The mpegts muxer reads these names while writing the header, so they have to be in the
    // metadata before that call.
    av_dict_set(&ctx->metadata, "service_name", service.c_str(), 0);
    av_dict_set(&ctx->metadata, "service_provider", adv_cfg.ts_service_provider.c_str(), 0);
    ctx->max_delay = 300000;
}

static void rtsp_push_options(const muxer_param &, bool, AVFormatContext *, AVDictionary **options)
{
    // Carries the media inside the RTSP connection instead of over separate UDP ports.
    av_dict_set(options, "rtsp_transport", "tcp", 0);
}

// How the bytes of a type leave: through a write callback into the program's own consumer, into a
// connection opened here on the URL, or through the format itself (RTSP opens its own).
enum class ffmpeg_io { callback, avio_url, format_url };

// Everything that differs between the muxer types; one row per type.
struct ffmpeg_type_row {
    int type;
    const char *format;
    ffmpeg_io io;
    avio_write_fn write;        // callback: who takes the bytes
    int buffer_bytes;           // callback: bytes per write; 0 is ts_once packets
    bool ts_clock;              // 90 kHz time bases, bytes leave in whole buffers only
    bool video, audio;          // the elementary streams it may carry
    bool ts_data;               // one data stream of ready TS packets instead
    int rtp_packet_size;        // 0: FFmpeg's own
    int rtp_opus_packet_size;   // the same for Opus sound
    bool raw_aac;               // AAC without ADTS headers
    bool sdp;                   // hands its session description to the RTSP server
    void (*options)(const muxer_param &param, bool with_audio, AVFormatContext *ctx, AVDictionary **options);
};

// The HLS buffer of 8084 bytes is 43 TS packets of 188. No buffer_bytes may exceed the 8192 bytes
// that open allocates. RTSP video and audio are separate types because the rtp format takes a
// single stream.
static const ffmpeg_type_row ffmpeg_types[] = {
    // type                 format    io                    write                   buffer ts_clock video audio ts_data rtp  opus raw_aac sdp  options
    {muxer_type_ts,         "mpegts", ffmpeg_io::callback,   ffmpeg_write_ts,        0,    true,  true,  true,  false, 0,    0,    false, false, ts_options},
    {muxer_type_hls,        "mpegts", ffmpeg_io::callback,   ffmpeg_write_hls,       8084, true,  true,  true,  false, 0,    0,    false, false, nullptr},
    {muxer_type_flv,        "flv",    ffmpeg_io::callback,   ffmpeg_write_flv,       8192, false, true,  true,  false, 0,    0,    true,  false, nullptr},
    {muxer_type_rtmp_push,  "flv",    ffmpeg_io::avio_url,   nullptr,                0,    false, true,  true,  false, 0,    0,    true,  false, nullptr},
    {muxer_type_rtsp_video, "rtp",    ffmpeg_io::callback,   ffmpeg_write_rtp_video, 8192, false, true,  false, false, 1200, 1350, false, true,  nullptr},
    {muxer_type_rtsp_audio, "rtp",    ffmpeg_io::callback,   ffmpeg_write_rtp_audio, 8192, false, false, true,  false, 1200, 1350, false, true,  nullptr},
    {muxer_type_rtp_ts,     "rtp",    ffmpeg_io::callback,   ffmpeg_write_rtp_ts,    8192, false, false, false, true,  1500, 1500, false, true,  nullptr},
    {muxer_type_rtsp_push,  "rtsp",   ffmpeg_io::format_url, nullptr,                0,    false, true,  true,  false, 0,    0,    true,  false, rtsp_push_options},
};

static const ffmpeg_type_row *ffmpeg_type_of(int type)
{
    for (const ffmpeg_type_row &row : ffmpeg_types)
        if (row.type == type)
            return &row;
    return nullptr;
}

// A new type that is not AAC needs a row here; otherwise it is declared as AAC and write_audio may
// cut 7 bytes off each packet.
static const struct {
    int audio_type;
    AVCodecID codec;
} ffmpeg_audio_codecs[] = {
    {audio_type_mp3, AV_CODEC_ID_MP3}, {audio_type_g711a, AV_CODEC_ID_PCM_ALAW}, {audio_type_mp2, AV_CODEC_ID_MP2},
    {audio_type_ac3, AV_CODEC_ID_AC3}, {audio_type_opus, AV_CODEC_ID_OPUS},
};

// Every other audio type is one of the AAC ones.
static AVCodecID ffmpeg_audio_codec_of(int audio_type)
{
    for (const auto &a : ffmpeg_audio_codecs)
        if (a.audio_type == audio_type)
            return a.codec;
    return AV_CODEC_ID_AAC;
}

// libavformat polls this during blocking network work, and a non-zero result makes that work fail
// early. The opaque pointer is the muxer itself, so the object must stay at its address while a
// context exists.
static int ffmpeg_interrupt(void *opaque)
{
    return static_cast<const ffmpeg_muxer *>(opaque)->interrupted() ? 1 : 0;
}

static std::string av_error_text(int err)
{
    char text[1024];
    // av_strerror fills in a generic text even for a code it does not know, so the buffer is never
    // read unset.
    av_strerror(err, text, sizeof text);
    return text;
}

// For 4000 kbps, 25 frames, 128000 bps sound and a 4 ms clock period: 4915200 for video, 216000
// for sound, 37600 for frames and 406080 for clock and fixed packets, 5574880 bits per second in
// all.
int64_t ts_mux_rate(int video_kbps, int frame_rate, int audio_bps, int pcr_ms)
{
    const int64_t packet_bits = 188 * 8;
    const int64_t sound_frames = 50;   // per second, the most of the sound encoders
    // Video gets 20 percent on top. The 1024LL moves the product to 64 bits before it can overflow
    // an int.
    int64_t rate = video_kbps * 1024LL * 12 / 10;
    // Sound gets 10 percent plus one whole TS packet for each sound frame; without sound nothing
    // is added.
    if (audio_bps > 0)
        rate += audio_bps * 11LL / 10 + sound_frames * packet_bits;
    rate += (frame_rate > 0 ? frame_rate : 25) * packet_bits;
    rate += (1000 / (pcr_ms > 0 ? pcr_ms : 1)) * packet_bits + 20 * packet_bits;
    return rate;
}

// The caller owns the returned muxer. The abort flag is only borrowed and must outlive it.
i_muxer *ffmpeg_muxer_create(const std::atomic<bool> *abort)
{
    return new ffmpeg_muxer(abort);
}

ffmpeg_muxer::ffmpeg_muxer(const std::atomic<bool> *abort)
    : audio_codec_id(AV_CODEC_ID_AAC), abort_flag(abort)
{
    static std::once_flag network_once;
    std::call_once(network_once, [] { avformat_network_init(); });
}

// Can still write held packets and a trailer, so destruction may wait on the connection up to the
// deadline or the abort flag.
ffmpeg_muxer::~ffmpeg_muxer()
{
    release();
}

// The abort flag, if there is one, wins over the deadline. A deadline of 0 means no limit; with
// 5000 the call goes on at 5000 ms and is interrupted at 5001.
bool ffmpeg_muxer::interrupted() const
{
    if (abort_flag && abort_flag->load())
        return true;
    int64_t deadline = deadline_ms.load();
    return deadline != 0 && monotonic_ms() > deadline;
}

// Also the cleanup for an open that failed halfway, so each part is tested before it is freed. The
// pointers are reset at the end, which makes a second call harmless.
void ffmpeg_muxer::release()
{
    if (ctx) {
        // what waited for the other track still belongs to the output
        if (header_written)
            write_held();
        // A trailer is valid only after a successful header. The deadline is left set, so it also
        // covers closing the connection below.
        if (header_written && ctx->nb_streams > 0) {
            deadline_ms = monotonic_ms() + write_timeout_ms;
            av_write_trailer(ctx);
        }
        // the format closes what it opened itself; a callback context is ours
        if (row->io == ffmpeg_io::avio_url)
            avio_closep(&ctx->pb);
        else if (row->io == ffmpeg_io::callback)
            ctx->pb = nullptr;
        avformat_free_context(ctx);
        ctx = nullptr;
    } else if (row && row->io == ffmpeg_io::avio_url && custom_io) {
        // Reached when the connection opened but the format context could not be created;
        // otherwise the connection is closed through ctx->pb.
        avio_closep(&custom_io);
    }
    if (row && row->io == ffmpeg_io::callback && custom_io) {
        // The buffer is freed through the context because libavformat may have replaced the one
        // allocated in open.
        av_freep(&custom_io->buffer);
        avio_context_free(&custom_io);
    }
    custom_io = nullptr;
    // The streams were freed together with the context; these are only pointers into it.
    video_stream = audio_stream = data_stream = nullptr;
    header_written = false;
}

// Returns null on failure without undoing anything: a stream already created belongs to the
// context, and open calls release.
AVStream *ffmpeg_muxer::add_video_stream()
{
    AVStream *st = avformat_new_stream(ctx, nullptr);
    if (!st)
        return nullptr;
    AVCodecParameters *par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = param.video_codec == venc_codec_h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    par->bit_rate = param.bitrate;
    par->field_order = AV_FIELD_PROGRESSIVE;
    par->width = param.width;
    par->height = param.height;
    // This is only a request: avformat_write_header may replace the time base, so write_packet
    // reads it from the stream again.
    st->time_base = row->ts_clock ? AVRational{1, 90000} : AVRational{1, param.frame_rate};
    if (!param.video_extradata.empty()) {
        size_t n = param.video_extradata.size();
        // Has to come from the av_malloc family because the context frees it. The 64 zeroed bytes
        // after the data are padding and are not counted in extradata_size.
        par->extradata = (uint8_t *)av_mallocz(n + 64);
        if (!par->extradata)
            return nullptr;
        memcpy(par->extradata, param.video_extradata.data(), n);
        par->extradata_size = (int)n;
    }
    return st;
}

AVStream *ffmpeg_muxer::add_audio_stream()
{
    AVStream *st = avformat_new_stream(ctx, nullptr);
    if (!st)
        return nullptr;
    AVCodecParameters *par = st->codecpar;
    // Kept in the object because open later picks the Opus packet size by it and write_audio
    // decides by it whether to remove headers.
    audio_codec_id = ffmpeg_audio_codec_of(param.audio_type);
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = (AVCodecID)audio_codec_id;
    par->bit_rate = param.audio_bitrate;
    par->sample_rate = param.sample_rate;
    av_channel_layout_default(&par->ch_layout, param.channels);
    st->time_base = row->ts_clock ? AVRational{1, 90000} : AVRational{1, param.sample_rate};
    if (!param.audio_extradata.empty()) {
        size_t n = param.audio_extradata.size();
        par->extradata = (uint8_t *)av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!par->extradata)
            return nullptr;
        memcpy(par->extradata, param.audio_extradata.data(), n);
        par->extradata_size = (int)n;
    }
    return st;
}

int ffmpeg_muxer::open(muxer_param p)
{
    printf("ffmpeg open id:%d video type:%d audio type:%d muxer_type:%d\r\n", p.id, p.video_codec,
           p.audio_type, p.type);
    // Both groups of values must be non-zero for every type, even one that carries no sound or no
    // picture. A refusal here leaves a previously open output running.
    if (p.sample_rate == 0 || p.channels == 0 || p.audio_bitrate == 0) {
        puts("ffmpeg open failed(audio error)\r");
        return -1;
    }
    if (p.width == 0 || p.height == 0 || p.frame_rate == 0 || p.bitrate == 0) {
        puts("ffmpeg open failed(video error)\r");
        return -1;
    }
    // Must run before row and param are replaced, since the old context is finished and closed
    // according to the old row. An unknown type below therefore still ends the previous output.
    release();
    const ffmpeg_type_row *type = ffmpeg_type_of(p.type);
    if (!type) {
        printf("ffmpeg open failed muxer_type:%d\r\n", p.type);
        return -1;
    }
    param = p;
    row = type;
    started = false;
    early_logged = false;
    start_ms = 0;
    held.clear();
    std::string masked = mask_secrets(param.url);

    AVIOInterruptCB interrupt = {ffmpeg_interrupt, this};
    // One deadline covers the connection, the context and the header, and is cleared once the
    // header call returns.
    deadline_ms = monotonic_ms() + open_timeout_ms;
    if (row->io == ffmpeg_io::callback) {
        int declared = row->buffer_bytes;
        // 1316 bytes give 7 packets and a buffer of 1316; 1400 also gives 7. Below 188 one packet
        // is used, and above 43 the count is capped because 44 * 188 = 8272 would not fit the 8192
        // allocated.
        if (declared == 0) {
            int packets = param.ts_chunk_bytes / 188;
            packets = packets < 1 ? 1 : packets > 43 ? 43 : packets;
            declared = packets * 188;
        }
        uint8_t *buffer = (uint8_t *)av_malloc(8192);
        if (!buffer)
            return -1;
        // Null read and seek functions make this a write-only, unseekable output. On success the
        // context holds the buffer; on failure it is still ours to free.
        custom_io = avio_alloc_context(buffer, declared, 1, (void *)(intptr_t)param.id, nullptr,
                                       row->write, nullptr);
        if (!custom_io) {
            av_free(buffer);
            return -1;
        }
    } else if (row->io == ffmpeg_io::avio_url) {
        // The interrupt callback is passed here directly because the connection is made before a
        // format context exists.
        int r = avio_open2(&custom_io, param.url.c_str(), AVIO_FLAG_WRITE, &interrupt, nullptr);
        if (r < 0) {
            printf("avio_open failed %s (%s)\n", masked.c_str(), av_error_text(r).c_str());
            custom_io = nullptr;
            deadline_ms = 0;
            return -1;
        }
    }

    const char *file_name = row->io == ffmpeg_io::callback ? nullptr : param.url.c_str();
    if (avformat_alloc_output_context2(&ctx, nullptr, row->format, file_name) < 0 || !ctx) {
        puts("avformat_alloc_output_context2 failed.");
        ctx = nullptr;
        release();
        return -1;
    }
    // RTSP opens its own connection inside avformat_write_header, so the context needs the
    // callback before that call.
    ctx->interrupt_callback = interrupt;
    if (custom_io) {
        ctx->pb = custom_io;
        if (row->io == ffmpeg_io::callback) {
            // Tells libavformat that the AVIO context is the caller's, so it does not close it.
            ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
            // Chunks leave when the buffer is full, so each is a whole number of TS packets.
            if (row->ts_clock)
                ctx->flush_packets = 0;
        }
    }

    bool ok = true;
    if (row->ts_data) {
        data_stream = avformat_new_stream(ctx, nullptr);
        if (data_stream) {
            data_stream->codecpar->codec_type = AVMEDIA_TYPE_DATA;
            data_stream->codecpar->codec_id = AV_CODEC_ID_MPEG2TS;
        }
        ok = data_stream != nullptr;
    } else {
        if (row->video && !param.audio_only && venc_codec_is_video(param.video_codec)) {
            video_stream = add_video_stream();
            ok = ok && video_stream;
        }
        if (row->audio && param.audio_enable) {
            audio_stream = add_audio_stream();
            ok = ok && audio_stream;
        }
    }
    if (!ok) {
        release();
        return -1;
    }
    ctx->max_interleave_delta = 500000;
    if (row->rtp_packet_size)
        ctx->packet_size = audio_codec_id == AV_CODEC_ID_OPUS ? row->rtp_opus_packet_size : row->rtp_packet_size;

    AVDictionary *options = nullptr;
    if (row->options)
        row->options(param, audio_stream != nullptr, ctx, &options);
    int r = avformat_write_header(ctx, &options);
    // Options the muxer did not recognise are left in the dictionary, so it is freed whatever the
    // result.
    av_dict_free(&options);
    deadline_ms = 0;
    if (r < 0) {
        // The muxer cannot take packets after a refused header, so the output is not open.
        printf("avformat_write_header failed %s (%s)\n", masked.c_str(), av_error_text(r).c_str());
        release();
        return -1;
    }
    header_written = true;
    // The description is made after the header, when the stream parameters are settled. Its result
    // is ignored, so a failure here leaves the output open.
    if (row->sdp)
        make_sdp();
    return 0;
}

// Both tracks share one start: a start of its own for each would take away the distance between
// sound and picture, which reach the outputs after different delays (the picture comes through
// the player's buffer and the video encoder). The first packets wait until both tracks have one,
// so the start is the earlier of the two and the earlier track is written first.
int ffmpeg_muxer::submit(bool video, const uint8_t *data, int len, int kind, int64_t pts_ms)
{
    if (started) {
        // With a start of 960, a packet of 1000 ms is written at 40. An earlier one would get a
        // negative time, so it is dropped and reported as success, with one log line per open.
        if (pts_ms >= start_ms)
            return write_packet(video, data, len, kind, pts_ms - start_ms);
        if (!early_logged)
            printf("ffmpeg muxer id:%d drop packet of %lld ms, before the start %lld\r\n", param.id, (long long)pts_ms,
                   (long long)start_ms);
        early_logged = true;
        return 0;
    }
    // The bytes are copied because the caller's buffer need not outlive the call.
    held.push_back({std::vector<uint8_t>(data, data + len), video, kind, pts_ms});
    bool other = false;
    for (const held_packet &h : held)
        other = other || h.video != video;
    // the one track held so far: its first packet is its earliest
    // an output whose other track does not come (an input without sound) starts without it
    bool both = video_stream && audio_stream;
    // With both tracks open, a picture at 1000 waits; sound at 960 then releases both, sound at 0
    // and picture at 40. Waiting also ends at the packet limit or when the times span max_hold_ms.
    // An output with a single track never waits.
    if (both && !other && held.size() < max_held_packets && pts_ms - held.front().pts_ms < max_hold_ms)
        return 0;
    return write_held();
}

// Starts the output at the earliest packet held and writes them all in time order.
int ffmpeg_muxer::write_held()
{
    // With nothing held the start stays unset, so release can call this on an output that received
    // no packets.
    if (held.empty())
        return 0;
    started = true;
    start_ms = held.front().pts_ms;
    for (const held_packet &h : held)
        start_ms = std::min(start_ms, h.pts_ms);
    // The stable sort keeps packets with equal times in order of arrival.
    std::stable_sort(held.begin(), held.end(),
                     [](const held_packet &x, const held_packet &y) { return x.pts_ms < y.pts_ms; });
    std::vector<held_packet> out;
    // Emptied before writing, so a failed write does not leave packets to be sent twice.
    out.swap(held);
    int result = 0;
    for (const held_packet &h : out) {
        int r = write_packet(h.video, h.bytes.data(), (int)h.bytes.size(), h.kind, h.pts_ms - start_ms);
        // Later packets are still tried after a failure, and the first error is the one returned.
        if (r < 0 && result == 0)
            result = r;
    }
    return result;
}

int ffmpeg_muxer::write_packet(bool video, const uint8_t *data, int len, int kind, int64_t ms)
{
    AVStream *st = video ? video_stream : audio_stream;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return -1;
    // The packet only borrows the bytes and holds no reference to them, so av_packet_free below
    // frees the packet and not the data.
    pkt->data = const_cast<uint8_t *>(data);
    pkt->size = len;
    pkt->stream_index = st->index;
    // 40 ms becomes 3600 in a 1/90000 time base. Equal pts and dts require frames in display
    // order, without reordered B-frames.
    pkt->pts = pkt->dts = av_rescale_q(ms, AVRational{1, 1000}, st->time_base);
    // Sound packets are always marked as key; pictures are unless they are delta frames.
    if (!video || kind != frame_kind_delta)
        pkt->flags |= AV_PKT_FLAG_KEY;
    deadline_ms = monotonic_ms() + write_timeout_ms;
    // Writes without the interleaving queue, so packets leave in the order of the calls, which is
    // why write_held sorts first.
    int r = av_write_frame(ctx, pkt);
    deadline_ms = 0;
    av_packet_free(&pkt);
    return r;
}

int ffmpeg_muxer::write_video(const uint8_t *data, int len, int kind, int64_t pts_ms)
{
    if (!ctx)
        return -1;
    // Pictures for an output without a video track are ignored as success, whereas write_audio
    // reports -1 in the matching case.
    if (param.audio_only || !video_stream)
        return 0;
    return submit(true, data, len, kind, pts_ms);
}

int ffmpeg_muxer::write_audio(const uint8_t *data, int len, int reserved, int64_t pts_ms)
{
    (void)reserved;
    if (!ctx) {
        printf("write_audio failed %d\r\n", 471);
        return -1;
    }
    if (!param.audio_enable || !audio_stream) {
        printf("write_audio failed %d\r\n", 476);
        return -1;
    }
    if (audio_codec_id == AV_CODEC_ID_AAC && (row->raw_aac || adv_cfg.vmix_compatible)) {
        // The 7 bytes are the ADTS header: a 207 byte packet goes on as 200 bytes. A packet of 7
        // bytes or less has no sound behind the header and is skipped.
        if (len <= 7)
            return 0;
        data += 7;
        len -= 7;
    }
    return submit(false, data, len, 1, pts_ms);
}

// For the ready-TS type only, and independent of submit: there is no common start, and the time is
// taken at the moment of the call.
int ffmpeg_muxer::write_ts(const uint8_t *data, int len)
{
    if (!ctx || !data_stream)
        return -1;
    AVPacket *pkt = av_packet_alloc();
    if (!pkt)
        return -1;
    pkt->data = const_cast<uint8_t *>(data);
    pkt->size = len;
    pkt->stream_index = data_stream->index;
    // A steady clock in the stream's own units: a wall-clock step back would make every later
    // packet a refused non-monotonic one.
    pkt->pts = pkt->dts = av_rescale_q(monotonic_ms(), AVRational{1, 1000}, data_stream->time_base);
    int r = av_write_frame(ctx, pkt);
    av_packet_free(&pkt);
    return r;
}

int ffmpeg_muxer::flush()
{
    if (!ctx)
        return -1;
    // The null packets drain the muxer and its interleaving queue, then avio_flush sends a partly
    // filled buffer, so a TS chunk can be shorter than usual here. Packets still held by submit
    // are not written.
    av_write_frame(ctx, nullptr);
    av_interleaved_write_frame(ctx, nullptr);
    if (ctx->pb)
        avio_flush(ctx->pb);
    return 0;
}

int ffmpeg_muxer::make_sdp()
{
    char text[16384];
    text[0] = 0;
    AVFormatContext *one[1] = {ctx};
    if (av_sdp_create(one, 1, text, sizeof text) < 0)
        return -1;
    // The text lives on this stack frame, so the receiver must copy what it keeps. The flags tell
    // video from other types and ready TS from elementary streams.
    route_sdp(param.id, param.type == muxer_type_rtsp_video ? 1 : 0, row->ts_data ? 1 : 0, text);
    return 0;
}
