// monitor.cpp - the AV pipeline wrapper: every call into the SoC media kit for displays, sound,
// playback windows, HDMI and the video encoders. A failed step is logged with its line and the
// bring-up goes on, so a half-started pipeline shows in the status log.
#include "monitor.h"
#include "media_codes.h"
#include "shell.h"
#include "config.h"
#include "kit.h"
#include "weblog.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define MONITOR_CHECK(expr)                                                                        \
    do {                                                                                           \
        uint32_t check_ret_ = (expr);                                                              \
        if (check_ret_ != 0)                                                                       \
            weblog_write("Failed File:%s Line:%d Code:%08X", "src/monitor", __LINE__, check_ret_); \
    } while (0)

namespace {

struct monitor_window {
    uint32_t avplay = 0;
    uint32_t hd_win = 0;
    uint32_t virt_win = 0;
    uint32_t master_track = 0;
    uint32_t virt_track = 0;
    soc::av_vdec_attr kept_vdec;
};

monitor_window windows[monitor_max_windows];
uint32_t venc_handles[monitor_max_vencs];
int venc_codecs[monitor_max_vencs];

const soc::hdmi_callback hdmi_callback_record = {HdmiEventProc, nullptr};

struct vo_format {
    const char *name;
    uint32_t value;
    int width, height;
};

const vo_format vo_formats[] = {
    {"1080P_60", 0, 1920, 1080}, {"1080P_50", 1, 1920, 1080}, {"1080P_30", 2, 1920, 1080},
    {"1080P_25", 3, 1920, 1080}, {"1080P_24", 4, 1920, 1080}, {"1080i_60", 5, 1920, 1080},
    {"1080i_50", 6, 1920, 1080}, {"720P_60", 7, 1280, 720}, {"720P_50", 8, 1280, 720},
    {"576P_50", 9, 720, 576}, {"480P_60", 10, 640, 480}, {"PAL", 11, 720, 576},
    {"PAL_N", 12, 720, 576}, {"PAL_Nc", 13, 720, 576}, {"NTSC", 14, 720, 480},
    {"NTSC_J", 15, 720, 480}, {"NTSC_PAL_M", 16, 720, 480}, {"SECAM_SIN", 17, 720, 576},
    {"SECAM_COS", 18, 720, 576}, {"1080P_24_FRAME_PACKING", 19, 1920, 1080},
    {"720P_60_FRAME_PACKING", 20, 1280, 720}, {"720P_50_FRAME_PACKING", 21, 1280, 720},
    {"861D_640X480_60", 22, 640, 480}, {"VESA_800X600_60", 23, 800, 600},
    {"VESA_1024X768_60", 24, 1024, 768}, {"VESA_1280X720_60", 25, 1280, 720},
    {"VESA_1280X800_60", 26, 1280, 800}, {"VESA_1280X1024_60", 27, 1280, 1024},
    {"VESA_1360X768_60", 28, 1360, 768}, {"VESA_1366X768_60", 29, 1366, 768},
    {"VESA_1400X1050_60", 30, 1400, 1050}, {"VESA_1440X900_60", 31, 1440, 900},
    {"VESA_1440X900_60_RB", 32, 1440, 900}, {"VESA_1600X900_60_RB", 33, 1600, 900},
    {"VESA_1600X1200_60", 34, 1600, 1200}, {"VESA_1680X1050_60", 35, 1680, 1050},
    {"VESA_1680X1050_60_RB", 36, 1680, 1050}, {"VESA_1920X1080_60", 37, 1920, 1080},
    {"VESA_1920X1200_60", 38, 1920, 1200}, {"VESA_1920X1440_60", 39, 1920, 1440},
    {"VESA_2048X1152_60", 40, 2048, 1152}, {"VESA_2560X1440_60_RB", 41, 2560, 1440},
    {"VESA_2560X1600_60_RB", 42, 2560, 1600}, {"3840X2160_24", 64, 3840, 2160},
    {"3840X2160_25", 65, 3840, 2160}, {"3840X2160_30", 66, 3840, 2160},
    {"3840X2160_50", 67, 3840, 2160}, {"3840X2160_60", 68, 3840, 2160},
    {"4096X2160_24", 69, 4096, 2160}, {"4096X2160_25", 70, 4096, 2160},
    {"4096X2160_30", 71, 4096, 2160}, {"4096X2160_50", 72, 4096, 2160},
    {"4096X2160_60", 73, 4096, 2160}, {"3840X2160_23_976", 74, 3840, 2160},
    {"3840X2160_29_97", 75, 3840, 2160}, {"720P_59_94", 76, 1280, 720},
    {"1080P_59_94", 77, 1920, 1080}, {"1080P_29_97", 78, 1920, 1080},
    {"1080P_23_976", 79, 1920, 1080}, {"1080i_59_94", 80, 1920, 1080}, {"BUTT", 81, 0, 0},
};

const char *audio_libs[] = {
    "libHA.AUDIO.AMRWB.codec.so",        "libHA.AUDIO.MP3.decode.so",
    "libHA.AUDIO.MP2.decode.so",         "libHA.AUDIO.AAC.decode.so",
    "libHA.AUDIO.DOLBYTRUEHD.decode.so", "libHA.AUDIO.TRUEHDPASSTHROUGH.decode.so",
    "libHA.AUDIO.AMRNB.codec.so",        "libHA.AUDIO.COOK.decode.so",
    "libHA.AUDIO.VOICE.codec.so",        "libHA.AUDIO.G711.codec.so",
    "libHA.AUDIO.DTSHD.decode.so",       "libHA.AUDIO.DTSM6.decode.so",
    "libHA.AUDIO.DTSPASSTHROUGH.decode.so", "libHA.AUDIO.AC3PASSTHROUGH.decode.so",
    "libHA.AUDIO.PCM.decode.so",         "libHA.AUDIO.OPUS.codec.so",
    "libHA.AUDIO.VORBIS.codec.so",
};

const uint32_t hd_disp = 1;
const uint32_t sd_disp = 0;
const uint32_t snd_dev = 0;
const uint32_t hdmi_id = 0;

void monitor_register_codecs()
{
    for (const char *lib : audio_libs)
        soc::get_kit().register_audio_lib(lib);
}

// Configures and starts the HDMI output for the sink now connected; a sink without HDMI (DVI)
// gets picture only.
void hdmi_hotplug_proc()
{
    soc::kit &kit = soc::get_kit();
    soc::hdmi_status status;
    kit.hdmi_get_status(hdmi_id, &status);
    if (!status.connected) {
        printf("No Connect\n");
        return;
    }
    soc::hdmi_attr attr;
    kit.hdmi_get_attr(hdmi_id, &attr);
    soc::hdmi_sink_cap cap;
    if (kit.hdmi_get_sink_cap(hdmi_id, &cap) != 0) {
        attr.enable_hdmi = true;
    } else if (cap.supports_hdmi) {
        attr.enable_hdmi = true;
        if (!cap.supports_yuv444)
            attr.vid_out_mode = soc::hdmi_vid_rgb444;
    } else {
        attr.enable_hdmi = false;
        attr.vid_out_mode = soc::hdmi_vid_rgb444;
    }
    if (attr.enable_hdmi) {
        attr.enable_audio = true;
        attr.enable_video = true;
        attr.enable_aud_infoframe = true;
        attr.enable_avi_infoframe = true;
    } else {
        attr.enable_audio = false;
        attr.enable_video = true;
        attr.enable_aud_infoframe = false;
        attr.enable_avi_infoframe = false;
        attr.vid_out_mode = soc::hdmi_vid_rgb444;
    }
    kit.hdmi_set_attr(hdmi_id, attr);
    kit.hdmi_start(hdmi_id);
}

void hdmi_unplug_proc()
{
    soc::get_kit().hdmi_stop(hdmi_id);
}

bool valid_window(int wnd)
{
    return wnd >= 0 && wnd < monitor_max_windows;
}

// wndnum comes from the settings file and the playlist page; the tables hold one window.
int clamp_count(int count, int max, const char *what)
{
    int n = count < 1 ? 1 : (count > max ? max : count);
    if (n != count)
        weblog_write("%s count %d out of range, using %d", what, count, n);
    return n;
}

int push_unit(int wnd, uint32_t buf, const uint8_t *data, int len, int64_t pts_ms, const char *name)
{
    if (!valid_window(wnd) || !windows[wnd].avplay || !data || len <= 0)
        return -1;
    soc::kit &kit = soc::get_kit();
    uint32_t avplay = windows[wnd].avplay;
    uint8_t *dst = nullptr;
    uint32_t ret = kit.av_get_buf(avplay, buf, (uint32_t)len, &dst, 0);
    // A unit larger than the whole buffer would be retried for ever.
    if (ret == soc::err_too_large)
        return -1;
    if (ret != 0)
        return 1;
    memcpy(dst, data, (size_t)len);
    ret = kit.av_put_buf(avplay, buf, (uint32_t)len, (uint32_t)pts_ms);
    if (ret != 0) {
        weblog_write("%s chn:%d put buffer failed:%08X", name, wnd, ret);
        return -1;
    }
    return 0;
}

} // namespace

int name2vo(const char *name, uint32_t *value)
{
    std::string full = std::string("HI_UNF_ENC_FMT_") + (name ? name : "");
    for (const vo_format &f : vo_formats) {
        if (full.compare(15, std::string::npos, f.name) == 0) {
            weblog_write("name2vo %s succeed %d", full.c_str(), (int)f.value);
            *value = f.value;
            return 0;
        }
    }
    weblog_write("name2vo %s failed", full.c_str());
    *value = 0;
    return -1;
}

bool vo_name_known(const std::string &name)
{
    for (const vo_format &f : vo_formats)
        if (name == f.name)
            return f.width > 0;
    return false;
}

int name2size(const char *name, int *width, int *height)
{
    uint32_t value = 0;
    int ret = name2vo(name, &value);
    *width = 1920;
    *height = 1080;
    for (const vo_format &f : vo_formats) {
        if (f.value == value && f.width > 0 && f.height > 0) {
            *width = f.width;
            *height = f.height;
        }
    }
    return ret;
}

int monitor_init(const char *hd_name, const char *sd_name, int hdr_mode)
{
    (void)hdr_mode;
    soc::kit &kit = soc::get_kit();
    kit.sys_init();
    monitor_register_codecs();

    uint32_t hd_fmt = 0, sd_fmt = 0;
    name2vo(hd_name, &hd_fmt);
    name2vo(sd_name, &sd_fmt);

    MONITOR_CHECK(kit.ao_init());
    soc::snd_attr snd;
    MONITOR_CHECK(kit.snd_get_default_attr(snd_dev, &snd));
    snd.port_count = 2;
    snd.ports[0] = soc::snd_port();
    snd.ports[0].kind = soc::snd_port_hdmi;
    snd.ports[0].id = 0;
    snd.ports[1] = soc::snd_port();
    snd.ports[1].kind = soc::snd_port_i2s;
    snd.ports[1].id = 0;
    snd.ports[1].i2s.master = 1;
    snd.ports[1].i2s.mode = 0;
    snd.ports[1].i2s.mclk_sel = 1;
    snd.ports[1].i2s.bclk_sel = 2;
    snd.ports[1].i2s.channels = 2;
    snd.ports[1].i2s.bit_depth = 16;
    snd.ports[1].i2s.rising_edge = 1;
    snd.ports[1].i2s.pcm_delay_cycle = 0;
    snd.sample_rate = 48000;
    MONITOR_CHECK(kit.snd_open(snd_dev, snd));

    kit.vo_init(0);
    kit.disp_init();
    kit.pq_init();
    soc::disp_intf intf;
    intf.type = 0;
    intf.id = 0;
    MONITOR_CHECK(kit.disp_attach_intf(hd_disp, &intf, 1));
    MONITOR_CHECK(kit.disp_attach(sd_disp, hd_disp));
    MONITOR_CHECK(kit.disp_set_format(sd_disp, sd_fmt));
    MONITOR_CHECK(kit.disp_open(sd_disp));
    MONITOR_CHECK(kit.disp_set_format(hd_disp, hd_fmt));
    MONITOR_CHECK(kit.disp_open(hd_disp));

    int w = 0, h = 0;
    name2size(hd_name, &w, &h);
    if (w > 1920 || h > 1080) {
        w = 1920;
        h = 1080;
    }
    MONITOR_CHECK(kit.disp_set_virtual_screen(hd_disp, (uint32_t)w, (uint32_t)h));

    MONITOR_CHECK(kit.hdmi_init());
    MONITOR_CHECK(kit.hdmi_open(hdmi_id, 1));
    kit.hdmi_reg_callback(hdmi_id, hdmi_callback_record);
    hdmi_hotplug_proc();

    MONITOR_CHECK(kit.av_init());
    MONITOR_CHECK(kit.venc_init());

    // The real driver's HDMI interrupt setting; harmless where the file does not exist. A device
    // command: on a PC outside a devbox it would write into the host's /proc.
    device_command("echo emi 0 > /proc/msp/hdmi0", false);
    return 0;
}

int monitor_deinit()
{
    soc::kit &kit = soc::get_kit();
    kit.hdmi_unreg_callback(hdmi_id, hdmi_callback_record);
    kit.av_deinit();
    kit.disp_deinit();
    kit.pq_deinit();
    kit.win_deinit();
    kit.hdmi_stop(hdmi_id);
    kit.hdmi_close(hdmi_id);
    kit.snd_close(snd_dev);
    kit.venc_deinit();
    kit.sys_deinit();
    return 0;
}

int monitor_openwnds(int count, const char *hd_name)
{
    (void)hd_name;
    int n = clamp_count(count, monitor_max_windows, "monitor_openwnds");
    for (int i = 0; i < n; i++)
        monitor_createwnd(i, 0, 0, 0, 0, soc::vdec_h264);
    return 0;
}

int monitor_closewnds(int count)
{
    int n = clamp_count(count, monitor_max_windows, "monitor_closewnds");
    for (int i = 0; i < n; i++)
        monitor_destroywnd(i);
    return 0;
}

int monitor_createwnd(int wnd, int x, int y, int w, int h, uint32_t vdec_type)
{
    if (!valid_window(wnd))
        return -1;
    soc::kit &kit = soc::get_kit();
    monitor_window &mw = windows[wnd];

    soc::av_config config;
    MONITOR_CHECK(kit.av_get_default_config(soc::av_stream_es, &config));
    MONITOR_CHECK(kit.av_create(config, &mw.avplay));

    soc::av_sync_attr sync;
    MONITOR_CHECK(kit.av_get_sync_attr(mw.avplay, &sync));
    sync.ref = soc::av_sync_audio;
    sync.quick_output = low_delay != 0;
    MONITOR_CHECK(kit.av_set_sync_attr(mw.avplay, sync));

    MONITOR_CHECK(kit.av_chn_open(mw.avplay, soc::av_chn_audio));
    soc::track_attr track;
    MONITOR_CHECK(kit.track_get_default_attr(soc::track_master, &track));
    MONITOR_CHECK(kit.track_create(snd_dev, track, &mw.master_track));
    MONITOR_CHECK(kit.snd_attach(mw.master_track, mw.avplay));
    // Carries the window's sound for a hardware audio encoder, which is not used.
    MONITOR_CHECK(kit.track_get_default_attr(soc::track_virtual, &track));
    track.buffer_bytes = 0x40000;
    MONITOR_CHECK(kit.track_create(snd_dev, track, &mw.virt_track));
    MONITOR_CHECK(kit.snd_attach(mw.virt_track, mw.avplay));

    soc::av_adec_attr adec;
    MONITOR_CHECK(kit.av_get_adec_attr(mw.avplay, &adec));
    adec.codec = soc::adec_pcm;
    adec.mode = 0;
    adec.channels = 2;
    adec.interleaved = true;
    adec.bits = 16;
    adec.sample_rate = 48000;
    memset(adec.extra, 0, sizeof adec.extra);
    memset(adec.codec_private, 0, sizeof adec.codec_private);
    const uint32_t format[3] = {2, 48000, 16}; // channels, samples per second, bits per sample
    memcpy(adec.codec_private, format, sizeof format);
    MONITOR_CHECK(kit.av_set_adec_attr(mw.avplay, adec));
    MONITOR_CHECK(kit.av_start(mw.avplay, soc::av_chn_audio));

    MONITOR_CHECK(kit.av_chn_open(mw.avplay, soc::av_chn_video));
    soc::av_vdec_attr vdec;
    MONITOR_CHECK(kit.av_get_vdec_attr(mw.avplay, &vdec));
    MONITOR_CHECK(kit.av_get_vdec_attr(mw.avplay, &mw.kept_vdec));
    vdec.type = vdec_type;
    MONITOR_CHECK(kit.av_set_vdec_attr(mw.avplay, vdec));

    soc::win_attr attr;
    attr.disp = hd_disp;
    attr.is_virtual = false;
    attr.out.x = x;
    attr.out.y = y;
    attr.out.w = w;
    attr.out.h = h;
    MONITOR_CHECK(kit.win_create(attr, &mw.hd_win));
    MONITOR_CHECK(kit.win_attach(mw.hd_win, mw.avplay));
    MONITOR_CHECK(kit.win_set_enable(mw.hd_win, true));
    attr.disp = sd_disp;
    attr.is_virtual = true;
    MONITOR_CHECK(kit.win_create(attr, &mw.virt_win));
    MONITOR_CHECK(kit.win_attach(mw.virt_win, mw.avplay));
    MONITOR_CHECK(kit.win_set_enable(mw.virt_win, true));

    soc::av_frame_rate rate;
    rate.type = 0;
    rate.rate = 60;
    rate.decimal = 1;
    MONITOR_CHECK(kit.av_set_frame_rate(mw.avplay, rate));
    MONITOR_CHECK(kit.av_set_low_delay(mw.avplay, low_delay != 0));
    MONITOR_CHECK(kit.av_set_overflow(mw.avplay, 0));

    MONITOR_CHECK(kit.av_start(mw.avplay, soc::av_chn_video));
    return 0;
}

int monitor_destroywnd(int wnd)
{
    if (!valid_window(wnd))
        return -1;
    soc::kit &kit = soc::get_kit();
    monitor_window &mw = windows[wnd];
    MONITOR_CHECK(kit.snd_detach(mw.master_track, mw.avplay));
    MONITOR_CHECK(kit.track_destroy(mw.master_track));
    MONITOR_CHECK(kit.snd_detach(mw.virt_track, mw.avplay));
    MONITOR_CHECK(kit.track_destroy(mw.virt_track));
    MONITOR_CHECK(kit.win_set_enable(mw.hd_win, false));
    MONITOR_CHECK(kit.win_detach(mw.hd_win, mw.avplay));
    MONITOR_CHECK(kit.win_set_enable(mw.virt_win, false));
    MONITOR_CHECK(kit.win_detach(mw.virt_win, mw.avplay));
    soc::av_stop_opt stop;
    stop.timeout_ms = 0;
    stop.mode = soc::av_stop_black;
    MONITOR_CHECK(kit.av_stop(mw.avplay, soc::av_chn_video, &stop));
    MONITOR_CHECK(kit.av_stop(mw.avplay, soc::av_chn_audio, nullptr));
    MONITOR_CHECK(kit.av_chn_close(mw.avplay, soc::av_chn_audio));
    MONITOR_CHECK(kit.av_chn_close(mw.avplay, soc::av_chn_video));
    MONITOR_CHECK(kit.av_destroy(mw.avplay));
    mw.avplay = 0;
    mw.master_track = 0;
    mw.virt_track = 0;
    return 0;
}

int monitor_pushvideo(int wnd, const uint8_t *data, int len, int64_t pts_ms)
{
    return push_unit(wnd, soc::av_buf_video, data, len, pts_ms, "monitor_pushvideo");
}

int monitor_pushaudio(int wnd, const uint8_t *pcm, int len, int64_t pts_ms)
{
    return push_unit(wnd, soc::av_buf_audio, pcm, len, pts_ms, "monitor_pushaudio");
}

int monitor_getstatus(int wnd, decoder_status *status)
{
    if (!valid_window(wnd) || !windows[wnd].avplay || !status)
        return -1;
    soc::av_status st;
    if (soc::get_kit().av_get_status(windows[wnd].avplay, &st) != 0)
        return -1;
    memcpy(status->word, st.words, sizeof status->word);
    return 0;
}

int monitor_resetwnd(int wnd, int img_codeid)
{
    if (!valid_window(wnd))
        return -1;
    uint32_t type;
    switch (img_codeid) {
    case img_codec_h264: type = soc::vdec_h264; break;
    case img_codec_h265: type = soc::vdec_h265; break;
    case img_codec_mpeg2: type = soc::vdec_mpeg2; break;
    case img_codec_mjpeg: type = soc::vdec_mjpeg; break;
    case img_codec_mpeg4: type = soc::vdec_mpeg4; break;
    case img_codec_other:
    case img_codec_avs: type = soc::vdec_avs; break;
    default: type = (uint32_t)img_codeid; break;
    }
    soc::kit &kit = soc::get_kit();
    monitor_window &mw = windows[wnd];
    soc::av_stop_opt stop;
    stop.mode = soc::av_stop_black;
    kit.av_stop(mw.avplay, soc::av_chn_video, &stop);
    kit.av_stop(mw.avplay, soc::av_chn_audio, nullptr);
    mw.kept_vdec.type = type;
    kit.av_set_vdec_attr(mw.avplay, mw.kept_vdec);
    kit.av_start(mw.avplay, soc::av_chn_video);
    kit.av_start(mw.avplay, soc::av_chn_audio);
    return 0;
}

int monitor_clearwnd(int wnd)
{
    if (!valid_window(wnd))
        return -1;
    soc::kit &kit = soc::get_kit();
    uint32_t avplay = windows[wnd].avplay;
    soc::av_stop_opt stop;
    stop.mode = soc::av_stop_black;
    kit.av_stop(avplay, soc::av_chn_video, &stop);
    kit.av_stop(avplay, soc::av_chn_audio, nullptr);
    kit.av_start(avplay, soc::av_chn_video);
    kit.av_start(avplay, soc::av_chn_audio);
    return 0;
}

int monitor_setpicture(int brightness, int contrast, int hue, int saturation)
{
    soc::kit &kit = soc::get_kit();
    kit.disp_set_brightness(hd_disp, (uint32_t)brightness);
    kit.disp_set_contrast(hd_disp, (uint32_t)contrast);
    kit.disp_set_hue(hd_disp, (uint32_t)hue);
    kit.disp_set_saturation(hd_disp, (uint32_t)saturation);
    return 0;
}

int monitor_getvosize(int *width, int *height)
{
    name2size(hdmi_vo.c_str(), width, height);
    return 0;
}

int monitor_openaencs()
{
    return 0;
}

int monitor_closeaencs()
{
    return 0;
}

void HdmiEventProc(uint32_t event, void *priv)
{
    (void)priv;
    if (event == soc::hdmi_event_hotplug) {
        fputs("HdmiEventProc: HI_UNF_HDMI_EVENT_HOTPLUG\r", stdout);
        fflush(stdout);
        hdmi_hotplug_proc();
    } else if (event == soc::hdmi_event_no_plug) {
        fputs("HdmiEventProc: HI_UNF_HDMI_EVENT_NO_PLUG\r", stdout);
        fflush(stdout);
        hdmi_unplug_proc();
    }
}

// First match wins. 2560 x 1440 falls in the first row (level 12): the larger buffer never
// starves the encoder.
void venc_level_for_size(uint32_t w, uint32_t h, uint32_t *level, uint32_t *buffer_bytes)
{
    if (w > 2160 || h > 2160) {
        *level = 12;
        *buffer_bytes = 13271040;
    } else if (w > 1920 || h > 1088) {
        *level = 11;
        *buffer_bytes = 6998400;
    } else if (w > 1280) {
        *level = 4;
        *buffer_bytes = 4147200;
    } else if (w > 720) {
        *level = 3;
        *buffer_bytes = 1843200;
    } else if (w > 352) {
        *level = 2;
        *buffer_bytes = 829440;
    } else {
        *level = 1;
        *buffer_bytes = 202752;
    }
}

int monitor_openvenc(int chn, const output_config &cfg)
{
    if (chn < 0 || chn >= monitor_max_vencs)
        return -1;
    soc::kit &kit = soc::get_kit();
    soc::venc_attr attr;
    MONITOR_CHECK(kit.venc_get_default_attr(&attr));
    attr.codec = (uint32_t)cfg.venc_codec;
    attr.width = (uint32_t)cfg.venc_prefer_width;
    attr.height = (uint32_t)cfg.venc_prefer_height;
    venc_level_for_size(attr.width, attr.height, &attr.level, &attr.stream_buffer);
    attr.profile = (uint32_t)cfg.venc_profile;
    attr.rotation = 0;
    attr.slice_split = 0;
    attr.bitrate = (uint32_t)cfg.venc_bitrate << 10;
    attr.target_fps = (uint32_t)cfg.venc_prefer_framerate;
    attr.input_fps = (uint32_t)cfg.venc_prefer_framerate;
    attr.gop = (uint32_t)cfg.venc_gop;
    attr.quick_encode = 1;
    attr.tuning = 20;
    venc_handles[chn] = 0;
    MONITOR_CHECK(kit.venc_create(attr, &venc_handles[chn]));
    MONITOR_CHECK(kit.venc_attach_input(venc_handles[chn], windows[chn].virt_win));
    MONITOR_CHECK(kit.venc_start(venc_handles[chn]));
    // The pull thread parses units by the codec the encoder runs, not by a setting saved since.
    venc_codecs[chn] = cfg.venc_codec;
    weblog_write("monitor_openvenc chn:%d HI_HANDLE:%d", chn, (int)venc_handles[chn]);
    return 0;
}

int monitor_closevenc(int chn)
{
    if (chn < 0 || chn >= monitor_max_vencs)
        return -1;
    soc::kit &kit = soc::get_kit();
    uint32_t handle = venc_handles[chn];
    MONITOR_CHECK(kit.venc_stop(handle));
    MONITOR_CHECK(kit.venc_detach_input(handle));
    MONITOR_CHECK(kit.venc_destroy(handle));
    MONITOR_CHECK(kit.win_destroy(windows[0].virt_win));
    windows[0].virt_win = 0;
    venc_handles[chn] = 0;
    weblog_write("monitor_closevenc chn:%d HI_HANDLE:%d", chn, (int)handle);
    return 0;
}

int monitor_openvencs(int count)
{
    int n = clamp_count(count, monitor_max_vencs, "monitor_openvencs");
    for (int i = 0; i < n; i++)
        monitor_openvenc(i, input_cfg[0].outputs[i]);
    return 0;
}

int monitor_closevencs(int count)
{
    int n = clamp_count(count, monitor_max_vencs, "monitor_closevencs");
    for (int i = 0; i < n; i++)
        monitor_closevenc(i);
    return 0;
}

int monitor_setsourcefps(int chn, int fps)
{
    weblog_write("monitor_setsourcefps chn:%d fps:%d", chn, fps);
    if (chn < 0 || chn >= monitor_max_vencs)
        return -1;
    soc::kit &kit = soc::get_kit();
    soc::venc_attr attr;
    if (kit.venc_get_attr(venc_handles[chn], &attr) != 0)
        return 0;
    uint32_t prefer = (uint32_t)input_cfg[0].outputs[chn].venc_prefer_framerate;
    attr.input_fps = (uint32_t)fps;
    attr.target_fps = (uint32_t)fps < prefer ? (uint32_t)fps : prefer;
    kit.venc_set_attr(venc_handles[chn], attr);
    return 0;
}

uint32_t monitor_venc_handle(int chn)
{
    return chn >= 0 && chn < monitor_max_vencs ? venc_handles[chn] : 0;
}

int monitor_venc_codec(int chn)
{
    return chn >= 0 && chn < monitor_max_vencs ? venc_codecs[chn] : 0;
}
