// wifi_manager.h - the WiFi interface as access point (hostapd, udhcpd) or station (wpa_supplicant,
// wpa_cli): configuration files, the station thread that scans until connected, the scan history.
#pragma once
#include <string>
#include <vector>

// Start-up entry: the access point or the station with its thread, as the settings ask.
void start_wifi_manager();

// Access point: fills /tmp/hostapd.conf in place; 0, or -1 (nothing written) when a value fails
// its check or the template cannot be read.
int write_hostapd_conf();
void start_wifi_ap();

// Station: writes /tmp/wpa_supplicant.conf and starts wpa_supplicant; 0, or -1 when the profile
// is refused (nothing started).
int start_wifi_station();
// The configuration text for one network: 0, or -1 for an empty SSID, a pass phrase of 1 to 7 or
// more than 63 characters, or a value holding a double quote or a control character. An empty
// pass phrase is an open network.
int wifi_station_conf(const std::string &ssid, const std::string &psk, std::string &text);

// The station thread's pauses; tests shorten them.
struct wifi_station_timing {
    int before_scan_ms = 1000;
    int before_results_ms = 8000;
    int short_pause_ms = 5000;      // after rounds 1 to 3
    int long_pause_ms = 120000;     // after that
};
void wifi_set_station_timing(const wifi_station_timing &t);
// Starts the station thread (once; it ends by itself when connected). stop is for tests.
void start_wifi_station_thread();
void stop_wifi_station_thread();
bool wifi_station_thread_running();

// 1 once connected (applying the address when the network changed), else 0.
int wifi_check_connected();
void wifi_apply_ip(const std::string &ssid);

// What the station does after it joined a network, owned by the network setup: the lease poller's
// forced update (static address) and the DHCP client start. Tests replace them.
struct wifi_network_hooks {
    void (*force_update)() = nullptr;
    int (*start_dhcp)(const char *ifname) = nullptr;
};
void wifi_set_network_hooks(const wifi_network_hooks &hooks);
// Tests write the two files elsewhere.
void wifi_set_file_paths(const char *hostapd, const char *supplicant);
// Forgets the applied network and the DHCP start (tests).
void wifi_reset_state();

// True when wpa_cli reports "COMPLETED"; ssid gets the joined network's name.
bool wifi_ok(std::string &ssid);
// wifi_ok without the name: 1 or 0 (the lease poller's station check).
int wifi_connected();
void wifi_scan();
void wifi_scan_r();
// The scan list XML of the result lines (after the header), stored in the history.
void parse_wifi_scan(const std::vector<std::string> &lines);
std::string wifi_scan_xml(const std::vector<std::string> &lines);
void store_wifi_scan_list(const std::string &xml);
// The newest list, or "<wifi>\r\n</wifi>\r\n" before the first scan.
std::string get_wifi_scan_list();
// Lists held (at most 6).
size_t wifi_scan_history_size();

// For the status page: outputs whose key is missing keep the caller's value.
void get_wifi_status(std::string &state, std::string &ssid, std::string &ip, std::string &freq,
                     std::string &level);
// The interface's MAC as "AA:BB:CC:DD:EE:FF": 1, or 0 when the interface is unknown.
int wifi_iface_mac_text(const char *ifname, std::string &text);
// 1 to 15 characters and a known interface.
bool is_valid_ifname(const char *name);
bool if_exists(const char *name);
// The text after the first key up to the next "\n"; false (value unchanged) when the key is
// missing or no "\n" follows.
bool find_value(const std::string &text, const std::string &key, std::string &value);
