// net_manager.cpp - DHCP lease poller of the supervision loop: lease files in, address, DNS and
// routes out, each lease value checked to be an address before a command sees it.
#include "net_manager.h"

#include "broadcast.h"
#include "config.h"
#include "fbwnd.h"
#include "log_limiter.h"
#include "network.h"
#include "shell.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

static std::atomic<int (*)()> wifi_ok_probe{nullptr};

void net_manager_set_wifi_ok(int (*wifi_ok)())
{
    wifi_ok_probe.store(wifi_ok);
}

// Lease values refused: the status log gets each once per period.
static line_limiter lease_log;

static std::string without_newlines(std::string s)
{
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }), s.end());
    return s;
}

bool dhcp_file::refresh()
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec)
        return false;
    mtime = st.st_mtim;
    std::string text = read_whole_file(path.c_str());
    if (text == content)
        return false;
    content = text;
    return true;
}

void dhcp_iface::setup(const std::string &dir, const std::string &name)
{
    ifname = name;
    dhcp_file *files[] = {&ip, &mask, &route, &dns};
    const char *suffix[] = {"_dhcp_ip", "_dhcp_mask", "_dhcp_route", "_dhcp_dns"};
    for (int i = 0; i < 4; i++) {
        files[i]->path = dir + name + suffix[i];
        files[i]->mtime = {0, 0};
    }
}

bool dhcp_iface::refresh()
{
    bool addr = ip.refresh();
    addr = mask.refresh() || addr;
    bool other = route.refresh();
    other = dns.refresh() || other;
    if (addr) {
        std::string a = without_newlines(ip.content), m = without_newlines(mask.content);
        if (!a.empty() && !m.empty()) {
            if (is_ipv4_text(a) && is_ipv4_text(m) && is_ifname_text(ifname)) {
                printf("ifconfig %s %s netmask %s\n", ifname.c_str(), a.c_str(), m.c_str());
                device_exec({"ifconfig", ifname, a, "netmask", m});
            } else {
                lease_log.weblog("lease of %s refused: not an address: %s netmask %s", ifname.c_str(), a.c_str(),
                                 m.c_str());
            }
        }
    }
    return addr || other;
}

net_manager::net_manager(const std::string &d) : dir(d)
{
    wlan0.setup(dir, "wlan0");
    eth0.setup(dir, "eth0");
}

struct poll_settings {
    bool wifi = false;       // enabled and present
    bool station = false;
    int32_t dhcp = 0;
    ap_client_config profile;
    std::string dns0, dns1, gw;
};

static poll_settings read_settings()
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    poll_settings s;
    s.wifi = wifi_cfg.wifi_enable && wifi_cfg.dev_exist;
    s.station = s.wifi && wifi_cfg.wifi_ap_mode == 0;
    s.dhcp = net_cfg.dhcp_enable;
    s.profile = wifi_cfg.ap[0];    // the one station profile
    s.dns0 = dns_cfg.dns0;
    s.dns1 = dns_cfg.dns1;
    s.gw = net_cfg.gw;
    return s;
}

int net_manager::poll()
{
    poll_settings s = read_settings();
    // while the watchdog or a page applies the network, this pass leaves the leases for the next
    std::unique_lock<std::recursive_mutex> net(network_mutex(), std::try_to_lock);
    if (!net.owns_lock())
        return 0;
    bool changed = false;
    if (s.wifi && wlan0.refresh())
        changed = true;
    if (s.dhcp && eth0.refresh())
        changed = true;
    if (force.exchange(false))
        changed = true;
    if (!changed)
        return 0;
    update_dns();
    update_route();
    update_wifi_route();
    fbwnd_update(1);
    return 1;
}

void net_manager::update_dns()
{
    poll_settings s = read_settings();
    std::string text;
    if (s.wifi)
        text += wlan0.dns.content;
    if (s.dhcp)
        text += eth0.dns.content;
    else
        text += s.dns0 + "\n" + s.dns1 + "\n";
    {
        std::lock_guard<std::mutex> g(lock);
        last_dns = text;
    }
    std::vector<std::string> lines;
    split_lines(text.data(), text.size(), lines);
    std::string out;
    for (const std::string &l : lines) {
        if (l.empty())
            continue;
        if (!is_ipv4_text(l) && !is_valid_ipv6(l)) {
            lease_log.weblog("dns server refused: not an address: %s", l.c_str());
            continue;
        }
        out += "nameserver " + l + "\n";
    }
    // no server at all: keep the resolver that works now rather than an empty one
    if (out.empty())
        return;
    fputs(out.c_str(), stdout);
    FILE *f = fopen(network_get_paths().resolv.c_str(), "we");
    if (!f)
        return;
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
}

void net_manager::update_route()
{
    poll_settings s = read_settings();
    std::string gw, dev;
    if (s.station) {
        if (s.profile.dhcp_enable)
            gw = without_newlines(wlan0.route.content);
        else if (s.profile.gateway != "0.0.0.0")
            gw = s.profile.gateway;
        dev = "wlan0";
    } else if (s.dhcp) {
        gw = without_newlines(eth0.route.content);
        dev = "eth0";
    } else if (s.gw != "0.0.0.0") {
        gw = s.gw;
        dev = "eth0";
    }
    if (gw.empty())
        return;
    if (!is_ipv4_text(gw)) {
        lease_log.weblog("gateway refused: not an address: %s", gw.c_str());
        return;
    }
    replace_default_route(gw, dev);
    std::lock_guard<std::mutex> g(lock);
    last_gateway = gw;
}

void net_manager::update_wifi_route()
{
    poll_settings s = read_settings();
    int (*ok)() = wifi_ok_probe.load();
    if (!s.station || !ok || !ok())
        return;
    std::string ip = wifi_ip(), mask = wifi_mask();
    if (!is_ipv4_text(ip) || !is_ipv4_text(mask))
        return;
    std::string net = u32_to_ip(ip_to_u32(ip.c_str()) & ip_to_u32(mask.c_str()));
    std::vector<std::string> del = {"route", "del", "-net", net, "netmask", mask, "dev", "wlan0", "metric", "0"};
    std::vector<std::string> add = del;
    add[1] = "add";
    printf("%s\n", argv_text(del).c_str());
    device_exec(del);
    printf("%s\n", argv_text(add).c_str());
    device_exec(add);
}

std::string net_manager::get_gateway()
{
    std::string gw, dev;
    if (get_default_route(gw, dev))
        return gw;
    std::lock_guard<std::mutex> g(lock);
    return last_gateway;
}

std::string net_manager::get_eth0_dhcp_ip()
{
    return without_newlines(read_whole_file((dir + "eth0_dhcp_ip").c_str()));
}

std::string net_manager::wifi_ip()
{
    poll_settings s = read_settings();
    if (!s.wifi)
        return "0.0.0.0";
    if (s.profile.dhcp_enable)
        return without_newlines(read_whole_file((dir + "wlan0_dhcp_ip").c_str()));
    return s.profile.ip;
}

std::string net_manager::wifi_mask()
{
    poll_settings s = read_settings();
    if (!s.wifi)
        return "0.0.0.0";
    if (s.profile.dhcp_enable)
        return without_newlines(read_whole_file((dir + "wlan0_dhcp_mask").c_str()));
    return s.profile.netmask;
}

net_manager &get_net_manager()
{
    static net_manager manager;
    return manager;
}

int net_manager_poll()
{
    return get_net_manager().poll();
}

void net_manager_force_update()
{
    get_net_manager().force_update();
}

std::string net_manager_get_gateway()
{
    return get_net_manager().get_gateway();
}

std::string get_eth0_dhcp_ip()
{
    return get_net_manager().get_eth0_dhcp_ip();
}
