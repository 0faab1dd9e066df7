// av_restart.cpp - the AV pipeline restart: player, overlay, encoder thread, windows, encoders
// and the output hub down, then up again in start-up order with the settings as they are now.
#include "av_restart.h"

#include <mutex>
#include <string>

#include "config.h"
#include "fbwnd.h"
#include "monitor.h"
#include "muxer_manager.h"
#include "player.h"
#include "venc.h"
#include "weblog.h"

namespace {

// What the restart reads, taken at once under the settings lock so a setter racing the
// restart cannot hand it half of a change.
struct restart_settings {
    std::string hdmi_vo, cvbs_vo;
    int hdr_mod, wndnum;
    int luma, contrast, hue, saturation;
    window_config window;
};

restart_settings snapshot()
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    return restart_settings{hdmi_vo, cvbs_vo, hdr_mod, wndnum, Luma, Contrast, Hue, Saturation, window_cfg[0]};
}

std::mutex restart_lock;

} // namespace

int restart_av_pipeline()
{
    std::lock_guard<std::mutex> serial(restart_lock);
    restart_settings s = snapshot();
    int result = 0;

    player_close_uri(0);
    fbwnd_close();
    monitor_stopvencthread();
    monitor_closewnds(s.wndnum);
    monitor_closevencs(s.wndnum);
    monitor_closeaencs();
    monitor_deinit();

    muxer_manager_stop();
    muxer_manager_start();

    monitor_init(s.hdmi_vo.c_str(), s.cvbs_vo.c_str(), s.hdr_mod);
    monitor_openwnds(s.wndnum, s.hdmi_vo.c_str());
    monitor_setpicture(s.luma, s.contrast, s.hue, s.saturation);
    monitor_openvencs(s.wndnum);
    monitor_openaencs();
    if (monitor_venc_handle(0) == 0) {
        weblog_write("restart av pipeline: video encoder did not start");
        result = -1;
    }
    if (monitor_startvencthread() != 0) {
        weblog_write("restart av pipeline: encoder thread did not start");
        result = -1;
    }
    // An empty URL is a window left dark on purpose, not a failure.
    if (!s.window.rul.empty() &&
        player_open_uri(0, s.window.rul.c_str(), s.window.audio_enable ? 1 : 0, s.window.rulpindex,
                        s.window.rulpindexaudio, s.window.cache_ms) != 0) {
        weblog_write("restart av pipeline: input did not open");
        result = -1;
    }
    monitor_getvosize(&vo_width, &vo_height);
    fbwnd_open(vo_width, vo_height);
    fbwnd_update(1);
    return result;
}
