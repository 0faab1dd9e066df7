// network.h - the wired network applied by system tools (address, MAC, default route, extra
// address, VLANs, IPv6, DNS), the DHCP client start, time zone and NTP daemon, and the daily
// reboot plan. Every value is checked for its form before it reaches a command.
#pragma once

#include "config.h"

#include <ctime>
#include <mutex>
#include <string>

struct ipv6_status {
    std::string global;      // "address/prefix", empty when absent
    std::string link_local;
    std::string gateway;
};

// ---- form checks: a value that fails is not used and its command is skipped -----------------
bool is_ipv4_text(const std::string &s);          // dotted quad
bool is_mac_text(const std::string &s);           // six two-digit hex groups with colons
bool is_host_text(const std::string &s);          // letters, digits, . - : ; no leading "-"
bool is_ifname_text(const std::string &s);        // an interface name (eth0, eth0.20, eth0:0)
bool is_vlan_id(int32_t id);                      // 1..4094
bool is_valid_ipv6(const std::string &s);
bool is_ipv6_link_local(const std::string &s);

// ---- the operations ------------------------------------------------------------------------
// All wired settings; the status of the last command run.
int apply_network();
int apply_static_ipv4(const net_config &s, const char *ifname);
int apply_ipv6(const ipv6_config &v6, const char *ifname);
int write_resolv_conf(const std::string &dns0, const std::string &dns1);
int get_ipv6_status(const char *ifname, ipv6_status &out);

int set_mac(const std::string &mac, const char *ifname);
// The first up route to 0.0.0.0 in /proc/net/route: true with its gateway and device.
bool get_default_route(std::string &gateway, std::string &device);
int add_default_route(const std::string &gw, const std::string &dev);
// 0 on success or when there is nothing to do.
int replace_default_route(const std::string &gw, const std::string &dev);
std::string guess_gateway(const char *ifname);

std::string mac_to_text(const uint8_t mac[6]);
std::string ipv4_to_text(const uint8_t ip[4]);

// "udhcpc -i N -s /tmp/udhcpc.script -p /tmp/pid_N" in the background.
int start_udhcpc(const char *ifname);
int stop_udhcpc(const char *ifname);

// TZ from ntp_zone ("UTC-8:00" for 8); a zone outside -12..14 is not used.
int set_time_zone();
// Stops only the NTP daemon this program started.
int kill_ntpd();
int start_ntp();

// Every pass of the supervision loop.
void check_reboot_plan();
// The decision, for a clock value and the time the program started: 1 to reboot now. It fires
// once per planned minute, and never in a minute the program started in (the unit is then just
// back from that very reboot).
int reboot_plan_due(time_t now, time_t started, uint32_t enable, uint32_t plan_minute);

// Serialises the commands that change addresses and routes (main loop, watchdog thread, pages).
std::recursive_mutex &network_mutex();

// Files the commands read and write; tests point them elsewhere.
struct network_paths {
    std::string resolv = "/etc/resolv.conf";
    std::string proc_route = "/proc/net/route";
    std::string proc_ipv6_route = "/proc/net/ipv6_route";
    std::string ipv6_conf = "/proc/sys/net/ipv6/conf/";
    int mac_pause_ms = 3000;    // after a MAC change
};
void network_set_paths(const network_paths &p);
network_paths network_get_paths();
