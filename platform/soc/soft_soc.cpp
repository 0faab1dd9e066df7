// soft_soc.cpp - the soft SoC: system, sound device and tracks, displays, HDMI transmitter, status
// and failure injection. The watchdog beats to the devbox supervisor, which restarts the program
// when the beats stop for the timeout, as the hardware would reset the device.
#include "soft_soc.h"
#include "soft_soc_impl.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace soc {

// Read by the devbox supervisor: the file holds the timeout in ms, its mtime is the last beat.
static const char *watchdog_beat_path = "/run/devbox/watchdog";

// fail_next accepts only the names in this table, so a kit method that is missing here cannot be
// made to fail. A method added to or renamed in the kit needs the same change here.
static const char *const kit_calls[] = {
    "sys_init", "sys_deinit", "register_audio_lib", "ao_init", "snd_get_default_attr", "snd_open",
    "snd_close", "track_get_default_attr", "track_create", "track_destroy", "snd_attach", "snd_detach",
    "vo_init", "disp_init", "pq_init", "disp_deinit", "pq_deinit", "disp_attach_intf", "disp_attach",
    "disp_set_format", "disp_open", "disp_set_virtual_screen", "disp_set_brightness",
    "disp_set_contrast", "disp_set_hue", "disp_set_saturation", "win_create", "win_attach",
    "win_detach", "win_set_enable", "win_destroy", "win_deinit", "av_init", "av_deinit",
    "av_get_default_config", "av_create", "av_destroy", "av_chn_open", "av_chn_close",
    "av_get_sync_attr", "av_set_sync_attr", "av_get_adec_attr", "av_set_adec_attr",
    "av_get_vdec_attr", "av_set_vdec_attr", "av_set_frame_rate", "av_set_low_delay",
    "av_set_overflow", "av_start", "av_stop", "av_get_buf", "av_put_buf", "av_get_status",
    "venc_init", "venc_deinit", "venc_get_default_attr", "venc_create", "venc_destroy",
    "venc_attach_input", "venc_detach_input", "venc_start", "venc_stop", "venc_get_attr",
    "venc_set_attr", "venc_acquire", "venc_release", "hdmi_init", "hdmi_open", "hdmi_close",
    "hdmi_start", "hdmi_stop", "hdmi_get_status", "hdmi_get_attr", "hdmi_set_attr",
    "hdmi_get_sink_cap", "hdmi_reg_callback", "hdmi_unreg_callback", "wdg_init", "wdg_set_timeout",
    "wdg_enable", "wdg_clear", "wdg_disable",
};

bool soft_known_call(const std::string &name)
{
    for (const char *c : kit_calls)
        if (name == c)
            return true;
    return false;
}

// The steady clock does not jump when the wall clock is set. Its zero point is arbitrary, so only
// differences between two results mean anything.
int64_t soft_now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Turns a display format number into width, height and refresh rate. A branch sets only what
// differs from 1920x1080 at 60: format 19 changes just the rate, to 24. A number without a branch,
// such as 50, gets the defaults, and disp_set_format has to refuse it.
void soft_format_size(uint32_t format, int *width, int *height, int *rate)
{
    static const int vesa[20][2] = {
        {800, 600},   {1024, 768},  {1280, 720},  {1280, 800},  {1280, 1024},
        {1360, 768},  {1366, 768},  {1400, 1050}, {1440, 900},  {1440, 900},
        {1600, 900},  {1600, 1200}, {1680, 1050}, {1680, 1050}, {1920, 1080},
        {1920, 1200}, {1920, 1440}, {2048, 1152}, {2560, 1440}, {2560, 1600},
    };
    static const int uhd_rates[5] = {24, 25, 30, 50, 60};
    int w = 1920, h = 1080, r = 60;
    if (format <= 6) {
        static const int rates[7] = {60, 50, 30, 25, 24, 60, 50};
        r = rates[format];
    } else if (format == 7 || format == 8 || format == 20 || format == 21 || format == 76) {
        w = 1280;
        h = 720;
        r = (format == 8 || format == 21) ? 50 : 60;
    } else if (format == 9 || (format >= 11 && format <= 13) || format == 17 || format == 18) {
        w = 720;
        h = 576;
        r = 50;
    } else if (format >= 14 && format <= 16) {
        w = 720;
        h = 480;
    } else if (format == 10 || format == 22) {
        w = 640;
        h = 480;
    } else if (format == 19) {
        r = 24;
    } else if (format >= 23 && format <= 42) {
        // The table starts at format 23, so format 37 reads row 14, 1920x1080, and format 42 reads
        // the last row, 19. The rate stays 60 for all of them.
        w = vesa[format - 23][0];
        h = vesa[format - 23][1];
    } else if (format >= 64 && format <= 73) {
        w = format < 69 ? 3840 : 4096;
        h = 2160;
        // Two runs of five share the rate table: 64 to 68 are 3840 wide, 69 to 73 are 4096 wide.
        // Format 71 gives (71 - 64) % 5 = 2, so 4096x2160 at 30.
        r = uhd_rates[(format - 64) % 5];
    } else if (format == 74 || format == 75) {
        w = 3840;
        h = 2160;
        r = format == 74 ? 24 : 30;
    } else if (format >= 77 && format <= 80) {
        static const int rates[4] = {60, 30, 24, 60};
        r = rates[format - 77];
    }
    *width = w;
    *height = h;
    *rate = r;
}

// Hands out the error that fail_next stored for this call and forgets it, so one injection fails
// one call. 0 means nothing is pending.
uint32_t soft_state::take_injected(const char *name)
{
    // The usual case, no injection pending, costs one atomic read and no mutex. Relaxed order is
    // enough because the map itself is only read under inject_lock; at worst a failure injected at
    // this very moment hits the next call.
    if (injected_count.load(std::memory_order_relaxed) == 0)
        return 0;
    std::lock_guard<std::mutex> g(inject_lock);
    auto it = injected.find(name);
    if (it == injected.end())
        return 0;
    uint32_t code = it->second;
    injected.erase(it);
    // The count has to stay equal to the size of the map. If it fell to 0 too early, the check at
    // the top would hide the entries still waiting.
    injected_count--;
    return code;
}

// The caller holds st->lock, since the map is read without locking here. The returned shared_ptr
// keeps the player alive after that lock is released, even if the player leaves the map; an
// unknown handle gives nullptr.
std::shared_ptr<soft_player> soft_state::player(uint32_t h)
{
    auto it = players.find(h);
    return it == players.end() ? nullptr : it->second;
}

std::shared_ptr<soft_venc> soft_state::venc(uint32_t h)
{
    auto it = vencs.find(h);
    return it == vencs.end() ? nullptr : it->second;
}

// For callers that do not hold the lock. The mutex is not recursive, so code already under it has
// to use venc() instead.
std::shared_ptr<soft_venc> soft_state::find_venc(uint32_t h)
{
    std::lock_guard<std::mutex> g(lock);
    return venc(h);
}

soft_soc &soft_soc_instance()
{
    // Built on the first call, which the language makes safe between threads, and destroyed when
    // the process exits.
    static soft_soc instance;
    return instance;
}

soft_soc::soft_soc(const std::string &ctl_path) : st(new soft_state(this, ctl_path))
{
    // Format 0 is 1920x1080 at 60. It is set before the control side starts, so the HD output has
    // a size by then.
    st->hd_set_format(0);
    st->ctl_start();
}

soft_soc::~soft_soc()
{
    // The control side and the HDMI thread stop first, while the players and encoders they might
    // reach still exist.
    st->ctl_stop();
    st->hdmi_thread_stop();
    std::vector<std::shared_ptr<soft_player>> players;
    std::vector<std::shared_ptr<soft_venc>> vencs;
    {
        // The objects are moved out of the maps under the lock, but their threads are stopped
        // after it is released. Waiting for a thread while holding a lock that the thread needs
        // would hang here.
        std::lock_guard<std::mutex> g(st->lock);
        for (auto &p : st->players)
            players.push_back(p.second);
        for (auto &v : st->vencs)
            vencs.push_back(v.second);
        st->players.clear();
        st->vencs.clear();
    }
    for (auto &p : players)
        st->player_stop_threads(*p);
    for (auto &v : vencs)
        st->venc_stop_thread(*v);
    st->hd_release();
}

void soft_soc::set_clock_rate(double rate)
{
    // A rate of 0, below 0, above 16 or NaN is ignored and the old rate stays.
    if (rate > 0 && rate <= 16)
        st->clock_rate = rate;
}

bool soft_soc::fail_next(const std::string &call, uint32_t code)
{
    if (!soft_known_call(call))
        return false;
    std::lock_guard<std::mutex> g(st->inject_lock);
    // Injecting again for a call that is still pending replaces its code, so the count grows only
    // for a new name.
    if (!st->injected.count(call))
        st->injected_count++;
    st->injected[call] = code;
    // Code 0 cancels a pending failure. With nothing pending, the count goes from 0 to 1 above and
    // back to 0 here, so both cases leave it equal to the size of the map.
    if (code == 0) {
        st->injected.erase(call);
        st->injected_count--;
    }
    return true;
}

// ---- system ------------------------------------------------------------------------------------

uint32_t soft_soc::sys_init()
{
    SOFT_INJECT();
    {
        std::lock_guard<std::mutex> g(st->lock);
        st->sys_ready = true;
    }
    // Started after the block above has released st->lock, so the lock is not held across the
    // thread start.
    st->hdmi_thread_start();
    return 0;
}

uint32_t soft_soc::sys_deinit()
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    // Only the flag and the library names are reset. Tracks and windows stay in their maps, and
    // the HDMI thread is stopped by the destructor, not here.
    st->sys_ready = false;
    st->audio_libs.clear();
    return 0;
}

// The plug-ins are the hardware's decoders; the soft SoC decodes PCM itself, so only the names
// are kept.
uint32_t soft_soc::register_audio_lib(const char *file_name)
{
    SOFT_INJECT();
    if (!file_name || !*file_name)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->sys_ready)
        return err_not_init;
    // The list is capped at 64 names. A further one still returns 0 but is not kept.
    if (st->audio_libs.size() < 64)
        st->audio_libs.push_back(file_name);
    return 0;
}

// ---- sound -------------------------------------------------------------------------------------

uint32_t soft_soc::ao_init()
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    st->ao_ready = true;
    return 0;
}

uint32_t soft_soc::snd_get_default_attr(uint32_t snd, snd_attr *attr)
{
    SOFT_INJECT();
    if (snd != 0 || !attr)
        return err_invalid_param;
    *attr = snd_attr();
    // One HDMI port at 48000 Hz: this passes the checks of snd_open unchanged, and 48000 is the
    // only rate accepted there.
    attr->port_count = 1;
    attr->ports[0].kind = snd_port_hdmi;
    attr->sample_rate = 48000;
    return 0;
}

uint32_t soft_soc::snd_open(uint32_t snd, const snd_attr &attr)
{
    SOFT_INJECT();
    // At most 4 ports, the size of the array in snd_attr. Opening an already open device is
    // allowed and replaces its attributes.
    if (snd != 0 || attr.port_count == 0 || attr.port_count > 4 || attr.sample_rate != 48000)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->ao_ready)
        return err_not_init;
    st->snd = attr;
    st->snd_opened = true;
    return 0;
}

uint32_t soft_soc::snd_close(uint32_t snd)
{
    SOFT_INJECT();
    if (snd != 0)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->snd_opened)
        return err_not_init;
    // Existing tracks survive the close; only track_create is refused until the next snd_open.
    st->snd_opened = false;
    return 0;
}

uint32_t soft_soc::track_get_default_attr(uint32_t type, track_attr *attr)
{
    SOFT_INJECT();
    if (type > track_virtual || !attr)
        return err_invalid_param;
    attr->type = type;
    // 65536 bytes are about 341 ms of 48 kHz 16-bit stereo, which runs at 192 bytes per ms.
    attr->buffer_bytes = 0x10000;
    return 0;
}

uint32_t soft_soc::track_create(uint32_t snd, const track_attr &attr, uint32_t *track)
{
    SOFT_INJECT();
    if (snd != 0 || !track || attr.type > track_virtual)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->snd_opened)
        return err_not_init;
    soft_track t;
    // new_handle_locked is called with st->lock held. A track, a window and an encoder all use 0
    // as "nothing attached", so 0 has to stay out of use as a handle.
    t.handle = st->new_handle_locked();
    t.attr = attr;
    st->tracks[t.handle] = t;
    *track = t.handle;
    return 0;
}

uint32_t soft_soc::track_destroy(uint32_t track)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    // erase returns how many entries it removed, so an unknown or already destroyed handle gives
    // the error.
    return st->tracks.erase(track) ? 0 : (uint32_t)err_invalid_handle;
}

uint32_t soft_soc::snd_attach(uint32_t track, uint32_t avplay)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    auto it = st->tracks.find(track);
    // Both handles have to exist. A track that already has a player is switched to the new one
    // without a detach.
    if (it == st->tracks.end() || !st->player(avplay))
        return err_invalid_handle;
    it->second.avplay = avplay;
    return 0;
}

uint32_t soft_soc::snd_detach(uint32_t track, uint32_t avplay)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    auto it = st->tracks.find(track);
    // The caller has to name the player that is attached now. The test for 0 is needed because a
    // detached track holds 0, and snd_detach(track, 0) would otherwise match it and succeed.
    if (it == st->tracks.end() || it->second.avplay != avplay || avplay == 0)
        return err_invalid_handle;
    it->second.avplay = 0;
    return 0;
}

// ---- displays ----------------------------------------------------------------------------------

uint32_t soft_soc::vo_init(uint32_t mode)
{
    SOFT_INJECT();
    if (mode != 0)
        return err_not_supported;
    std::lock_guard<std::mutex> g(st->lock);
    st->vo_ready = true;
    return 0;
}

uint32_t soft_soc::disp_init()
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    st->disp_ready = true;
    return 0;
}

uint32_t soft_soc::pq_init()
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    // Picture quality comes up after the displays. Going down, pq_deinit looks only at pq_ready,
    // so it works before or after disp_deinit.
    if (!st->disp_ready)
        return err_not_init;
    st->pq_ready = true;
    return 0;
}

uint32_t soft_soc::disp_deinit()
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->disp_ready)
        return err_not_init;
    st->disp_ready = false;
    // Both displays have to be opened again after the next disp_init; their formats are kept.
    st->disp_opened[0] = st->disp_opened[1] = false;
    return 0;
}

uint32_t soft_soc::pq_deinit()
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->pq_ready)
        return err_not_init;
    st->pq_ready = false;
    return 0;
}

uint32_t soft_soc::disp_attach_intf(uint32_t disp, const disp_intf *intf, uint32_t count)
{
    SOFT_INJECT();
    // A count of 0 is refused here, so the loop below runs at least once and its test of disp is
    // reached.
    if (disp > 1 || !intf || count == 0 || count > 4)
        return err_invalid_param;
    for (uint32_t i = 0; i < count; i++)
        if (intf[i].type != 0 || intf[i].id != 0 || disp != 1) // only HDMI 0, on the HD display
            return err_not_supported;
    std::lock_guard<std::mutex> g(st->lock);
    return st->disp_ready ? 0 : (uint32_t)err_not_init;
}

uint32_t soft_soc::disp_attach(uint32_t src, uint32_t dst)
{
    SOFT_INJECT();
    if (src != 0 || dst != 1)
        return err_not_supported;
    // The SD display mirrors the HD one; only the HD picture is kept.
    std::lock_guard<std::mutex> g(st->lock);
    return st->disp_ready ? 0 : (uint32_t)err_not_init;
}

uint32_t soft_soc::disp_set_format(uint32_t disp, uint32_t format)
{
    SOFT_INJECT();
    // These are the two ranges that soft_format_size knows. The gap from 43 to 63 has to be
    // refused here, because that function would answer it with its defaults.
    if (disp > 1 || !((format <= 42) || (format >= 64 && format <= 80)))
        return err_invalid_param;
    {
        std::lock_guard<std::mutex> g(st->lock);
        if (!st->disp_ready)
            return err_not_init;
        st->disp_format[disp] = format;
    }
    // Only the HD display drives the output. The call is made after the block above has released
    // st->lock.
    if (disp == 1)
        st->hd_set_format(format);
    return 0;
}

uint32_t soft_soc::disp_open(uint32_t disp)
{
    SOFT_INJECT();
    if (disp > 1)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->disp_ready)
        return err_not_init;
    st->disp_opened[disp] = true;
    return 0;
}

uint32_t soft_soc::disp_set_virtual_screen(uint32_t disp, uint32_t width, uint32_t height)
{
    SOFT_INJECT();
    if (disp > 1 || width < 480 || height < 240 || width > 1920 || height > 1080)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->disp_ready)
        return err_not_init;
    st->vscreen_w = width;
    st->vscreen_h = height;
    return 0;
}

// Shared by the four picture setters, which pass the field to store as a pointer to member. The
// values belong to the HD output, so hd.lock guards them rather than st->lock, and they may be set
// before disp_init. Accepted are 0 to 100, on display 1 only.
static uint32_t set_picture_word(soft_state &st, uint32_t disp, uint32_t value, uint32_t hd_output::*word)
{
    if (disp != 1 || value > 100)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st.hd.lock);
    st.hd.*word = value;
    return 0;
}

uint32_t soft_soc::disp_set_brightness(uint32_t disp, uint32_t value)
{
    SOFT_INJECT();
    return set_picture_word(*st, disp, value, &hd_output::brightness);
}

uint32_t soft_soc::disp_set_contrast(uint32_t disp, uint32_t value)
{
    SOFT_INJECT();
    return set_picture_word(*st, disp, value, &hd_output::contrast);
}

uint32_t soft_soc::disp_set_hue(uint32_t disp, uint32_t value)
{
    SOFT_INJECT();
    return set_picture_word(*st, disp, value, &hd_output::hue);
}

uint32_t soft_soc::disp_set_saturation(uint32_t disp, uint32_t value)
{
    SOFT_INJECT();
    return set_picture_word(*st, disp, value, &hd_output::saturation);
}

// ---- windows -----------------------------------------------------------------------------------

uint32_t soft_soc::win_create(const win_attr &attr, uint32_t *win)
{
    SOFT_INJECT();
    // Only a negative output position or size is refused. All zero passes, as it stands for the
    // whole screen, and the input rectangle is not checked here.
    if (!win || attr.disp > 1 || attr.out.w < 0 || attr.out.h < 0 || attr.out.x < 0 || attr.out.y < 0)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->vo_ready)
        return err_not_init;
    // With 16 windows in existence the answer is err_busy, until win_destroy or win_deinit makes
    // room.
    if (st->windows.size() >= 16)
        return err_busy;
    auto w = std::make_shared<soft_window>();
    w->handle = st->new_handle_locked();
    w->attr = attr;
    st->windows[w->handle] = w;
    *win = w->handle;
    return 0;
}

uint32_t soft_soc::win_attach(uint32_t win, uint32_t avplay)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    auto it = st->windows.find(win);
    if (it == st->windows.end() || !st->player(avplay))
        return err_invalid_handle;
    // The window keeps the handle, not a pointer, so it does not keep the player alive, and
    // whoever uses the handle has to look it up again.
    it->second->avplay = avplay;
    return 0;
}

uint32_t soft_soc::win_detach(uint32_t win, uint32_t avplay)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    auto it = st->windows.find(win);
    // As with tracks, 0 marks a window without a player and has to be refused, or detaching
    // nothing would count as success.
    if (it == st->windows.end() || avplay == 0 || it->second->avplay != avplay)
        return err_invalid_handle;
    it->second->avplay = 0;
    return 0;
}

uint32_t soft_soc::win_set_enable(uint32_t win, bool enable)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    auto it = st->windows.find(win);
    if (it == st->windows.end())
        return err_invalid_handle;
    it->second->enabled = enable;
    return 0;
}

uint32_t soft_soc::win_destroy(uint32_t win)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    auto it = st->windows.find(win);
    if (it == st->windows.end())
        return err_invalid_handle;
    // An encoder fed by this window holds its handle, so that link is cleared before the window
    // goes. The encoder's lock is taken inside st->lock, here and in win_deinit; code that took
    // them the other way round could deadlock with these two.
    if (it->second->venc) {
        if (auto v = st->venc(it->second->venc)) {
            std::lock_guard<std::mutex> vg(v->lock);
            v->input_win = 0;
        }
    }
    st->windows.erase(it);
    return 0;
}

uint32_t soft_soc::win_deinit()
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    // All windows go at once, so every encoder loses its input, whether or not it had one.
    // vo_ready stays set, so new windows can be created without another vo_init.
    for (auto &v : st->vencs) {
        std::lock_guard<std::mutex> vg(v.second->lock);
        v.second->input_win = 0;
    }
    st->windows.clear();
    return 0;
}

// ---- HDMI --------------------------------------------------------------------------------------

uint32_t soft_soc::hdmi_init()
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(st->lock);
    st->hdmi_ready = true;
    return 0;
}

uint32_t soft_soc::hdmi_open(uint32_t hdmi, uint32_t default_mode)
{
    SOFT_INJECT();
    if (hdmi != 0 || default_mode > 2)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->hdmi_ready)
        return err_not_init;
    st->hdmi_opened = true;
    // Each open starts again from the default attributes. Mode 1 turns HDMI signalling on; with 0
    // or 2 it is off, and hdmi_audio_on stays false until hdmi_set_attr turns it on.
    st->hdmi = hdmi_attr();
    st->hdmi.enable_hdmi = default_mode == 1;
    return 0;
}

uint32_t soft_soc::hdmi_close(uint32_t hdmi)
{
    SOFT_INJECT();
    if (hdmi != 0)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->hdmi_opened)
        return err_not_init;
    // Closing also ends the output. hdmi_ready stays, so a later hdmi_open needs no new hdmi_init.
    st->hdmi_opened = false;
    st->hdmi_started = false;
    return 0;
}

uint32_t soft_soc::hdmi_start(uint32_t hdmi)
{
    SOFT_INJECT();
    if (hdmi != 0)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->hdmi_opened)
        return err_not_init;
    // Without a sink the start fails with err_io, so a caller has to try again after the hotplug
    // event.
    if (!st->sink_connected)
        return err_io;
    st->hdmi_started = true;
    return 0;
}

uint32_t soft_soc::hdmi_stop(uint32_t hdmi)
{
    SOFT_INJECT();
    if (hdmi != 0)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->hdmi_opened)
        return err_not_init;
    st->hdmi_started = false;
    return 0;
}

uint32_t soft_soc::hdmi_get_status(uint32_t hdmi, hdmi_status *status)
{
    SOFT_INJECT();
    if (hdmi != 0 || !status)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->hdmi_opened)
        return err_not_init;
    // Power simply follows the connection: the soft sink has no state of being plugged in but
    // switched off.
    status->connected = st->sink_connected;
    status->sink_power = st->sink_connected;
    return 0;
}

uint32_t soft_soc::hdmi_get_attr(uint32_t hdmi, hdmi_attr *attr)
{
    SOFT_INJECT();
    if (hdmi != 0 || !attr)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->hdmi_opened)
        return err_not_init;
    *attr = st->hdmi;
    return 0;
}

uint32_t soft_soc::hdmi_set_attr(uint32_t hdmi, const hdmi_attr &attr)
{
    SOFT_INJECT();
    if (hdmi != 0 || attr.vid_out_mode > hdmi_vid_yuv444)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->hdmi_opened)
        return err_not_init;
    // A DVI sink cannot take HDMI signalling (audio, info frames, YCbCr).
    if (st->sink_dvi && (attr.enable_hdmi || attr.enable_audio || attr.vid_out_mode != hdmi_vid_rgb444))
        return err_not_supported;
    // The whole record is replaced. To change one setting, read the record with hdmi_get_attr,
    // alter it and write it back.
    st->hdmi = attr;
    return 0;
}

uint32_t soft_soc::hdmi_get_sink_cap(uint32_t hdmi, hdmi_sink_cap *cap)
{
    SOFT_INJECT();
    if (hdmi != 0 || !cap)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->hdmi_opened)
        return err_not_init;
    if (!st->sink_connected)
        return err_io;
    // Both capabilities come from the one DVI flag, in line with what hdmi_set_attr refuses for a
    // DVI sink.
    cap->supports_hdmi = !st->sink_dvi;
    cap->supports_yuv444 = !st->sink_dvi;
    return 0;
}

uint32_t soft_soc::hdmi_reg_callback(uint32_t hdmi, const hdmi_callback &cb)
{
    SOFT_INJECT();
    if (hdmi != 0 || !cb.handler)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->hdmi_opened)
        return err_not_init;
    // There is one slot, so a second registration replaces the first.
    st->hdmi_cb = cb;
    return 0;
}

uint32_t soft_soc::hdmi_unreg_callback(uint32_t hdmi, const hdmi_callback &cb)
{
    SOFT_INJECT();
    if (hdmi != 0)
        return err_invalid_param;
    std::lock_guard<std::mutex> g(st->lock);
    // Handler and private pointer both have to match, so a caller cannot remove another's
    // registration. There is no test for an open transmitter, so this also works after hdmi_close.
    if (st->hdmi_cb.handler != cb.handler || st->hdmi_cb.priv != cb.priv)
        return err_invalid_param;
    st->hdmi_cb = hdmi_callback();
    return 0;
}

int soft_soc::hdmi_sink(const std::string &what)
{
    uint32_t event;
    {
        std::lock_guard<std::mutex> g(st->lock);
        if (what == "plug" || what == "dvi") {
            // Plugging in when already connected is allowed: it can switch the sink between HDMI
            // and DVI and posts the event again.
            st->sink_connected = true;
            st->sink_dvi = what == "dvi";
            event = hdmi_event_hotplug;
        } else if (what == "unplug") {
            st->sink_connected = false;
            // Pulling the plug stops the output, and plugging in again does not restart it:
            // hdmi_start has to be called anew.
            st->hdmi_started = false;
            event = hdmi_event_no_plug;
        } else {
            return -1;
        }
    }
    // Posted after st->lock is released, because a handler is likely to call kit methods such as
    // hdmi_get_status, which take that lock.
    st->hdmi_post(event);
    return 0;
}

// Reads several fields without locking, so the caller has to hold st->lock, as status_json does.
// Sound needs a started output, a sink, and both the audio and the HDMI switch.
bool soft_state::hdmi_audio_on()
{
    return hdmi_started && sink_connected && hdmi.enable_audio && hdmi.enable_hdmi;
}

// ---- status ------------------------------------------------------------------------------------

std::string soft_soc::status_json()
{
    // Players and encoders are copied as shared pointers under st->lock and then examined one by
    // one under their own locks. So the locks are not nested here, and an object removed meanwhile
    // stays valid until this returns.
    std::vector<std::shared_ptr<soft_player>> players;
    std::vector<std::shared_ptr<soft_venc>> vencs;
    std::ostringstream o;
    int w, h, rate;
    {
        std::lock_guard<std::mutex> g(st->lock);
        for (auto &p : st->players)
            players.push_back(p.second);
        for (auto &v : st->vencs)
            vencs.push_back(v.second);
        soft_format_size(st->disp_format[1], &w, &h, &rate);
        o << "{\"hdmi\":{\"connected\":" << (st->sink_connected ? "true" : "false")
          << ",\"sink\":\"" << (st->sink_dvi ? "dvi" : "hdmi") << "\",\"started\":"
          << (st->hdmi_started ? "true" : "false") << ",\"mode\":\""
          << (st->hdmi.enable_hdmi ? "hdmi" : "dvi") << "\",\"audio\":"
          << (st->hdmi_audio_on() ? "true" : "false") << ",\"video\":"
          << (st->hdmi.enable_video ? "true" : "false") << "},\"display\":{\"format\":"
          << st->disp_format[1] << ",\"width\":" << w << ",\"height\":" << h << ",\"rate\":" << rate
          << "}";
    }
    uint64_t decoded = 0, shown = 0, dropped = 0, audio = 0, hdmi_audio = 0;
    std::ostringstream bufs;
    bufs << "[";
    bool first = true;
    for (auto &p : players) {
        // The totals cover the players in the map at this moment, so they can go down when one is
        // removed.
        decoded += p->frames_decoded;
        shown += p->frames_shown;
        dropped += p->frames_dropped;
        audio += p->audio_bytes_played;
        hdmi_audio += p->hdmi_audio_bytes;
        std::lock_guard<std::mutex> g(p->lock);
        bufs << (first ? "" : ",") << "{\"avplay\":" << p->handle << ",\"video_used\":" << p->vbuf.used
             << ",\"video_size\":" << p->vbuf.capacity << ",\"audio_used\":" << p->abuf.used
             << ",\"audio_size\":" << p->abuf.capacity << ",\"frames_queued\":" << p->frames.size()
             << "}";
        first = false;
    }
    bufs << "]";
    static const char *unit_names[7] = {"sps", "pps", "vps", "key", "delta", "sei", "other"};
    uint64_t units[7] = {}, venc_frames = 0, venc_dropped = 0;
    uint32_t queued = 0;
    size_t pending = 0, held = 0;
    for (auto &v : vencs) {
        // The counters are in the order of unit_names above; the two have to change together.
        for (int i = 0; i < 7; i++)
            units[i] += v->units[i];
        venc_frames += v->frames_encoded;
        venc_dropped += v->units_dropped;
        std::lock_guard<std::mutex> g(v->lock);
        queued += v->out_bytes;
        // The frame being encoded counts as pending too: 2 queued frames and a busy encoder give
        // 3.
        pending += v->in.size() + (v->busy ? 1 : 0);
        held += v->held.size();
    }
    // 48000 samples x 2 channels x 2 bytes make 192 bytes per ms, so 384000 bytes are reported as
    // 2000 ms.
    o << ",\"frames_decoded\":" << decoded << ",\"frames_shown\":" << shown
      << ",\"frames_dropped\":" << dropped << ",\"audio_ms\":" << audio / 192
      << ",\"hdmi_audio_ms\":" << hdmi_audio / 192 << ",\"buffers\":" << bufs.str()
      << ",\"venc_frames\":" << venc_frames << ",\"venc_units\":{";
    for (int i = 0; i < 7; i++)
        o << (i ? "," : "") << "\"" << unit_names[i] << "\":" << units[i];
    o << "},\"venc_queue_bytes\":" << queued << ",\"venc_units_dropped\":" << venc_dropped
      << ",\"venc_frames_pending\":" << pending << ",\"venc_units_held\":" << held << "}";
    return o.str();
}

int soft_soc::snapshot(const std::string &path)
{
    return st->hd_snapshot(path);
}

// Runs one text command and returns the reply: the JSON for status, otherwise "ok" or a text
// starting with "error:". Words are split at white space, so a file name cannot contain a space,
// and words beyond those needed are ignored.
std::string soft_soc::control(const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "status")
        return status_json();
    if (cmd == "snapshot") {
        std::string path;
        in >> path;
        if (path.empty())
            return "error: snapshot needs a file name";
        return snapshot(path) == 0 ? "ok" : "error: snapshot failed";
    }
    if (cmd == "hdmi") {
        std::string what;
        in >> what;
        return hdmi_sink(what) == 0 ? "ok" : "error: hdmi plug|unplug|dvi";
    }
    if (cmd == "fail") {
        std::string call, code_text;
        in >> call >> code_text;
        char *end = nullptr;
        // Base 0 takes decimal as well as 0x notation, so err_no_space can be written as
        // 0x80510004. A leading 0 means octal.
        unsigned long code = strtoul(code_text.c_str(), &end, 0);
        // Empty text needs its own test: strtoul then returns 0 with end on the closing zero byte,
        // which looks like a valid 0. *end catches trailing letters, and the last test stops a
        // value that the cast to 32 bits would cut.
        if (code_text.empty() || *end || code > 0xFFFFFFFFul)
            return "error: fail CALL CODE";
        return fail_next(call, (uint32_t)code) ? "ok" : "error: unknown call " + call;
    }
    return "error: commands are status, snapshot FILE.png, hdmi plug|unplug|dvi, fail CALL CODE";
}

// ---- watchdog ----------------------------------------------------------------------------------

uint32_t soft_soc::wdg_init()
{
    SOFT_INJECT();
    // The watchdog has its own lock, so a beat does not wait for work done under st->lock.
    std::lock_guard<std::mutex> g(wdg_lock);
    wdg_ready = true;
    return 0;
}

uint32_t soft_soc::wdg_set_timeout(uint32_t wdg, uint32_t ms)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(wdg_lock);
    if (!wdg_ready)
        return err_not_init;
    if (wdg != 0 || ms == 0)
        return err_invalid_param;
    wdg_timeout_ms = ms;
    // While the watchdog runs, the new timeout is written at once, so the supervisor does not go
    // on judging by the old one. Otherwise it is only remembered for wdg_enable.
    return wdg_on ? wdg_beat() : 0;
}

uint32_t soft_soc::wdg_enable(uint32_t wdg)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(wdg_lock);
    if (!wdg_ready)
        return err_not_init;
    // wdg_set_timeout has to come first; with a timeout of 0 there is nothing to measure the beats
    // against.
    if (wdg != 0 || wdg_timeout_ms == 0)
        return err_invalid_param;
    // Set before the first beat, so the watchdog counts as on even if that write fails, and the
    // next wdg_clear tries again.
    wdg_on = true;
    return wdg_beat();
}

uint32_t soft_soc::wdg_clear(uint32_t wdg)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(wdg_lock);
    if (!wdg_ready)
        return err_not_init;
    if (wdg != 0)
        return err_invalid_param;
    // While off, a clear succeeds without writing; a beat here would create the file again after
    // wdg_disable removed it.
    return wdg_on ? wdg_beat() : 0;
}

uint32_t soft_soc::wdg_disable(uint32_t wdg)
{
    SOFT_INJECT();
    std::lock_guard<std::mutex> g(wdg_lock);
    if (!wdg_ready)
        return err_not_init;
    if (wdg != 0)
        return err_invalid_param;
    wdg_on = false;
    // Removing the file takes away the beat that could grow too old. The result is ignored, as the
    // file may not exist when the watchdog was never enabled.
    unlink(watchdog_beat_path);
    return 0;
}

// Rewriting the file moves its mtime; the supervisor compares that with the timeout inside.
uint32_t soft_soc::wdg_beat()
{
    // The caller holds wdg_lock, so two beats cannot mix their writes. O_TRUNC drops the old text;
    // without it a shorter timeout would leave digits of a longer one behind.
    int fd = open(watchdog_beat_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return err_io;
    std::string text = std::to_string(wdg_timeout_ms) + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    // A timeout of 5000 writes "5000\n", 5 bytes; a failed or partial write is reported as err_io.
    return n == (ssize_t)text.size() ? 0 : (uint32_t)err_io;
}

} // namespace soc
