// monitor.h - the AV pipeline over the SoC media kit: displays, sound, one player per display window,
// HDMI hot plug, and the hardware video encoders that read the windows' virtual copies.
#pragma once
#include <cstdint>
#include <string>

struct output_config;

// Windows and encoder channels the handle tables hold.
enum { monitor_max_windows = 1, monitor_max_vencs = 1 };

// The player's buffer state, twelve words: 0 buffered video ms, 1 buffered audio ms, 2/3 video/audio
// buffer size, 4/5 bytes in use, 6/7 bytes free, 8 to 11 the kit's sync and run state (10 is the
// audio-to-video difference in ms).
struct decoder_status {
    uint32_t word[12];
};

// Display format names without the kit's "HI_UNF_ENC_FMT_" prefix.
int name2vo(const char *name, uint32_t *value);
int name2size(const char *name, int *width, int *height);
// True when the name is a display format of the kit (BUTT, the table's end mark, is not one).
bool vo_name_known(const std::string &name);

int monitor_init(const char *hd_name, const char *sd_name, int hdr_mode);
int monitor_deinit();
int monitor_openwnds(int count, const char *hd_name);
int monitor_closewnds(int count);
int monitor_createwnd(int wnd, int x, int y, int w, int h, uint32_t vdec_type);
int monitor_destroywnd(int wnd);
// 0 queued, 1 no buffer space right now (retry or drop), -1 refused or failed.
int monitor_pushvideo(int wnd, const uint8_t *data, int len, int64_t pts_ms);
int monitor_pushaudio(int wnd, const uint8_t *pcm, int len, int64_t pts_ms);
int monitor_getstatus(int wnd, decoder_status *status);
// img_codeid: 100 H.264, 101 H.265, 102 MPEG-2, 103 MJPEG, 104 MPEG-4, 105/106 AVS.
int monitor_resetwnd(int wnd, int img_codeid);
int monitor_clearwnd(int wnd);
int monitor_setpicture(int brightness, int contrast, int hue, int saturation);
int monitor_getvosize(int *width, int *height);
int monitor_openaencs();
int monitor_closeaencs();
// The kit calls it on its HDMI event thread.
void HdmiEventProc(uint32_t event, void *priv);

// Video encoders (one per group and stream; channel = group + stream).
int monitor_openvenc(int chn, const output_config &cfg);
int monitor_closevenc(int chn);
int monitor_openvencs(int count);
int monitor_closevencs(int count);
int monitor_setsourcefps(int chn, int fps);
// Capability level and stream buffer bytes of the encoder for a picture size.
void venc_level_for_size(uint32_t width, uint32_t height, uint32_t *level, uint32_t *buffer_bytes);
// The channel's encoder handle (0: none) and the codec it was opened with (4 or 36).
uint32_t monitor_venc_handle(int chn);
int monitor_venc_codec(int chn);
