// aenc_manage.cpp - the audio encoder engine: a PCM worker runs G.711, FFmpeg AAC and libopus on
// queued chunks; an AAC dispatch worker hands the AAC frames on, so a slow consumer never stalls
// the encoders.
#include "aenc_manage.h"
#include "config.h"
#include "g711.h"
#include "media_route.h"
#include "pcm_resampler.h"
#include "ring_buffer.h"
#include "log_limiter.h"
#include "timeutil.h"
#include "weblog.h"
#include "worker.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}
#include <opus.h>

namespace {

// The rate of the incoming sound, of both software encoders and of the time conversion; chunks are
// not resampled before AAC or Opus, so they must arrive at this rate.
const int pcm_rate = 48000;
// Counted in chunks. A full PCM queue is emptied as a whole, while a full AAC queue loses only its
// oldest frame.
const unsigned pcm_queue_max = 32;
// Counted in frames: with 1024 samples each, 128 frames hold about 2.7 seconds of sound.
const unsigned aac_queue_max = 128;
const int retry_seconds = 5;
// Sound whose time is further than this from where the encoded stream has got to is put back on
// the player's timeline: after a gap it restarts at the chunk's time, and sound running ahead of
// the timeline is skipped until the timeline catches up.
const int64_t resync_ms = 40;


// Samples at 48 kHz to milliseconds, to the nearest integer (halves away from zero).
int64_t samples_to_ms(int64_t samples)
{
    // 1024 samples give (1024000 + 24000) / 48000 = 21 and 2048 give 43. Callers convert a running
    // total and not single frames, so the rounding does not add up. The sign is split off because
    // integer division cuts towards zero.
    int64_t scaled = samples * 1000;
    return scaled >= 0 ? (scaled + pcm_rate / 2) / pcm_rate : -((-scaled + pcm_rate / 2) / pcm_rate);
}

const output_targets &stream0_targets()
{
    return input_cfg[0].outputs[0].targets;
}

// Read anew for each chunk and each idle pass, so a setting changed at run time opens or closes
// the encoder without a restart.
bool aac_wanted(int wnd)
{
    return wnd == 0 && config_number(adv_cfg.video_only) == 0 && config_number(window_cfg[0].audio_enable) &&
           config_number(input_cfg[0].aac_path) == 0;
}

// Opus is encoded only while at least one WebRTC output of the first stream is on.
bool opus_wanted(int wnd)
{
    const output_targets &t = stream0_targets();
    return wnd == 0 && config_number(adv_cfg.video_only) == 0 && config_number(window_cfg[0].audio_enable) &&
           (config_number(t.whip_publish_enable) || config_number(t.webrtc_p2p_http_enable) ||
            config_number(t.webrtc_p2p_ws_enable));
}

// Does not look at the window's audio_enable, so G.711 can run while AAC and Opus are off.
bool g711_wanted(int wnd)
{
    return wnd == 0 && config_number(adv_cfg.video_only) == 0 && config_number(adv_cfg.rtsp_g711_8k);
}

// Lets push_pcm turn sound away before it is copied when no encoder would use it.
bool any_wanted(int wnd)
{
    return wnd == 0 && config_number(adv_cfg.video_only) == 0 &&
           (g711_wanted(wnd) || aac_wanted(wnd) || opus_wanted(wnd));
}

void glue_aac(int wnd, const uint8_t *data, int length, int64_t pts)
{
    route_aac_frame(wnd, data, length, pts);
}

void glue_opus(int wnd, const uint8_t *data, int length, int64_t pts)
{
    route_opus_frame(wnd, data, length, pts);
}

int glue_g711(int wnd, const uint8_t *data, int length, int64_t pts, int rate)
{
    return route_g711_frame(wnd, data, length, pts, rate);
}

const aenc_sink glue_sink = {glue_aac, glue_opus, glue_g711};
// A table set here replaces the routes for both workers. It is held by pointer, so it must stay
// alive as long as a worker may still call through it.
std::atomic<const aenc_sink *> test_sink{nullptr};

const aenc_sink &sink()
{
    // Acquire pairs with the release in aenc_set_sink, so a worker that sees the new pointer also
    // sees the filled table.
    const aenc_sink *s = test_sink.load(std::memory_order_acquire);
    return s ? *s : glue_sink;
}

std::string av_error_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// Takes an encoder's frames: window, bytes, length, time in ms.
using encoded_handler = std::function<void(int, const uint8_t *, int, int64_t)>;

// Windowed-sinc low-pass at 48 kHz, -6 dB at 3.5 kHz and about -50 dB from 4 kHz on, so that
// taking every sixth sample for 8 kHz does not fold the upper band into the voice band.
class lowpass_48k {
public:
    // Builds the coefficients once: the ideal low-pass response around the middle tap, tapered by
    // a Hamming window.
    lowpass_48k()
    {
        const double cutoff = 3500.0 / pcm_rate;
        const int mid = taps / 2;
        double sum = 0;
        for (int k = 0; k < taps; k++) {
            int n = k - mid;
            // At n = 0 the formula would divide zero by zero; 2 * cutoff is its limit there.
            double sinc = n == 0 ? 2 * cutoff : sin(2 * M_PI * cutoff * n) / (M_PI * n);
            double window = 0.54 - 0.46 * cos(2 * M_PI * k / (taps - 1));
            coef[k] = sinc * window;
            sum += coef[k];
        }
        for (int k = 0; k < taps; k++)
            coef[k] /= sum;
        reset();
    }

    // Silence as the past: the first 190 inputs after a reset are filtered together with zeros.
    void reset() { history.assign(taps - 1, 0.0f); }

    // work holds the last 190 inputs followed by the n new ones, so output i comes from work[i] to
    // work[i + 190], the newest being in[i]. Splitting the sound into chunks of other sizes
    // therefore gives the same result. The output lags by 95 samples, about 2 ms.
    void run(const int16_t *in, int n, int16_t *out)
    {
        work.resize(history.size() + n);
        std::copy(history.begin(), history.end(), work.begin());
        for (int i = 0; i < n; i++)
            work[taps - 1 + i] = in[i];
        for (int i = 0; i < n; i++) {
            const float *x = &work[i];
            float acc = 0;
            for (int k = 0; k < taps; k++)
                acc += coef[k] * x[taps - 1 - k];
            // The filter can overshoot near full scale, and a plain cast would wrap such a loud
            // sample to the opposite sign.
            long v = lrintf(acc);
            out[i] = (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        }
        // Taken from the end of work and not of in, so a chunk shorter than 190 samples keeps part
        // of the older past.
        std::copy(work.end() - (taps - 1), work.end(), history.begin());
    }

private:
    static const int taps = 191;
    float coef[taps];
    std::vector<float> history;
    std::vector<float> work;
};

// What the two software encoders share: both channels of the chunks cut into frames of one size,
// the chunk times held to the encoded stream's own time (resync_ms), and where the frames go.
class sound_encoder {
public:
    virtual ~sound_encoder() {}

    // To be called while no worker is encoding: open refuses to run without a handler, and
    // encode_frame calls it without a lock.
    void set_target(int w, encoded_handler h)
    {
        wnd = w;
        handler = std::move(h);
    }

    // 0 when open (or already open), -1 when the encoder cannot be made.
    virtual int open(int bitrate) = 0;
    virtual void close() = 0;

    // Both blocks of one chunk; bytes is per channel. 0 also for a chunk skipped as running ahead.
    int write(const int16_t *l, const int16_t *r, int bytes, int64_t pts)
    {
        if (!is_open() || !l || !r || bytes <= 0)
            return -1;
        // The first chunk after open sets the start of the stream's time, wherever it lies.
        if (!base_set) {
            set_base(pts, true);
            base_set = true;
        } else {
            // With the buffered sound ending at 1000 ms, a chunk at 1040 is appended as if it
            // followed directly, one at 1041 restarts the time there, and one at 959 is skipped.
            // Small jitter thus leaves no clicks. The buffers count bytes, hence the division by
            // two.
            int64_t diff = pts - queued_end_pts(left.size() / 2);
            if (diff > resync_ms)
                rebase(pts);
            else if (diff < -resync_ms)
                return 0;
        }
        if (left.write((const uint8_t *)l, bytes) < 0 || right.write((const uint8_t *)r, bytes) < 0)
            return -1;
        // Whole frames are cut off and the rest waits for the next chunk: with Opus frames of 960
        // samples, a chunk of 1024 gives one frame and leaves 64. The test for zero keeps the loop
        // from running endlessly when no frame size is set.
        uint32_t frame_bytes = (uint32_t)left_frame.size() * 2;
        while (frame_bytes && left.size() >= frame_bytes && right.size() >= frame_bytes) {
            left.read((uint8_t *)left_frame.data(), frame_bytes);
            right.read((uint8_t *)right_frame.data(), frame_bytes);
            if (encode_frame() < 0)
                return -1;
        }
        return 0;
    }

    // Drops what is buffered; the next sound belongs at pts.
    void rebase(int64_t pts)
    {
        // The left-over samples belong to the time before the gap; encoding them together with the
        // new sound would shift it.
        left.reset();
        right.reset();
        set_base(pts, false);
        base_set = true;
    }

protected:
    virtual bool is_open() const = 0;
    // Where the sound buffered so far (queued samples per channel) ends on the stream's time.
    virtual int64_t queued_end_pts(size_t queued) const = 0;
    // The stream's time continues at pts: at the first chunk (first) or after a gap.
    virtual void set_base(int64_t pts, bool first) = 0;
    // Encodes left_frame and right_frame.
    virtual int encode_frame() = 0;

    // Must be called by open before the first write, since the buffer sizes decide how much sound
    // makes one frame.
    void set_frame_samples(int n)
    {
        left_frame.resize(n);
        right_frame.resize(n);
    }
    // Clearing base_set makes the first chunk after a reopen set the time again, as at the very
    // start.
    void reset_framing()
    {
        left.reset();
        right.reset();
        base_set = false;
    }

    std::vector<int16_t> left_frame;
    std::vector<int16_t> right_frame;
    int wnd = 0;
    encoded_handler handler;

private:
    bool base_set = false;
    ring_buffer left;
    ring_buffer right;
};

// FFmpeg's AAC-LC encoder at 48 kHz stereo, its packets wrapped into ADTS frames by hand.
class aenc_aac_context : public sound_encoder {
public:
    // Each encoder closes itself in its own destructor, because by the time the base destructor
    // runs the derived close can no longer be reached.
    ~aenc_aac_context() override { close(); }

    int open(int bitrate) override
    {
        if (ctx)
            return 0;
        if (!handler || bitrate <= 0)
            return -1;
        const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) {
            printf("avcodec_find_encoder(AAC) failed\n");
            return -1;
        }
        ctx = avcodec_alloc_context3(codec);
        if (!ctx) {
            printf("avcodec_alloc_context3(AAC) failed\n");
            return -1;
        }
        ctx->bit_rate = bitrate;
        ctx->sample_rate = pcm_rate;
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->profile = FF_PROFILE_AAC_LOW;
        // One tick per sample, so frame->pts can simply be the number of samples sent.
        ctx->time_base = AVRational{1, pcm_rate};
        av_channel_layout_default(&ctx->ch_layout, 2);
        int r = avcodec_open2(ctx, codec, nullptr);
        if (r < 0)
            return fail("avcodec_open2(AAC)", r);
        // The encoder sets its frame size in avcodec_open2, so the frame and the framing buffers
        // can only be sized after it.
        frame_samples = ctx->frame_size;
        if (frame_samples <= 0) {
            printf("AAC encoder returned invalid frame_size=%d\n", frame_samples);
            close();
            return -1;
        }
        frame = av_frame_alloc();
        pkt = av_packet_alloc();
        if (!frame || !pkt) {
            printf("AAC frame/packet allocation failed\n");
            close();
            return -1;
        }
        frame->nb_samples = frame_samples;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = pcm_rate;
        r = av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        if (r < 0)
            return fail("av_channel_layout_copy(AAC)", r);
        r = av_frame_get_buffer(frame, 0);
        if (r < 0)
            return fail("av_frame_get_buffer(AAC)", r);
        set_frame_samples(frame_samples);
        printf("%s AAC encoder=%s frame_samples=%d sample_rate=%d channels=%d bitrate=%d\n", "open", codec->name,
               frame_samples, pcm_rate, 2, bitrate);
        return 0;
    }

    // Works from any half-open state and more than once, since the FFmpeg free functions accept
    // null and set the pointers to null. Sound still inside the encoder is dropped, not flushed.
    void close() override
    {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        reset_framing();
        pending.clear();
        base_pts = 0;
        samples_sent = 0;
    }

protected:
    bool is_open() const override { return ctx != nullptr; }
    int64_t queued_end_pts(size_t queued) const override
    {
        return base_pts + samples_to_ms(samples_sent + (int64_t)queued);
    }
    void set_base(int64_t pts, bool first) override
    {
        // samples_sent must keep growing because it is also the encoder's own clock, so a gap
        // moves the base instead. With 48000 samples sent and sound resuming at 5000 ms the base
        // becomes 4000, and the next frame again gets 4000 + 1000 = 5000.
        base_pts = first ? pts : pts - samples_to_ms(samples_sent);
        if (!first && base_pts < 0)
            base_pts = 0;
    }

private:
    // For errors during open: frees what was made so far, so a later open starts from nothing.
    int fail(const char *call, int code)
    {
        printf("%s failed: %d (%s)\n", call, code, av_error_text(code).c_str());
        close();
        return -1;
    }

    // For errors while encoding: the context stays, and encode_with closes the encoder after write
    // returns -1.
    int report(const char *call, int code)
    {
        printf("%s failed: %d (%s)\n", call, code, av_error_text(code).c_str());
        return -1;
    }

    int encode_frame() override
    {
        // The encoder may still hold a reference to the last frame's samples; this gives the frame
        // a buffer of its own before they are overwritten.
        int r = av_frame_make_writable(frame);
        if (r < 0)
            return report("av_frame_make_writable(AAC)", r);
        float *fl = (float *)frame->data[0];
        float *fr = (float *)frame->data[1];
        for (int i = 0; i < frame_samples; i++) {
            // The float format wants -1.0 to 1.0: -32768 becomes -1.0 and 16384 becomes 0.5.
            fl[i] = left_frame[i] / 32768.0f;
            fr[i] = right_frame[i] / 32768.0f;
        }
        frame->pts = samples_sent;
        r = avcodec_send_frame(ctx, frame);
        // EAGAIN means finished packets must be fetched before more input is taken, so they are
        // drained and the same frame is offered once more.
        if (r == AVERROR(EAGAIN)) {
            if (drain() < 0)
                return -1;
            r = avcodec_send_frame(ctx, frame);
        }
        if (r < 0)
            return report("avcodec_send_frame(AAC)", r);
        // Noted only after the encoder took the frame, so a refused one leaves no stray time
        // behind, and before samples_sent grows, so it is the time of the frame's first sample.
        pending.push_back(base_pts + samples_to_ms(samples_sent));
        samples_sent += frame_samples;
        return drain();
    }

    // Fetches every packet that is ready. EAGAIN is the normal end, as the encoder may need more
    // input before it delivers; the unused times then wait in pending.
    int drain()
    {
        for (;;) {
            int r = avcodec_receive_packet(ctx, pkt);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return 0;
            if (r < 0)
                return report("avcodec_receive_packet(AAC)", r);
            if (pending.empty()) {
                printf("AAC encoder returned a packet without a source PTS\n");
                av_packet_unref(pkt);
                return -1;
            }
            // The encoder's start-up delay (initial_padding) puts each packet's sound that many
            // samples before the input frame it came out for.
            int64_t pts = pending.front() - samples_to_ms(ctx->initial_padding);
            pending.pop_front();
            int length = pkt->size + 7;
            // The length field of an ADTS header has 13 bits and counts the 7 header bytes, so
            // 8191 is the largest frame it can describe.
            if (length > 8191) {
                printf("AAC ADTS frame invalid: sample_rate=%d packet_size=%d\n", pcm_rate, pkt->size);
                av_packet_unref(pkt);
                return -1;
            }
            // ADTS, MPEG-4, no CRC, AAC LC, 48000 Hz (index 3), two channels, one raw data block.
            out.resize(length);
            out[0] = 0xFF;
            out[1] = 0xF1;
            out[2] = 0x4C;
            // The length is spread over three bytes: 350 gives 0 in the low bits here, 43 in the
            // next byte and 6 in the top three bits of the one after, which becomes 0xDF.
            out[3] = (uint8_t)(0x80 | (length >> 11));
            out[4] = (uint8_t)((length >> 3) & 0xFF);
            out[5] = (uint8_t)(((length & 7) << 5) | 0x1F);
            out[6] = 0xFC;
            std::copy(pkt->data, pkt->data + pkt->size, out.begin() + 7);
            av_packet_unref(pkt);
            // out is reused for the next packet, so the handler must copy what it keeps; queue_aac
            // does.
            handler(wnd, out.data(), length, pts);
        }
    }

    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    int frame_samples = 0;
    int64_t base_pts = 0;
    int64_t samples_sent = 0;
    std::vector<uint8_t> out;
    std::list<int64_t> pending;    // one time per frame given to the encoder, oldest first
};

// libopus at 48 kHz stereo in 20 ms frames.
class aenc_opus_context : public sound_encoder {
public:
    ~aenc_opus_context() override { close(); }

    int open(int bitrate) override
    {
        if (enc)
            return 0;
        if (!handler || bitrate <= 0)
            return -1;
        int err = 0;
        enc = opus_encoder_create(pcm_rate, 2, OPUS_APPLICATION_AUDIO, &err);
        // close copes with a null encoder, so both kinds of failure end the same way.
        if (!enc || err != OPUS_OK) {
            printf("opus_encoder_create failed: %d (%s)\n", err, opus_strerror(err));
            close();
            return -1;
        }
        if (opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate)) != OPUS_OK ||
            opus_encoder_ctl(enc, OPUS_SET_VBR(1)) != OPUS_OK ||
            opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(0)) != OPUS_OK ||
            opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_AUTO)) != OPUS_OK) {
            printf("opus_encoder_ctl failed\n");
            close();
            return -1;
        }
        set_frame_samples(frame_samples);
        printf("%s opus encoder=libopus frame_samples=%d sample_rate=%d channels=%d bitrate=%d\n", "open",
               frame_samples, pcm_rate, 2, bitrate);
        return 0;
    }

    // Leaves the object as it was before open, so keep_open can open it again after an error or a
    // change of settings.
    void close() override
    {
        if (enc)
            opus_encoder_destroy(enc);
        enc = nullptr;
        reset_framing();
        next_pts = 0;
    }

protected:
    bool is_open() const override { return enc != nullptr; }
    // next_pts is the time of the oldest buffered sample, so only the queued part is added: 480
    // samples after 1000 ms end at 1010.
    int64_t queued_end_pts(size_t queued) const override { return next_pts + (int64_t)queued * 1000 / pcm_rate; }
    // next_pts is the next frame's time itself, so a first chunk and a restart after a gap need no
    // different treatment.
    void set_base(int64_t pts, bool) override { next_pts = pts; }

    int encode_frame() override
    {
        for (int i = 0; i < frame_samples; i++) {
            interleaved[2 * i] = left_frame[i];
            interleaved[2 * i + 1] = right_frame[i];
        }
        // The frame size is given per channel, not as the 1920 values in the array. The result is
        // a byte count, or a negative error code.
        int n = opus_encode(enc, interleaved, frame_samples, out, sizeof out);
        if (n < 0) {
            printf("opus_encode failed: %d (%s)\n", n, opus_strerror(n));
            return -1;
        }
        if (n > 0)
            handler(wnd, out, n, next_pts);
        // 960 samples at 48 kHz are exactly 20 ms, so nothing is rounded. The time moves on even
        // when the encoder returned no bytes.
        next_pts += 20;
        return 0;
    }

private:
    static const int frame_samples = 960;
    OpusEncoder *enc = nullptr;
    int64_t next_pts = 0;
    int16_t interleaved[frame_samples * 2];
    uint8_t out[4000];
};

} // namespace

class aenc_manage::impl {
public:
    impl()
    {
        set_targets(0);
    }
    // The workers use the queues and encoders below, so they are joined before any member is
    // destroyed.
    ~impl() { stop(); }

    // Safe to call again while running, as it stops first; wnd, the targets and the filters are
    // then changed with no worker alive. The dispatch worker comes before the PCM worker, because
    // queue_aac discards frames while dispatch is inactive.
    int start(int w)
    {
        stop();
        wnd = w;
        set_targets(wnd);
        g711_init();
        resampler.init(pcm_rate, 8000);
        lowpass.reset();
        bool aac_on = aac_wanted(wnd);
        weblog_write("aenc_manage wnd:%u encoder_select aac_path:%s software{ffmpeg_aac:%s libopus:%s g711a:%s}",
                     (unsigned)wnd, (wnd == 0 && input_cfg[0].aac_path == 0 && aac_on) ? "FFmpeg-software" : "disabled",
                     aac_on ? "on" : "off", opus_wanted(wnd) ? "on" : "off", g711_wanted(wnd) ? "on" : "off");
        if (aac_on && start_aac_dispatch() < 0)
            return -1;
        {
            std::lock_guard<std::mutex> g(pcm_mutex);
            pcm_queue.clear();
            pcm_dropped = 0;
            pcm_report.reset();
            // Set before the thread starts, since encode_loop leaves as soon as it sees the flag
            // down.
            running = true;
        }
        if (pcm_thread.start("aenc_pcm", [this] { encode_loop(); }) != 0) {
            {
                std::lock_guard<std::mutex> g(pcm_mutex);
                running = false;
            }
            // Undoes the earlier steps, so a failed start leaves no dispatch worker behind.
            close_encoders();
            stop_aac_dispatch();
            weblog_write("start audio encode worker failed, wnd:%u", (unsigned)wnd);
            return -1;
        }
        return 0;
    }

    // May be called when nothing runs. The order matters: once the PCM worker is joined nobody
    // else uses the encoders, and nobody can queue AAC frames or start the dispatch worker again,
    // so those can be ended last.
    int stop()
    {
        {
            std::lock_guard<std::mutex> g(pcm_mutex);
            running = false;
            pcm_queue.clear();
        }
        pcm_cv.notify_all();
        pcm_thread.stop();
        close_encoders();
        stop_aac_dispatch();
        return 0;
    }

    // Called on the producer's thread; copies the chunk and returns without waiting for an
    // encoder. The data is 16-bit stereo as two blocks, all left samples and then all right ones,
    // so the length must be a multiple of 4.
    void push_pcm(int w, const uint8_t *pcm, int length, int64_t pts_ms)
    {
        if (!pcm || length < 4 || length % 4 != 0 || !any_wanted(w))
            return;
        pcm_chunk chunk;
        chunk.bytes.assign(pcm, pcm + length);
        chunk.pts_ms = pts_ms;
        chunk.wnd = w;
        {
            std::lock_guard<std::mutex> g(pcm_mutex);
            if (!running)
                return;
            // A worker that falls behind loses the whole backlog; the newest chunk re-bases the
            // encoders' times so the sound stays on the timeline.
            if (pcm_queue.size() >= pcm_queue_max) {
                // With 32 chunks waiting, the next one discards them all and is queued alone with
                // its reset mark. A mark among the discarded chunks is not lost, as the new chunk
                // carries one itself.
                pcm_dropped += (uint32_t)pcm_queue.size();
                pcm_queue.clear();
                chunk.reset = true;
            }
            pcm_queue.push_back(std::move(chunk));
        }
        pcm_cv.notify_one();
    }

    size_t aac_queued()
    {
        // Counts waiting frames only; the one being handed to the sink has already left the queue.
        std::lock_guard<std::mutex> g(aac_mutex);
        return aac_queue.size();
    }

    // AAC frames go through the dispatch worker; Opus frames straight to the sink.
    void set_targets(int w)
    {
        // Captures this, which is sound because the encoder is a member of the same object.
        aac.set_target(w, [this](int f, const uint8_t *d, int n, int64_t pts) { queue_aac(f, d, n, pts); });
        opus.set_target(w, [](int f, const uint8_t *d, int n, int64_t pts) { sink().opus(f, d, n, pts); });
    }

private:
    struct pcm_chunk {
        std::vector<uint8_t> bytes;
        int64_t pts_ms = 0;
        int wnd = 0;
        bool reset = false;
    };
    struct aac_frame {
        std::vector<uint8_t> bytes;
        int64_t pts_ms = 0;
        int wnd = 0;
    };

    // Takes one chunk at a time under the lock and encodes it after release, so push_pcm is held
    // up only for the queue operation and not for the encoding.
    void encode_loop()
    {
        for (;;) {
            pcm_chunk chunk;
            bool have = false;
            uint32_t report = 0;
            size_t depth = 0;
            {
                std::unique_lock<std::mutex> lk(pcm_mutex);
                // The wait also ends after 200 ms without sound, which lets the loop reach
                // ensure_encoders and act on changed settings and due retries.
                pcm_cv.wait_for(lk, std::chrono::milliseconds(200),
                                [this] { return !running || !pcm_queue.empty(); });
                if (!running)
                    break;
                if (!pcm_queue.empty()) {
                    chunk = std::move(pcm_queue.front());
                    pcm_queue.pop_front();
                    have = true;
                }
                depth = pcm_queue.size();
                // The limiter is asked only when there is something to report. When it refuses,
                // the count is kept and goes into the next report.
                if (pcm_dropped && pcm_report.allow()) {
                    report = pcm_dropped;
                    pcm_dropped = 0;
                }
            }
            if (report)
                weblog_write("audio_encode_queue wnd:%u dropped:%u depth:%u max:%u", (unsigned)wnd, report,
                             (unsigned)depth, pcm_queue_max);
            if (have)
                encode_chunk(chunk);
            else
                ensure_encoders(wnd, false);    // failed encoders are retried even in silence
        }
        close_encoders();
    }

    // Runs before each chunk and on each idle pass, always on the PCM worker.
    void ensure_encoders(int w, bool reset)
    {
        // After a lost backlog the filter's past no longer adjoins the new sound, so both stages
        // of the G.711 path start afresh; AAC and Opus are re-based in encode_with.
        if (reset) {
            resampler.init(pcm_rate, 8000);
            lowpass.reset();
        }
        int64_t now = monotonic_s();
        // Used only when an encoder is opened; a changed bitrate applies at the next open.
        int bitrate = config_number(input_cfg[0].audio_bitrate);
        // AAC switched on after start: its frames need the dispatch worker too.
        if (keep_open(aac, aac_state, aac_wanted(w), w, bitrate, now, "FFmpeg AAC", "FFmpeg AAC"))
            start_aac_dispatch();
        keep_open(opus, opus_state, opus_wanted(w), w, bitrate, now, "WebRTC Opus", "libopus");
    }

    // One encoder's state on the PCM worker.
    struct encoder_state {
        bool open = false;
        int64_t retry_at = 0;    // a failed open or encode is retried from then on
    };

    // Opens the encoder while it is wanted and closes it when not; true when it was just opened.
    // what names it in failures, active in the line that says it runs.
    bool keep_open(sound_encoder &e, encoder_state &st, bool wanted, int w, int bitrate, int64_t now,
                   const char *what, const char *active)
    {
        if (!wanted) {
            if (st.open)
                e.close();
            // Forgets the retry time too, so an encoder switched off and on again is tried at once
            // and not after the pause.
            st = encoder_state();
            return false;
        }
        if (st.open || now < st.retry_at)
            return false;
        if (e.open(bitrate) < 0) {
            // A failure at second 100 is tried again from second 105 on, which keeps a lasting
            // error from reopening and logging on every chunk.
            st.retry_at = now + retry_seconds;
            weblog_write("open %s encoder failed, wnd:%u bitrate:%u retry:%ds", what, (unsigned)w, (unsigned)bitrate,
                         retry_seconds);
            return false;
        }
        st.open = true;
        weblog_write("aenc_manage wnd:%u software encoder active: %s bitrate:%u", (unsigned)w, active,
                     (unsigned)bitrate);
        return true;
    }

    void encode_with(sound_encoder &e, encoder_state &st, const pcm_chunk &chunk, const int16_t *l,
                     const int16_t *r, int n, const char *what)
    {
        if (!st.open)
            return;
        // Must come before write, which would otherwise measure the new chunk against sound that
        // is no longer its neighbour.
        if (chunk.reset)
            e.rebase(chunk.pts_ms);
        if (e.write(l, r, n * 2, chunk.pts_ms) < 0) {
            weblog_write("%s encode failed, wnd:%u pts:%u", what, (unsigned)chunk.wnd, (unsigned)chunk.pts_ms);
            // A failed encoder is closed and reopened after the pause with fresh state; the other
            // one keeps running, as each has its own encoder_state.
            e.close();
            st.open = false;
            st.retry_at = monotonic_s() + retry_seconds;
        }
    }

    void encode_chunk(const pcm_chunk &chunk)
    {
        // Comes first so that an encoder opened just now already gets this chunk.
        ensure_encoders(chunk.wnd, chunk.reset);
        // Four bytes per sample pair: 3840 bytes are 960 samples per channel, and the right block
        // starts 960 samples after the left one.
        int n = (int)chunk.bytes.size() / 4;
        const int16_t *l = (const int16_t *)chunk.bytes.data();
        const int16_t *r = l + n;
        if (g711_wanted(chunk.wnd))
            encode_g711(chunk, l, n);
        encode_with(aac, aac_state, chunk, l, r, n, "FFmpeg AAC");
        encode_with(opus, opus_state, chunk, l, r, n, "WebRTC Opus");
    }

    // Left channel only, 48 kHz to 8 kHz; filter and converter state run on from chunk to chunk.
    void encode_g711(const pcm_chunk &chunk, const int16_t *l, int n)
    {
        g711_filtered.resize(n);
        lowpass.run(l, n, g711_filtered.data());
        // 960 samples become 160, and the two extra places leave room for a converter that carries
        // a remainder over from the chunk before.
        g711_samples.resize(n / 6 + 2);
        int count = 0;
        resampler.convert(g711_filtered.data(), n, g711_samples.data(), &count);
        // A very short chunk may not complete a single output sample; there is then nothing to
        // send.
        if (count <= 0)
            return;
        g711_codes.resize(count);
        // Two bytes per sample go in and one A-law byte comes out, so count is also the number of
        // bytes sent.
        pcm16_to_alaw(g711_samples.data(), count * 2, g711_codes.data());
        sink().g711(chunk.wnd, g711_codes.data(), count, chunk.pts_ms, 8000);
    }

    // Called at the end of the PCM worker and again by stop after the join; closing twice does no
    // harm. Resetting the states also clears pending retry times.
    void close_encoders()
    {
        aac.close();
        opus.close();
        aac_state = encoder_state();
        opus_state = encoder_state();
    }

    // Reached from start and, when AAC is switched on later, from the PCM worker. It returns 0
    // without a change if dispatch is already active.
    int start_aac_dispatch()
    {
        {
            std::lock_guard<std::mutex> g(aac_mutex);
            if (dispatch_active)
                return 0;
            aac_queue.clear();
            aac_dropped = 0;
            aac_report.reset();
            dispatch_active = true;
            // Started with the mutex held: the new worker waits at its first lock until the flag
            // and queue are settled, and a failure is undone before anyone can see the flag up.
            if (aac_thread.start("aenc_aac", [this] { aac_dispatch_loop(); }) != 0) {
                dispatch_active = false;
                aac_queue.clear();
                weblog_write("start AAC dispatch worker failed, wnd:%u", (unsigned)wnd);
                return -1;
            }
        }
        weblog_write("aenc_manage wnd:%u AAC dispatch active max:%u", (unsigned)wnd, aac_queue_max);
        return 0;
    }

    // Frames still waiting are discarded, not delivered. The log tells them apart from those
    // dropped earlier because the queue was full.
    void stop_aac_dispatch()
    {
        uint32_t discarded = 0;
        uint32_t dropped = 0;
        {
            std::lock_guard<std::mutex> g(aac_mutex);
            dispatch_active = false;
            discarded = (uint32_t)aac_queue.size();
            aac_queue.clear();
            dropped = aac_dropped;
            aac_dropped = 0;
        }
        aac_cv.notify_all();
        // Joined without the mutex, which the worker needs to see the flag; holding it here would
        // deadlock.
        aac_thread.stop();
        if (discarded || dropped)
            weblog_write("aenc_manage wnd:%u AAC dispatch close discarded:%u dropped:%u", (unsigned)wnd, discarded,
                         dropped);
    }

    // Runs on the PCM worker as the AAC encoder's handler. It copies the frame, because the
    // encoder reuses its buffer, and does not wait for the consumer.
    void queue_aac(int w, const uint8_t *data, int length, int64_t pts_ms)
    {
        if (!data || length <= 0)
            return;
        aac_frame f;
        f.bytes.assign(data, data + length);
        f.pts_ms = pts_ms;
        f.wnd = w;
        {
            std::lock_guard<std::mutex> g(aac_mutex);
            if (!dispatch_active)
                return;
            if (aac_queue.size() >= aac_queue_max) {
                // Only the oldest frame goes, so a consumer that lags gets the newest sound with a
                // gap, and every frame keeps its own time.
                aac_queue.pop_front();
                aac_dropped++;
            }
            aac_queue.push_back(std::move(f));
        }
        aac_cv.notify_one();
    }

    void aac_dispatch_loop()
    {
        for (;;) {
            aac_frame f;
            uint32_t report = 0;
            size_t depth = 0;
            {
                std::unique_lock<std::mutex> lk(aac_mutex);
                aac_cv.wait_for(lk, std::chrono::milliseconds(200),
                                [this] { return !dispatch_active || !aac_queue.empty(); });
                if (!dispatch_active)
                    break;
                // The 200 ms wait ran out without a frame; the loop looks at the flag again.
                if (aac_queue.empty())
                    continue;
                f = std::move(aac_queue.front());
                aac_queue.pop_front();
                depth = aac_queue.size();
                if (aac_dropped && aac_report.allow()) {
                    report = aac_dropped;
                    aac_dropped = 0;
                }
            }
            if (report)
                weblog_write("aac_dispatch_queue wnd:%u dropped:%u depth:%u max:%u", (unsigned)wnd, report,
                             (unsigned)depth, aac_queue_max);
            // Called without the lock, so a consumer that blocks here lets the queue fill up but
            // does not hold up queue_aac.
            sink().aac(f.wnd, f.bytes.data(), (int)f.bytes.size(), f.pts_ms);
        }
    }

    // Written by start while no worker runs; the workers read it without a lock.
    int wnd = 0;

    // PCM queue; everything here is protected by pcm_mutex.
    std::list<pcm_chunk> pcm_queue;
    std::mutex pcm_mutex;
    std::condition_variable pcm_cv;
    bool running = false;
    uint32_t pcm_dropped = 0;
    log_limiter pcm_report{1000};
    worker_thread pcm_thread;

    // Used on the PCM worker alone.
    pcm_resampler resampler;
    lowpass_48k lowpass;
    // Working buffers kept as members, so their memory is reused from chunk to chunk.
    std::vector<int16_t> g711_filtered;
    std::vector<int16_t> g711_samples;
    std::vector<uint8_t> g711_codes;

    // AAC queue; everything here is protected by aac_mutex.
    std::list<aac_frame> aac_queue;
    std::mutex aac_mutex;
    std::condition_variable aac_cv;
    bool dispatch_active = false;
    uint32_t aac_dropped = 0;
    log_limiter aac_report{1000};
    worker_thread aac_thread;

    // Used on the PCM worker alone (and by start and stop while it is not running).
    aenc_aac_context aac;
    encoder_state aac_state;
    aenc_opus_context opus;
    encoder_state opus_state;
};

aenc_manage::aenc_manage() : engine(new impl) {}

aenc_manage::~aenc_manage()
{
    // Joins both workers through the destructor of impl, so this can take as long as a sink call
    // still in progress.
    delete engine;
}

int aenc_manage::start(int wnd)
{
    return engine->start(wnd);
}

int aenc_manage::stop()
{
    return engine->stop();
}

void aenc_manage::push_pcm(int wnd, const uint8_t *pcm, int length, int64_t pts_ms)
{
    engine->push_pcm(wnd, pcm, length, pts_ms);
}

size_t aenc_manage::aac_queued() const
{
    return engine->aac_queued();
}

void aenc_set_sink(const aenc_sink *s)
{
    // Null brings the normal routes back. A worker may still be inside a call through the previous
    // table when this returns.
    test_sink.store(s, std::memory_order_release);
}
