// soft_soc.h - the media kit made real on a PC, for running the program inside a devbox: players
// that decode with libavcodec on a presentation clock, an HDMI output with an overlay plane, a
// simulated HDMI sink, encoders over libx264/libx265, and a control channel for tests.
#pragma once
#include "kit.h"
#include <memory>
#include <mutex>
#include <string>

namespace soc {

struct soft_state;

class soft_soc : public kit {
public:
    // ctl_path: the control channel's unix socket (none when empty), served from construction on.
    explicit soft_soc(const std::string &ctl_path = "/tmp/softsoc.ctl");
    ~soft_soc() override;

    uint32_t sys_init() override;
    uint32_t sys_deinit() override;
    uint32_t register_audio_lib(const char *file_name) override;

    uint32_t ao_init() override;
    uint32_t snd_get_default_attr(uint32_t snd, snd_attr *attr) override;
    uint32_t snd_open(uint32_t snd, const snd_attr &attr) override;
    uint32_t snd_close(uint32_t snd) override;
    uint32_t track_get_default_attr(uint32_t type, track_attr *attr) override;
    uint32_t track_create(uint32_t snd, const track_attr &attr, uint32_t *track) override;
    uint32_t track_destroy(uint32_t track) override;
    uint32_t snd_attach(uint32_t track, uint32_t avplay) override;
    uint32_t snd_detach(uint32_t track, uint32_t avplay) override;

    uint32_t vo_init(uint32_t mode) override;
    uint32_t disp_init() override;
    uint32_t pq_init() override;
    uint32_t disp_deinit() override;
    uint32_t pq_deinit() override;
    uint32_t disp_attach_intf(uint32_t disp, const disp_intf *intf, uint32_t count) override;
    uint32_t disp_attach(uint32_t src, uint32_t dst) override;
    uint32_t disp_set_format(uint32_t disp, uint32_t format) override;
    uint32_t disp_open(uint32_t disp) override;
    uint32_t disp_set_virtual_screen(uint32_t disp, uint32_t width, uint32_t height) override;
    uint32_t disp_set_brightness(uint32_t disp, uint32_t value) override;
    uint32_t disp_set_contrast(uint32_t disp, uint32_t value) override;
    uint32_t disp_set_hue(uint32_t disp, uint32_t value) override;
    uint32_t disp_set_saturation(uint32_t disp, uint32_t value) override;

    uint32_t win_create(const win_attr &attr, uint32_t *win) override;
    uint32_t win_attach(uint32_t win, uint32_t avplay) override;
    uint32_t win_detach(uint32_t win, uint32_t avplay) override;
    uint32_t win_set_enable(uint32_t win, bool enable) override;
    uint32_t win_destroy(uint32_t win) override;
    uint32_t win_deinit() override;

    uint32_t av_init() override;
    uint32_t av_deinit() override;
    uint32_t av_get_default_config(uint32_t stream_type, av_config *config) override;
    uint32_t av_create(const av_config &config, uint32_t *avplay) override;
    uint32_t av_destroy(uint32_t avplay) override;
    uint32_t av_chn_open(uint32_t avplay, uint32_t chn) override;
    uint32_t av_chn_close(uint32_t avplay, uint32_t chn) override;
    uint32_t av_get_sync_attr(uint32_t avplay, av_sync_attr *attr) override;
    uint32_t av_set_sync_attr(uint32_t avplay, const av_sync_attr &attr) override;
    uint32_t av_get_adec_attr(uint32_t avplay, av_adec_attr *attr) override;
    uint32_t av_set_adec_attr(uint32_t avplay, const av_adec_attr &attr) override;
    uint32_t av_get_vdec_attr(uint32_t avplay, av_vdec_attr *attr) override;
    uint32_t av_set_vdec_attr(uint32_t avplay, const av_vdec_attr &attr) override;
    uint32_t av_set_frame_rate(uint32_t avplay, const av_frame_rate &rate) override;
    uint32_t av_set_low_delay(uint32_t avplay, bool enable) override;
    uint32_t av_set_overflow(uint32_t avplay, uint32_t mode) override;
    uint32_t av_start(uint32_t avplay, uint32_t chn) override;
    uint32_t av_stop(uint32_t avplay, uint32_t chn, const av_stop_opt *opt) override;
    uint32_t av_get_buf(uint32_t avplay, uint32_t buf, uint32_t len, uint8_t **data,
                        uint32_t timeout_ms) override;
    uint32_t av_put_buf(uint32_t avplay, uint32_t buf, uint32_t len, uint32_t pts_ms) override;
    uint32_t av_get_status(uint32_t avplay, av_status *status) override;

    uint32_t venc_init() override;
    uint32_t venc_deinit() override;
    uint32_t venc_get_default_attr(venc_attr *attr) override;
    uint32_t venc_create(const venc_attr &attr, uint32_t *venc) override;
    uint32_t venc_destroy(uint32_t venc) override;
    uint32_t venc_attach_input(uint32_t venc, uint32_t win) override;
    uint32_t venc_detach_input(uint32_t venc) override;
    uint32_t venc_start(uint32_t venc) override;
    uint32_t venc_stop(uint32_t venc) override;
    uint32_t venc_get_attr(uint32_t venc, venc_attr *attr) override;
    uint32_t venc_set_attr(uint32_t venc, const venc_attr &attr) override;
    uint32_t venc_acquire(uint32_t venc, venc_stream *stream, uint32_t timeout_ms) override;
    uint32_t venc_release(uint32_t venc, const venc_stream &stream) override;

    uint32_t hdmi_init() override;
    uint32_t hdmi_open(uint32_t hdmi, uint32_t default_mode) override;
    uint32_t hdmi_close(uint32_t hdmi) override;
    uint32_t hdmi_start(uint32_t hdmi) override;
    uint32_t hdmi_stop(uint32_t hdmi) override;
    uint32_t hdmi_get_status(uint32_t hdmi, hdmi_status *status) override;
    uint32_t hdmi_get_attr(uint32_t hdmi, hdmi_attr *attr) override;
    uint32_t hdmi_set_attr(uint32_t hdmi, const hdmi_attr &attr) override;
    uint32_t hdmi_get_sink_cap(uint32_t hdmi, hdmi_sink_cap *cap) override;
    uint32_t hdmi_reg_callback(uint32_t hdmi, const hdmi_callback &cb) override;
    uint32_t hdmi_unreg_callback(uint32_t hdmi, const hdmi_callback &cb) override;

    uint32_t wdg_init() override;
    uint32_t wdg_set_timeout(uint32_t wdg, uint32_t ms) override;
    uint32_t wdg_enable(uint32_t wdg) override;
    uint32_t wdg_clear(uint32_t wdg) override;
    uint32_t wdg_disable(uint32_t wdg) override;

    // The control channel's commands ("status", "snapshot FILE.png", "hdmi plug|unplug|dvi",
    // "fail CALL CODE"); the answer is one line without its line feed.
    std::string control(const std::string &line);
    // Displays, players (frames decoded, shown, dropped as late, sound played) and encoders
    // (units made, bytes queued, frames still waiting or being encoded, units acquired and not
    // yet released), as one JSON object.
    std::string status_json();
    // The HDMI output (picture with the overlay plane on top) as a PNG file; 0 or -1.
    int snapshot(const std::string &path);
    // "plug", "unplug" or "dvi": changes the simulated sink and raises the kit's event.
    int hdmi_sink(const std::string &what);
    // The next call of that kit method returns code; false for an unknown method name.
    bool fail_next(const std::string &call, uint32_t code);
    // Media time per wall time of the presentation clock; 1 unless a test runs media faster.
    void set_clock_rate(double rate);

private:
    uint32_t wdg_beat();

    std::mutex wdg_lock;
    bool wdg_ready = false;
    bool wdg_on = false;
    uint32_t wdg_timeout_ms = 0;

    std::unique_ptr<soft_state> st;
};

// The one soft SoC of the process.
soft_soc &soft_soc_instance();

} // namespace soc
