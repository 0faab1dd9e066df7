// librtspc.h - the two interfaces between a window's input source and its player: the sink every
// source delivers to, and the source of the media-library input with its factory.
#pragma once
#include <cstdint>

#include "monitor.h" // decoder_status

// Implemented by the window player; called on the source's threads. Results of the media slots:
// 0 accepted, 1 the SoC buffer is full (offer the same unit again later), -1 refused.
class librtspc_callback_i {
public:
    virtual int on_mediainfo(int wnd, bool have_video, bool have_audio) = 0;
    // One Annex-B access unit; pts_us negative when there is none.
    virtual int on_video(int img_codeid, const uint8_t *data, int length, int64_t pts_us, int wnd, int width,
                         int height, int key) = 0;
    // 16-bit stereo 48 kHz planar PCM: length/4 left samples, then as many right samples.
    virtual int on_audio(int format, const int16_t *pcm, uint32_t length, int64_t pts_us, int wnd) = 0;
    // error_id 0: a playlist entry ended or failed after it had played.
    virtual int on_error(int wnd, int error_id) = 0;
    virtual int on_video_info(int wnd, int img_codeid, int width, int height, int frame_type, int frame_rate,
                              int field_order) = 0;
    virtual int get_status(int wnd, decoder_status *status) = 0;

protected:
    ~librtspc_callback_i() {}
};

// The media-library input: a playlist player over one URL or the media files of the USB stick.
class librtspc_i {
public:
    // 0 started, 1 already running, -1 refused.
    virtual int open(const char *url, int wnd, librtspc_callback_i *sink, bool dec_audio, int pindex) = 0;
    virtual int close() = 0;
    virtual void set_cachetime(int ms) = 0;
    virtual void set_reserved1(int value) = 0;
    virtual void set_reserved2(int value) = 0;
    // buffer of 4096 bytes
    virtual int get_statistics(char *buffer) = 0;

protected:
    ~librtspc_i() {}
};

librtspc_i *librtspc_create();
void librtspc_release(librtspc_i *source);
