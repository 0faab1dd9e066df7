// kit.h - the media kit seam: one method per SoC kit step; each returns 0 or a 32-bit error code.
#pragma once
#include <cstdint>

namespace soc {

// Error codes shared by the stand-ins (the high bit marks an error as the kit's own codes do).
enum : uint32_t {
    err_not_init = 0x80510001,
    err_invalid_param = 0x80510002,
    err_io = 0x80510003,
    err_no_space = 0x80510004,      // buffer full right now; a later try may succeed
    err_too_large = 0x80510005,     // the unit can never fit the buffer
    err_not_supported = 0x80510006,
    err_no_data = 0x80510007,       // nothing to acquire within the time-out
    err_invalid_handle = 0x80510008,
    err_busy = 0x80510009,
};

struct rect {
    int32_t x = 0, y = 0, w = 0, h = 0;
};

// Sound device.
enum : uint32_t { snd_port_i2s = 1, snd_port_hdmi = 4 };
struct i2s_attr {
    uint32_t master = 0, mode = 0, mclk_sel = 0, bclk_sel = 0, channels = 2, bit_depth = 16;
    uint32_t rising_edge = 0, pcm_delay_cycle = 0;
};
struct snd_port {
    uint32_t kind = 0, id = 0;
    i2s_attr i2s;
};
struct snd_attr {
    uint32_t port_count = 0;
    snd_port ports[4];
    uint32_t sample_rate = 48000;
};
enum : uint32_t { track_master = 0, track_slave = 1, track_virtual = 2 };
struct track_attr {
    uint32_t type = 0;
    uint32_t buffer_bytes = 0;
};

// Displays: 0 is the SD display, 1 the HD one; interface type 0 is HDMI.
struct disp_intf {
    uint32_t type = 0, id = 0;
};

struct win_attr {
    uint32_t disp = 0;
    bool is_virtual = false;
    bool crop = false;
    rect in, out; // all zero: the whole source, the whole screen
};

// Player in elementary-stream mode.
enum : uint32_t { av_chn_audio = 1, av_chn_video = 2 };
enum : uint32_t { av_buf_video = 0, av_buf_audio = 1 };
enum : uint32_t { av_stream_es = 1 };
struct av_config {
    uint32_t stream_type = av_stream_es;
    uint32_t video_buffer_bytes = 0;
    uint32_t audio_buffer_bytes = 0;
};
enum : uint32_t { av_sync_none = 0, av_sync_audio = 1 };
struct av_sync_attr {
    uint32_t ref = av_sync_none;
    bool quick_output = false;
};
enum : uint32_t { adec_pcm = 0x81000000 };
struct av_adec_attr {
    uint32_t codec = 0, mode = 0, channels = 2;
    bool interleaved = true;
    uint32_t bits = 16, sample_rate = 48000;
    uint32_t extra[8] = {};
    uint8_t codec_private[52] = {};
};
// Decoder types: 0 MPEG-2, 1 MPEG-4, 2 AVS, 4 H.264, 11 MJPEG, 36 H.265.
enum : uint32_t { vdec_mpeg2 = 0, vdec_mpeg4 = 1, vdec_avs = 2, vdec_h264 = 4, vdec_mjpeg = 11, vdec_h265 = 36 };
struct av_vdec_attr {
    uint32_t type = vdec_h264;
    uint32_t mode = 0;
    uint32_t priority = 0;
    uint32_t error_cover = 0;
};
struct av_frame_rate {
    uint32_t type = 0, rate = 0, decimal = 0;
};
enum : uint32_t { av_stop_still = 0, av_stop_black = 1 };
struct av_stop_opt {
    uint32_t timeout_ms = 0;
    uint32_t mode = av_stop_still;
};
// The twelve status words: buffered video ms, audio ms, video/audio buffer size, bytes in use,
// bytes free, then frames decoded, frames shown, audio-to-video difference ms, run flags.
struct av_status {
    uint32_t words[12] = {};
};

// Video encoder: codec 4 H.264, 36 H.265.
struct venc_attr {
    uint32_t codec = 4, level = 0, stream_buffer = 0, profile = 0;
    uint32_t width = 0, height = 0, rotation = 0, slice_split = 0;
    uint32_t bitrate = 0, target_fps = 0, input_fps = 0, gop = 0;
    uint32_t quick_encode = 0;
    int32_t tuning = -1;
};
// One NAL unit with its start code. type: the H.264 NAL unit type, or for H.265
// 1 P slice, 2 I slice, 3 VPS, 4 SPS, 5 PPS, 6 SEI, 0 anything else.
struct venc_stream {
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    uint32_t pts_ms = 0;
    uint32_t type = 0;
    uint64_t id = 0;
};

// HDMI.
enum : uint32_t { hdmi_event_hotplug = 16, hdmi_event_no_plug = 17 };
enum : uint32_t { hdmi_vid_rgb444 = 0, hdmi_vid_yuv422 = 1, hdmi_vid_yuv444 = 2 };
struct hdmi_status {
    bool connected = false;
    bool sink_power = false;
};
struct hdmi_attr {
    bool enable_hdmi = true, enable_video = true, enable_audio = true;
    bool enable_aud_infoframe = true, enable_avi_infoframe = true;
    uint32_t vid_out_mode = hdmi_vid_yuv444;
};
struct hdmi_sink_cap {
    bool supports_hdmi = false;
    bool supports_yuv444 = false;
};
struct hdmi_callback {
    void (*handler)(uint32_t event, void *priv) = nullptr;
    void *priv = nullptr;
};

class kit {
public:
    virtual ~kit() {}

    // System.
    virtual uint32_t sys_init() = 0;
    virtual uint32_t sys_deinit() = 0;
    virtual uint32_t register_audio_lib(const char *file_name) = 0;

    // Sound device and tracks.
    virtual uint32_t ao_init() = 0;
    virtual uint32_t snd_get_default_attr(uint32_t snd, snd_attr *attr) = 0;
    virtual uint32_t snd_open(uint32_t snd, const snd_attr &attr) = 0;
    virtual uint32_t snd_close(uint32_t snd) = 0;
    virtual uint32_t track_get_default_attr(uint32_t type, track_attr *attr) = 0;
    virtual uint32_t track_create(uint32_t snd, const track_attr &attr, uint32_t *track) = 0;
    virtual uint32_t track_destroy(uint32_t track) = 0;
    virtual uint32_t snd_attach(uint32_t track, uint32_t avplay) = 0;
    virtual uint32_t snd_detach(uint32_t track, uint32_t avplay) = 0;

    // Video output and displays.
    virtual uint32_t vo_init(uint32_t mode) = 0;
    virtual uint32_t disp_init() = 0;
    virtual uint32_t pq_init() = 0;
    virtual uint32_t disp_deinit() = 0;
    virtual uint32_t pq_deinit() = 0;
    virtual uint32_t disp_attach_intf(uint32_t disp, const disp_intf *intf, uint32_t count) = 0;
    virtual uint32_t disp_attach(uint32_t src, uint32_t dst) = 0;
    virtual uint32_t disp_set_format(uint32_t disp, uint32_t format) = 0;
    virtual uint32_t disp_open(uint32_t disp) = 0;
    virtual uint32_t disp_set_virtual_screen(uint32_t disp, uint32_t width, uint32_t height) = 0;
    virtual uint32_t disp_set_brightness(uint32_t disp, uint32_t value) = 0;
    virtual uint32_t disp_set_contrast(uint32_t disp, uint32_t value) = 0;
    virtual uint32_t disp_set_hue(uint32_t disp, uint32_t value) = 0;
    virtual uint32_t disp_set_saturation(uint32_t disp, uint32_t value) = 0;

    // Windows, real and virtual.
    virtual uint32_t win_create(const win_attr &attr, uint32_t *win) = 0;
    virtual uint32_t win_attach(uint32_t win, uint32_t avplay) = 0;
    virtual uint32_t win_detach(uint32_t win, uint32_t avplay) = 0;
    virtual uint32_t win_set_enable(uint32_t win, bool enable) = 0;
    virtual uint32_t win_destroy(uint32_t win) = 0;
    virtual uint32_t win_deinit() = 0;

    // Player.
    virtual uint32_t av_init() = 0;
    virtual uint32_t av_deinit() = 0;
    virtual uint32_t av_get_default_config(uint32_t stream_type, av_config *config) = 0;
    virtual uint32_t av_create(const av_config &config, uint32_t *avplay) = 0;
    virtual uint32_t av_destroy(uint32_t avplay) = 0;
    virtual uint32_t av_chn_open(uint32_t avplay, uint32_t chn) = 0;
    virtual uint32_t av_chn_close(uint32_t avplay, uint32_t chn) = 0;
    virtual uint32_t av_get_sync_attr(uint32_t avplay, av_sync_attr *attr) = 0;
    virtual uint32_t av_set_sync_attr(uint32_t avplay, const av_sync_attr &attr) = 0;
    virtual uint32_t av_get_adec_attr(uint32_t avplay, av_adec_attr *attr) = 0;
    virtual uint32_t av_set_adec_attr(uint32_t avplay, const av_adec_attr &attr) = 0;
    virtual uint32_t av_get_vdec_attr(uint32_t avplay, av_vdec_attr *attr) = 0;
    virtual uint32_t av_set_vdec_attr(uint32_t avplay, const av_vdec_attr &attr) = 0;
    virtual uint32_t av_set_frame_rate(uint32_t avplay, const av_frame_rate &rate) = 0;
    virtual uint32_t av_set_low_delay(uint32_t avplay, bool enable) = 0;
    virtual uint32_t av_set_overflow(uint32_t avplay, uint32_t mode) = 0;
    virtual uint32_t av_start(uint32_t avplay, uint32_t chn) = 0;
    virtual uint32_t av_stop(uint32_t avplay, uint32_t chn, const av_stop_opt *opt) = 0;
    // A region of exactly len bytes of buffer buf, to be filled and then handed over by av_put_buf.
    virtual uint32_t av_get_buf(uint32_t avplay, uint32_t buf, uint32_t len, uint8_t **data,
                                uint32_t timeout_ms) = 0;
    virtual uint32_t av_put_buf(uint32_t avplay, uint32_t buf, uint32_t len, uint32_t pts_ms) = 0;
    virtual uint32_t av_get_status(uint32_t avplay, av_status *status) = 0;

    // Video encoder.
    virtual uint32_t venc_init() = 0;
    virtual uint32_t venc_deinit() = 0;
    virtual uint32_t venc_get_default_attr(venc_attr *attr) = 0;
    virtual uint32_t venc_create(const venc_attr &attr, uint32_t *venc) = 0;
    virtual uint32_t venc_destroy(uint32_t venc) = 0;
    virtual uint32_t venc_attach_input(uint32_t venc, uint32_t win) = 0;
    virtual uint32_t venc_detach_input(uint32_t venc) = 0;
    virtual uint32_t venc_start(uint32_t venc) = 0;
    virtual uint32_t venc_stop(uint32_t venc) = 0;
    virtual uint32_t venc_get_attr(uint32_t venc, venc_attr *attr) = 0;
    virtual uint32_t venc_set_attr(uint32_t venc, const venc_attr &attr) = 0;
    // One NAL unit; err_no_data when none came within timeout_ms. Valid until released.
    virtual uint32_t venc_acquire(uint32_t venc, venc_stream *stream, uint32_t timeout_ms) = 0;
    virtual uint32_t venc_release(uint32_t venc, const venc_stream &stream) = 0;

    // HDMI transmitter; the callback runs on the kit's own thread.
    virtual uint32_t hdmi_init() = 0;
    virtual uint32_t hdmi_open(uint32_t hdmi, uint32_t default_mode) = 0;
    virtual uint32_t hdmi_close(uint32_t hdmi) = 0;
    virtual uint32_t hdmi_start(uint32_t hdmi) = 0;
    virtual uint32_t hdmi_stop(uint32_t hdmi) = 0;
    virtual uint32_t hdmi_get_status(uint32_t hdmi, hdmi_status *status) = 0;
    virtual uint32_t hdmi_get_attr(uint32_t hdmi, hdmi_attr *attr) = 0;
    virtual uint32_t hdmi_set_attr(uint32_t hdmi, const hdmi_attr &attr) = 0;
    virtual uint32_t hdmi_get_sink_cap(uint32_t hdmi, hdmi_sink_cap *cap) = 0;
    virtual uint32_t hdmi_reg_callback(uint32_t hdmi, const hdmi_callback &cb) = 0;
    virtual uint32_t hdmi_unreg_callback(uint32_t hdmi, const hdmi_callback &cb) = 0;

    // Hardware watchdog.
    virtual uint32_t wdg_init() = 0;
    virtual uint32_t wdg_set_timeout(uint32_t wdg, uint32_t ms) = 0;
    virtual uint32_t wdg_enable(uint32_t wdg) = 0;
    virtual uint32_t wdg_clear(uint32_t wdg) = 0;
    virtual uint32_t wdg_disable(uint32_t wdg) = 0;
};

// The process's kit: the program installs the soft SoC at start, unit tests a fake.
kit &get_kit();
void set_kit(kit *k);

} // namespace soc
