// wdg.h - restarting the device: the two reboot operations and the SoC's hardware watchdog.
#pragma once

#include <cstdint>

// Stops hostapd and wpa_supplicant.
void kill_wifi_daemons();
// Syncs and reboots at once.
void reboot_now();
// Syncs and starts a reboot 5 s later, so the caller can still answer; 0 when the reboot command
// was started, else its failure.
int reboot_delayed();

// Initialises the watchdog and enables it with a 60000 ms timeout; 0, or -1 at the first failure.
int wdg_open();
// Feeds the watchdog; 0 or the kit's error code.
uint32_t wdg_feed();
