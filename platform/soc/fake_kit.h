// fake_kit.h - a media kit for unit tests: records every call and returns injected error codes.
#pragma once
#include "kit.h"
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace soc {

// Stands in for the media kit behind the kit interface, so code written against that interface
// runs without hardware and a test can see what it did. Calls that need no answer beyond a result
// code are written inline and just log their arguments; those that fill an output or keep state
// are in the source file. A test sets up answers and error codes first, runs the code under test,
// then reads the log and the last values given. State is kept once per kit, not per handle, so two
// players or encoders share the same stored attributes.
class fake_kit : public kit {
public:
    // The init and deinit calls keep no state: the fake does not check that they are paired or
    // come in order. A test checks order through call_names().
    uint32_t sys_init() override { return call("sys_init"); }
    uint32_t sys_deinit() override { return call("sys_deinit"); }
    uint32_t register_audio_lib(const char *file_name) override;

    uint32_t ao_init() override { return call("ao_init"); }
    uint32_t snd_get_default_attr(uint32_t snd, snd_attr *attr) override;
    uint32_t snd_open(uint32_t snd, const snd_attr &attr) override;
    uint32_t snd_close(uint32_t snd) override { return call("snd_close", {snd}); }
    uint32_t track_get_default_attr(uint32_t type, track_attr *attr) override;
    uint32_t track_create(uint32_t snd, const track_attr &attr, uint32_t *track) override;
    uint32_t track_destroy(uint32_t track) override { return call("track_destroy", {track}); }
    // Handles are logged as given and not checked against those handed out, so an unknown or
    // destroyed one is accepted too.
    uint32_t snd_attach(uint32_t track, uint32_t avplay) override
    {
        return call("snd_attach", {track, avplay});
    }
    uint32_t snd_detach(uint32_t track, uint32_t avplay) override
    {
        return call("snd_detach", {track, avplay});
    }

    uint32_t vo_init(uint32_t mode) override { return call("vo_init", {mode}); }
    uint32_t disp_init() override { return call("disp_init"); }
    uint32_t pq_init() override { return call("pq_init"); }
    uint32_t disp_deinit() override { return call("disp_deinit"); }
    uint32_t pq_deinit() override { return call("pq_deinit"); }
    uint32_t disp_attach_intf(uint32_t disp, const disp_intf *intf, uint32_t count) override;
    // Arguments are logged in the order of the parameters, here src and then dst, and tests
    // compare them by position.
    uint32_t disp_attach(uint32_t src, uint32_t dst) override { return call("disp_attach", {src, dst}); }
    uint32_t disp_set_format(uint32_t disp, uint32_t format) override
    {
        return call("disp_set_format", {disp, format});
    }
    uint32_t disp_open(uint32_t disp) override { return call("disp_open", {disp}); }
    uint32_t disp_set_virtual_screen(uint32_t disp, uint32_t width, uint32_t height) override
    {
        return call("disp_set_virtual_screen", {disp, width, height});
    }
    // Picture values are logged without a range check, so the record holds exactly what the caller
    // computed.
    uint32_t disp_set_brightness(uint32_t disp, uint32_t value) override
    {
        return call("disp_set_brightness", {disp, value});
    }
    uint32_t disp_set_contrast(uint32_t disp, uint32_t value) override
    {
        return call("disp_set_contrast", {disp, value});
    }
    uint32_t disp_set_hue(uint32_t disp, uint32_t value) override { return call("disp_set_hue", {disp, value}); }
    uint32_t disp_set_saturation(uint32_t disp, uint32_t value) override
    {
        return call("disp_set_saturation", {disp, value});
    }

    uint32_t win_create(const win_attr &attr, uint32_t *win) override;
    uint32_t win_attach(uint32_t win, uint32_t avplay) override { return call("win_attach", {win, avplay}); }
    uint32_t win_detach(uint32_t win, uint32_t avplay) override { return call("win_detach", {win, avplay}); }
    // A bool is logged as 1 or 0, since the record holds numbers only.
    uint32_t win_set_enable(uint32_t win, bool enable) override
    {
        return call("win_set_enable", {win, enable ? 1u : 0u});
    }
    uint32_t win_destroy(uint32_t win) override { return call("win_destroy", {win}); }
    uint32_t win_deinit() override { return call("win_deinit"); }

    uint32_t av_init() override { return call("av_init"); }
    uint32_t av_deinit() override { return call("av_deinit"); }
    uint32_t av_get_default_config(uint32_t stream_type, av_config *config) override;
    uint32_t av_create(const av_config &config, uint32_t *avplay) override;
    // Destroying a handle only logs it. The number is not used again, and the stored attributes
    // stay readable afterwards.
    uint32_t av_destroy(uint32_t avplay) override { return call("av_destroy", {avplay}); }
    uint32_t av_chn_open(uint32_t avplay, uint32_t chn) override { return call("av_chn_open", {avplay, chn}); }
    uint32_t av_chn_close(uint32_t avplay, uint32_t chn) override { return call("av_chn_close", {avplay, chn}); }
    uint32_t av_get_sync_attr(uint32_t avplay, av_sync_attr *attr) override;
    uint32_t av_set_sync_attr(uint32_t avplay, const av_sync_attr &attr) override;
    uint32_t av_get_adec_attr(uint32_t avplay, av_adec_attr *attr) override;
    uint32_t av_set_adec_attr(uint32_t avplay, const av_adec_attr &attr) override;
    uint32_t av_get_vdec_attr(uint32_t avplay, av_vdec_attr *attr) override;
    uint32_t av_set_vdec_attr(uint32_t avplay, const av_vdec_attr &attr) override;
    uint32_t av_set_frame_rate(uint32_t avplay, const av_frame_rate &rate) override;
    uint32_t av_set_low_delay(uint32_t avplay, bool enable) override
    {
        return call("av_set_low_delay", {avplay, enable ? 1u : 0u});
    }
    uint32_t av_set_overflow(uint32_t avplay, uint32_t mode) override
    {
        return call("av_set_overflow", {avplay, mode});
    }
    uint32_t av_start(uint32_t avplay, uint32_t chn) override { return call("av_start", {avplay, chn}); }
    uint32_t av_stop(uint32_t avplay, uint32_t chn, const av_stop_opt *opt) override;
    // Pairs with av_put_buf: the caller gets a buffer, writes into it and puts it back with the
    // same buf index. The timeout is logged but the fake does not wait.
    uint32_t av_get_buf(uint32_t avplay, uint32_t buf, uint32_t len, uint8_t **data,
                        uint32_t timeout_ms) override;
    uint32_t av_put_buf(uint32_t avplay, uint32_t buf, uint32_t len, uint32_t pts_ms) override;
    uint32_t av_get_status(uint32_t avplay, av_status *status) override;

    uint32_t venc_init() override { return call("venc_init"); }
    uint32_t venc_deinit() override { return call("venc_deinit"); }
    uint32_t venc_get_default_attr(venc_attr *attr) override;
    uint32_t venc_create(const venc_attr &attr, uint32_t *venc) override;
    uint32_t venc_destroy(uint32_t venc) override { return call("venc_destroy", {venc}); }
    uint32_t venc_attach_input(uint32_t venc, uint32_t win) override
    {
        return call("venc_attach_input", {venc, win});
    }
    // Takes no window, unlike venc_attach_input, so its record holds the encoder handle alone.
    uint32_t venc_detach_input(uint32_t venc) override { return call("venc_detach_input", {venc}); }
    uint32_t venc_start(uint32_t venc) override { return call("venc_start", {venc}); }
    uint32_t venc_stop(uint32_t venc) override { return call("venc_stop", {venc}); }
    uint32_t venc_get_attr(uint32_t venc, venc_attr *attr) override;
    uint32_t venc_set_attr(uint32_t venc, const venc_attr &attr) override;
    // Gives out queued units in order and returns err_no_data at once when none is left, whatever
    // the timeout. Each unit acquired has to go back through venc_release, or it stays counted in
    // streams_held().
    uint32_t venc_acquire(uint32_t venc, venc_stream *stream, uint32_t timeout_ms) override;
    uint32_t venc_release(uint32_t venc, const venc_stream &stream) override;

    uint32_t hdmi_init() override { return call("hdmi_init"); }
    uint32_t hdmi_open(uint32_t hdmi, uint32_t default_mode) override
    {
        return call("hdmi_open", {hdmi, default_mode});
    }
    uint32_t hdmi_close(uint32_t hdmi) override { return call("hdmi_close", {hdmi}); }
    uint32_t hdmi_start(uint32_t hdmi) override { return call("hdmi_start", {hdmi}); }
    uint32_t hdmi_stop(uint32_t hdmi) override { return call("hdmi_stop", {hdmi}); }
    uint32_t hdmi_get_status(uint32_t hdmi, hdmi_status *status) override;
    uint32_t hdmi_get_attr(uint32_t hdmi, hdmi_attr *attr) override;
    uint32_t hdmi_set_attr(uint32_t hdmi, const hdmi_attr &attr) override;
    uint32_t hdmi_get_sink_cap(uint32_t hdmi, hdmi_sink_cap *cap) override;
    uint32_t hdmi_reg_callback(uint32_t hdmi, const hdmi_callback &cb) override;
    // Needs the same handler and priv as the registration, otherwise the callback stays in place.
    uint32_t hdmi_unreg_callback(uint32_t hdmi, const hdmi_callback &cb) override;

    uint32_t wdg_init() override { return call("wdg_init"); }
    uint32_t wdg_set_timeout(uint32_t wdg, uint32_t ms) override
    {
        return call("wdg_set_timeout", {wdg, ms});
    }
    uint32_t wdg_enable(uint32_t wdg) override { return call("wdg_enable", {wdg}); }
    // Logged like the others and with no timer behind it: a missed clear has no effect here, so a
    // test looks at count("wdg_clear") instead.
    uint32_t wdg_clear(uint32_t wdg) override { return call("wdg_clear", {wdg}); }
    uint32_t wdg_disable(uint32_t wdg) override { return call("wdg_disable", {wdg}); }

    // One logged call. The arguments are widened to 64 bits so that handles, flags and stream ids
    // fit in one list; output pointers are not among them.
    struct record {
        std::string name;
        std::vector<uint64_t> args;
        // Filled for calls with a text argument, such as register_audio_lib, and empty for the
        // rest.
        std::string text;
    };

    // Every later call of that name returns code (0 clears it).
    void fail(const std::string &name, uint32_t code);
    std::vector<record> calls();
    // The names alone, in call order, which makes a whole start or stop sequence easy to compare
    // with an expected list.
    std::vector<std::string> call_names();
    size_t count(const std::string &name);
    void clear();

    // What the fake answers; tests set these before the calls.
    struct unit {
        // Handed to the acquirer unchanged; the fake does not interpret it or the bytes.
        uint32_t type;
        std::vector<uint8_t> bytes;
        uint32_t pts_ms;
    };
    // Copies the bytes, so the caller's vector may go away afterwards. Units come out first in,
    // first out.
    void queue_stream(uint32_t type, const std::vector<uint8_t> &bytes, uint32_t pts_ms);
    size_t streams_left();
    size_t streams_held();
    void set_status(const av_status &status);
    // cap_result is what hdmi_get_sink_cap returns when no code is injected for it. Calling this
    // does not run the callback; use fire_hdmi_event for that.
    void set_hdmi(const hdmi_status &status, const hdmi_sink_cap &cap, uint32_t cap_result = 0);
    // Runs the registered HDMI callback as the kit's thread would.
    void fire_hdmi_event(uint32_t event);

    // What the fake was given.
    hdmi_attr last_hdmi_attr();
    // The last_ getters return copies and log nothing, so checking a value does not disturb the
    // call list. Before any set or create they give the default attributes.
    venc_attr last_venc_attr();
    av_vdec_attr last_vdec_attr();
    av_sync_attr last_sync_attr();
    av_adec_attr last_adec_attr();
    std::vector<uint8_t> last_put(uint32_t buf);
    uint32_t last_put_pts(uint32_t buf);

protected:
    // Takes the lock itself, so it must not be called with the lock held. It is protected so that
    // a derived fake can log and inject errors in the same way.
    uint32_t call(const std::string &name, std::vector<uint64_t> args = {}, std::string text = {});

private:
    // The caller must hold the lock. The first handle is 0x101, and tracks, windows, players and
    // encoders draw from the same counter, so no two share a number and 0 is left to mean failure.
    uint32_t next_handle_locked() { return ++handles; }

    // Guards all the fields below, since the code under test may call from several threads while
    // the test reads.
    std::mutex lock;
    std::vector<record> log;
    // Holds nonzero codes only, because fail() erases the entry for 0. A missing name therefore
    // means success.
    std::map<std::string, uint32_t> failures;

    uint32_t handles = 0x100;
    std::deque<unit> streams;
    // Owns the bytes that acquired streams point to, keyed by stream id. A map is used because its
    // entries keep their address while others come and go.
    std::map<uint64_t, unit> held;
    // Raised before use, so the first id is 1. clear() does not reset it, so an id from before a
    // clear cannot match a unit acquired later.
    uint64_t stream_ids = 0;
    av_status status_words;
    // The starting HDMI answers, used until a test calls set_hdmi.
    hdmi_status hdmi_state{true, true};
    hdmi_sink_cap sink_cap{true, true};
    uint32_t sink_cap_result = 0;
    hdmi_attr hdmi_given;
    // Empty until a registration succeeds; fire_hdmi_event does nothing while the handler is null.
    hdmi_callback hdmi_cb;
    venc_attr venc_given;
    av_vdec_attr vdec_given;
    av_sync_attr sync_given;
    av_adec_attr adec_given;
    // The memory lent by av_get_buf, one per buf index. It is separate from put_bytes, so lending
    // a buffer again does not wipe the last data put.
    std::vector<uint8_t> scratch[2];
    // The size last lent for each index, and the upper limit for a put. It is not lowered by a
    // put, so a second put without a new get is checked against the same size.
    uint32_t scratch_len[2] = {};
    std::vector<uint8_t> put_bytes[2];
    uint32_t put_pts[2] = {};
};

} // namespace soc
