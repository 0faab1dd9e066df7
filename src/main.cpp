// main.cpp - process entry: brings the appliance up in its fixed order, then runs the 200 ms
// supervision loop until the device reboots.
#include "broadcast.h"
#include "com_manager.h"
#include "config.h"
#include "discover.h"
#include "fbwnd.h"
#include "frp_client.h"
#include "key_manager.h"
#include "media_route.h"
#include "monitor.h"
#include "muxer_manager.h"
#include "net_manager.h"
#include "network.h"
#include "onvifc/onvifc.h"
#include "ping_status.h"
#include "player.h"
#include "soc/fb_device.h"
#include "soc/soft_soc.h"
#include "reserved_ports.h"
#include "rtsp_manager.h"
#include "srt_muxer.h"
#include "timeutil.h"
#include "usb_storage.h"
#include "venc.h"
#include "wdg.h"
#include "web_manager.h"
#include "web_pages.h"
#include "weblog.h"
#include "wifi_manager.h"
#include <cstdio>
#include <unistd.h>

static const char *version_text = "4.9.3";
static const char *banner_build_time = MG_BUILD_TIME;

// A device sandbox: its HDMI is the soft SoC's. On a PC the program would reconfigure and reboot
// the machine it runs on, so a host build runs only there.
static bool inside_devbox()
{
    return access("/run/devbox/name", F_OK) == 0;
}

// The layers below reach the ones above only through these: the routing glue hands media to the
// hub and the servers, the player restarts the hub, the web server registers the page tables.
static void wire_entry_points()
{
    route_targets t;
    muxer_manager_route_entries(t);
    web_manager_route_entries(t);
    rtsp_route_entries(t);
    route_wire(t);
    player_set_hub_restart(muxer_manager_stop, muxer_manager_start);
    web_manager_set_pages(web_pages_tables());
}

int main()
{
#ifdef MG_HOST_BUILD
    if (!inside_devbox()) {
        fputs("media_gateway: runs only inside a device sandbox; start it with: devbox/devbox up NAME\n",
              stderr);
        return 1;
    }
#endif
    // the console is a file or a pipe: each status line reaches it when printed
    setvbuf(stdout, nullptr, _IOLBF, 0);
    wire_entry_points();
    soc::set_kit(&soc::soft_soc_instance());
    soc::set_fb(soc::use_linux_fb(inside_devbox()) ? &soc::linux_fb() : &soc::soft_fb());
    weblog_write("Build: %s Version:%s \n", banner_build_time, version_text);

    // The settings are not loaded yet: http_port still holds its initial 8000.
    reserve_port(1935);
    reserve_port(554);
    reserve_port(80);
    reserve_port((uint16_t)(int16_t)http_port);

    srt_muxer_init(true);

    load_config();
    config_log_unsaved_keys();
    save_config();

    apply_network();
    net_manager_set_wifi_ok(wifi_connected);
    start_wifi_manager();

    onvif_client_calls onvif_client;
    onvif_client.discover_get = onvifc_discover_get;
    onvif_client.getrtsp = onvifc_getrtsp;
    web_pages_set_onvif_client(onvif_client);
    start_web_manager();

    start_discover();
    start_broadcast();

    start_ping_status();

    start_ntp();
    onvifc_discover_start();

    start_usb_monitor();
    init_disk();

    start_run_timer();
    start_frpc();
    if (playkey)
        start_key_manager();

    wdg_open();
    wdg_feed();

    if (net_cfg.dhcp_enable)
        start_udhcpc("eth0");

    puts("\r\n----------------NDI(Disable)----------------\r");

    muxer_manager_start();
    start_rtsp_manager();

    monitor_init(hdmi_vo.c_str(), cvbs_vo.c_str(), hdr_mod);
    monitor_openwnds(wndnum, hdmi_vo.c_str());
    monitor_setpicture(Luma, Contrast, Hue, Saturation);
    monitor_openvencs(wndnum);
    monitor_startvencthread();

    player_open_uri(0, window_cfg[0].rul.c_str(), window_cfg[0].audio_enable ? 1 : 0,
                    window_cfg[0].rulpindex, window_cfg[0].rulpindexaudio, window_cfg[0].cache_ms);

    monitor_getvosize(&vo_width, &vo_height);
    fbwnd_open(vo_width, vo_height);
    fbwnd_update(1);

    for (;;) {
        wdg_feed();
        update_status_leds();
        start_serial();
        net_manager_poll();
        check_reboot_plan();
        start_frpc();
        usleep(200000);
    }
}
