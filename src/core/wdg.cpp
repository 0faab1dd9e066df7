// wdg.cpp - reboot operations through the shell and the hardware watchdog through the media kit.
#include "wdg.h"
#include "weblog.h"

#include "kit.h"
#include "shell.h"

#include <cstdio>

static const char *const wdg_source = "src/wdg";
static const uint32_t wdg_index = 0;
static const uint32_t wdg_timeout_ms = 60000;

void kill_wifi_daemons()
{
    device_command("killall hostapd", false);
    device_command("killall wpa_supplicant", false);
}

void reboot_now()
{
    kill_wifi_daemons();
    device_command("sync", false);
    device_command("ls /", false);
    device_command("reboot -f", false);
}

int reboot_delayed()
{
    kill_wifi_daemons();
    device_command("sync", false);
    device_command("ls /", false);
    // started in the background like "reboot -f -d 5 &", but a reboot that cannot start is reported
    return device_command("reboot -f -d 5", true);
}

static bool wdg_step(uint32_t code, int step)
{
    if (code == 0)
        return true;
    printf("%s: %d ErrorCode=0x%x\n", wdg_source, step, code);
    return false;
}

static int wdg_start()
{
    soc::kit &kit = soc::get_kit();
    if (!wdg_step(kit.wdg_init(), 17))
        return -1;
    if (!wdg_step(kit.wdg_set_timeout(wdg_index, wdg_timeout_ms), 25))
        return -1;
    if (!wdg_step(kit.wdg_enable(wdg_index), 32))
        return -1;
    return 0;
}

int wdg_open()
{
    if (wdg_start() != 0) {
        // the device runs on unguarded: the operator reads the status log, not the console
        weblog_write("watchdog not started: the device runs without one");
        return -1;
    }
    puts("wdg_open");
    return 0;
}

uint32_t wdg_feed()
{
    uint32_t code = soc::get_kit().wdg_clear(wdg_index);
    wdg_step(code, 51);
    return code;
}
