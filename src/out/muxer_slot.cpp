// muxer_slot.cpp - lazy open, back-off after a failed open, reopen after a write error, HLS cuts.
#include "muxer_slot.h"

#include "ffmpeg_muxer.h"
#include "flv_splitter.h"
#include "hls_segment_sink.h"
#include "timeutil.h"
#include "weblog.h"

#include <cstdio>

static std::atomic<muxer_factory> factory_override{nullptr};

void muxer_slot_set_factory(muxer_factory factory)
{
    factory_override.store(factory);
}

i_muxer *muxer_slot_make_ffmpeg(const muxer_param &param, const std::atomic<bool> *abort)
{
    (void)param;
    return ffmpeg_muxer_create(abort);
}

static i_muxer *create_muxer(muxer_factory maker, const muxer_param &param, const std::atomic<bool> *abort)
{
    if (muxer_factory f = factory_override.load())
        return f(param, abort);
    return (maker ? maker : muxer_slot_make_ffmpeg)(param, abort);
}

int aac_sampling_index(int rate)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    // 96000 has index 0, which is also the answer for a rate not in the table.
    for (int i = 1; i < (int)(sizeof rates / sizeof rates[0]); i++)
        if (rates[i] == rate)
            return i;
    return 0;
}

void aac_audio_specific_config(int audio_type, int sample_rate, int channels, uint8_t out[2])
{
    if (audio_type == audio_type_aac_half_rate) {
        sample_rate /= 2;
    } else if (audio_type == audio_type_aac_half_rate_mono) {
        sample_rate /= 2;
        channels = 1;
    }
    int index = aac_sampling_index(sample_rate);
    out[0] = (uint8_t)(0x10 | (index >> 1));
    out[1] = (uint8_t)(((index & 1) << 7) | (channels << 3));
}

void muxer_slot::set_param(const muxer_param &p, muxer_factory make)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    param = p;
    maker = make;
    abort_io = false;
    audio_type_now = p.audio_type;
    audio_only_now = p.audio_only;
}

void muxer_slot::close()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    // Disabled as well: a producer arriving after the close must not open the output again.
    param.enable = 0;
    delete muxer;
    muxer = nullptr;
    countdown = 0;
}

void muxer_slot::interrupt()
{
    abort_io = true;
}

std::string muxer_slot::url()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return param.url;
}

bool muxer_slot::is_open()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    return muxer != nullptr;
}

// Called with lock held. 0, or -1 with the muxer gone.
int muxer_slot::open_muxer()
{
    muxer = create_muxer(maker, param, &abort_io);
    if (muxer && muxer->open(param) == 0)
        return 0;
    delete muxer;
    muxer = nullptr;
    return -1;
}

// Called with lock held. Only this output's HTTP sink starts over: the other outputs' muxers
// go on, and resetting their sinks would cut their byte streams in the middle.
void muxer_slot::drop_muxer_after_error()
{
    delete muxer;    // the trailer still reaches the sink, before it is emptied
    muxer = nullptr;
    if (param.type == muxer_type_flv)
        flv_splitter_reset(param.id);
    else if (param.type == muxer_type_hls)
        hls_segment_sink_reset(param.id);
}

// Called with lock held.
void muxer_slot::hls_cut(int64_t pts_ms)
{
    int64_t now = monotonic_ms();
    if (hls_base_ms == 0) {
        hls_base_ms = pts_ms;
        hls_base_wall_ms = now;
    }
    int64_t d = pts_ms - hls_base_ms;
    if (d >= 0 && d < hls_cut_ms)
        return;
    // A time stamp that went backwards or leapt far ahead says nothing about the segment's
    // length: the clock that measured the segment does.
    if (d < 0 || d > 20 * hls_cut_ms)
        d = now - hls_base_wall_ms;
    if (muxer) {
        muxer->flush();
        hls_segment_sink_push(param.id, nullptr, (int)d);
    }
    hls_base_ms = pts_ms;
    hls_base_wall_ms = now;
}

int muxer_slot::write_video(const uint8_t *data, int len, int kind, int64_t pts_ms)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    if (!param.enable)
        return -1;
    if (param.audio_only)
        return 0;
    if (param.type == muxer_type_hls && kind == frame_kind_params)
        hls_cut(pts_ms);
    if (kind == frame_kind_params) {
        if (muxer)
            return 0;
        if (countdown >= 1) {
            countdown--;
            return -1;
        }
        param.video_extradata.assign(data, data + len);
        uint8_t asc[2];
        aac_audio_specific_config(param.audio_type, param.sample_rate, param.channels, asc);
        param.audio_extradata.assign(asc, asc + 2);
        if (open_muxer() != 0) {
            printf("muxer %d,type:%d,url:%s open failed.\n", param.id, param.type,
                   mask_secrets(param.url).c_str());
            countdown = open_backoff_frames;
            return -1;
        }
        return 0;
    }
    if (!muxer)
        return -1;
    int r = muxer->write_video(data, len, kind, pts_ms);
    if (r != 0) {
        printf("write_video id(%d), type(%d), failed with %d\n", param.id, param.type, r);
        drop_muxer_after_error();
    }
    return r;
}

int muxer_slot::write_audio(const uint8_t *data, int len, int64_t pts_ms)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    if (!param.enable)
        return 0;
    if (!muxer && param.audio_only) {
        // The back-off applies here too: a push target that is down would otherwise be
        // connected to on every audio frame.
        if (countdown >= 1) {
            countdown--;
            return -1;
        }
        uint8_t asc[2];
        aac_audio_specific_config(param.audio_type, param.sample_rate, param.channels, asc);
        param.audio_extradata.assign(asc, asc + 2);
        if (open_muxer() != 0) {
            countdown = open_backoff_frames;
            return -1;
        }
    }
    if (!muxer)
        return 0;
    int r = muxer->write_audio(data, len, 0, pts_ms);
    // A muxer that goes on after a refused audio frame still writes one unbroken byte stream, so
    // its sink is left alone; only an audio-only output starts over.
    if (r != 0 && param.audio_only)
        drop_muxer_after_error();
    return r;
}

int muxer_slot::write_ts(const uint8_t *data, int len)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    if (!param.enable)
        return 0;
    if (!muxer && open_muxer() != 0) {
        printf("muxer %d,type:%d,url:%s open failed.\n", param.id, param.type,
               mask_secrets(param.url).c_str());
        return 0;
    }
    return muxer->write_ts(data, len);
}
