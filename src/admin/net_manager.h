// net_manager.h - the DHCP lease poller: watches the lease files the DHCP client script writes
// (/tmp/<if>_dhcp_ip, _mask, _route, _dns) and applies a new or renewed lease: address, DNS,
// default route, WiFi subnet route, then an overlay redraw.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

struct dhcp_file {
    std::string path;
    struct timespec mtime = {0, 0};    // seen last; 0 before the first read
    std::string content;

    // True when the file's text changed since the last refresh.
    bool refresh();
};

struct dhcp_iface {
    dhcp_file ip, mask, route, dns;
    std::string ifname;

    void setup(const std::string &dir, const std::string &name);
    // True when any of the four files changed (a renewal may change only DNS or the route);
    // applies the address when the address or netmask changed.
    bool refresh();
};

class net_manager {
public:
    // dir holds the lease files ("/tmp/" on the device).
    explicit net_manager(const std::string &dir = "/tmp/");

    // 1 when something was applied.
    int poll();
    void force_update() { force.store(true); }
    // The default gateway of /proc/net/route, else the one applied last, else "".
    std::string get_gateway();
    std::string get_eth0_dhcp_ip();
    // The WiFi station's address and netmask (lease or profile), "0.0.0.0" without WiFi.
    std::string wifi_ip();
    std::string wifi_mask();

private:
    void update_dns();
    void update_route();
    void update_wifi_route();
    std::string lease_text(const dhcp_file &f);

    std::string dir;
    dhcp_iface wlan0, eth0;    // used by the polling thread only
    std::mutex lock;           // guards what other threads read
    std::string last_dns;      // protected by lock
    std::string last_gateway;  // protected by lock
    std::atomic<bool> force{false};
};

// The one poller, built on first use.
net_manager &get_net_manager();
int net_manager_poll();
void net_manager_force_update();
std::string net_manager_get_gateway();
std::string get_eth0_dhcp_ip();

// The WiFi manager tells whether its station is connected (for the WiFi subnet route).
void net_manager_set_wifi_ok(int (*wifi_ok)());
