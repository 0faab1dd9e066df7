// network.cpp - wired network, DHCP client start, time zone, NTP daemon and reboot plan, applied
// through the device-command runner with argument vectors (no shell sees a setting).
#include "network.h"

#include "log_limiter.h"
#include "shell.h"
#include "timeutil.h"
#include "wdg.h"
#include "weblog.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

using args = std::vector<std::string>;

static std::mutex paths_lock;
static network_paths paths;    // protected by paths_lock

void network_set_paths(const network_paths &p)
{
    std::lock_guard<std::mutex> g(paths_lock);
    paths = p;
}

network_paths network_get_paths()
{
    std::lock_guard<std::mutex> g(paths_lock);
    return paths;
}

std::recursive_mutex &network_mutex()
{
    static std::recursive_mutex *lock = new std::recursive_mutex;
    return *lock;
}

// ---- form checks -------------------------------------------------------------------------

bool is_ipv4_text(const std::string &s)
{
    if (s.empty() || s.size() > 15)
        return false;
    for (char c : s)
        if (!isdigit((unsigned char)c) && c != '.')
            return false;
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_mac_text(const std::string &s)
{
    if (s.size() != 17)
        return false;
    for (size_t i = 0; i < 17; i++) {
        if (i % 3 == 2) {
            if (s[i] != ':')
                return false;
        } else if (!isxdigit((unsigned char)s[i])) {
            return false;
        }
    }
    return true;
}

bool is_host_text(const std::string &s)
{
    if (s.empty() || s.size() > 253 || s[0] == '-')
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != ':')
            return false;
    return true;
}

bool is_ifname_text(const std::string &s)
{
    if (s.empty() || s.size() > 15 || s[0] == '-')
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-' && c != ':')
            return false;
    return true;
}

bool is_vlan_id(int32_t id)
{
    return id >= 1 && id <= 4094;
}

bool is_valid_ipv6(const std::string &s)
{
    in6_addr a;
    return !s.empty() && inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool is_ipv6_link_local(const std::string &s)
{
    in6_addr a;
    if (s.empty() || inet_pton(AF_INET6, s.c_str(), &a) != 1)
        return false;
    return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

// Prints the command, runs it, returns its status.
static int run(const args &a)
{
    printf("%s\n", argv_text(a).c_str());
    fflush(stdout);
    return device_exec(a);
}

// Refusals and daemons that will not start reach the status log the operator reads, each line
// once per period (the connectivity watchdog applies the settings again and again).
static line_limiter network_log;

static void refused(const char *what, const std::string &value)
{
    network_log.weblog("%s refused: not a valid value: %s", what, value.c_str());
}

// ---- text helpers ------------------------------------------------------------------------

std::string mac_to_text(const uint8_t mac[6])
{
    char text[32];
    snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return text;
}

std::string ipv4_to_text(const uint8_t ip[4])
{
    char text[20];
    snprintf(text, sizeof text, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

std::string guess_gateway(const char *ifname)
{
    uint8_t ip[4];
    if (!get_if_ip(ip, ifname))
        return "0.0.0.0";
    char text[20];
    snprintf(text, sizeof text, "%d.%d.%d.1", ip[0], ip[1], ip[2]);
    return text;
}

// ---- MAC and routes ----------------------------------------------------------------------

int set_mac(const std::string &mac, const char *ifname)
{
    if (mac == "00:00:00:00:00:00")
        return 0;
    if (!is_mac_text(mac)) {
        refused("mac", mac);
        return -1;
    }
    if (!is_ifname_text(ifname)) {
        refused("interface", ifname);
        return -1;
    }
    uint8_t cur[6];
    if (get_if_mac(cur, ifname)) {
        std::string now = mac_to_text(cur);
        if (strcasecmp(now.c_str(), mac.c_str()) == 0)
            return 0;
        printf("%s:%s->%s\n", ifname, now.c_str(), mac.c_str());
    }
    run({"ifconfig", ifname, "down"});
    run({"ifconfig", ifname, "hw", "ether", mac});
    int rc = run({"ifconfig", ifname, "up"});
    usleep((useconds_t)network_get_paths().mac_pause_ms * 1000);
    return rc;
}

bool get_default_route(std::string &gateway, std::string &device)
{
    FILE *f = fopen(network_get_paths().proc_route.c_str(), "re");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    if (fgets(line, sizeof line, f)) {
        while (fgets(line, sizeof line, f)) {
            char ifname[64];
            unsigned long dest, gw;
            unsigned flags;
            if (sscanf(line, "%63s %lx %lx %x", ifname, &dest, &gw, &flags) != 4)
                continue;
            if (dest != 0 || !(flags & 1))
                continue;
            uint32_t g = (uint32_t)gw;    // network order as the kernel stores it
            uint8_t b[4];
            memcpy(b, &g, 4);
            gateway = ipv4_to_text(b);
            device = ifname;
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

int add_default_route(const std::string &gw, const std::string &dev)
{
    if (!is_ipv4_text(gw) || !is_ifname_text(dev)) {
        refused("default route", gw + " dev " + dev);
        return -1;
    }
    args a = {"route", "add", "default", "gw", gw, "dev", dev};
    int rc = device_exec(a);
    printf("%s(code:%d)\n", argv_text(a).c_str(), rc);
    return rc;
}

int replace_default_route(const std::string &gw, const std::string &dev)
{
    if (gw.empty() || gw == "0.0.0.0" || dev.empty())
        return 0;
    if (!is_ipv4_text(gw) || !is_ifname_text(dev)) {
        refused("default route", gw + " dev " + dev);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> g(network_mutex());
    std::string cur_gw, cur_dev;
    bool had = get_default_route(cur_gw, cur_dev);
    if (had && cur_gw == gw && cur_dev == dev) {
        printf("default route unchanged: via %s dev %s\n", gw.c_str(), dev.c_str());
        return 0;
    }
    args a = {"ip", "route", "replace", "default", "via", gw, "dev", dev};
    int rc = device_exec(a);
    printf("%s(code:%d)\n", argv_text(a).c_str(), rc);
    if (rc == 0)
        return 0;
    if (had && is_ipv4_text(cur_gw) && is_ifname_text(cur_dev))
        run({"route", "del", "default", "gw", cur_gw, "dev", cur_dev});
    rc = add_default_route(gw, dev);
    if (rc != 0 && had) {
        printf("restore previous default route: via %s dev %s\n", cur_gw.c_str(), cur_dev.c_str());
        add_default_route(cur_gw, cur_dev);
    }
    return rc;
}

// ---- IPv4, IPv6, DNS ---------------------------------------------------------------------

int apply_static_ipv4(const net_config &s, const char *ifname)
{
    std::lock_guard<std::recursive_mutex> g(network_mutex());
    if (!is_ifname_text(ifname)) {
        refused("interface", ifname);
        return -1;
    }
    int rc = 0;
    set_mac(s.mac, ifname);
    if (is_ipv4_text(s.ip) && is_ipv4_text(s.mask))
        rc = run({"ifconfig", ifname, s.ip, "netmask", s.mask});
    else
        refused("address", s.ip + " netmask " + s.mask);

    // "0.0.0.0" asks for a guess each time; the setting keeps asking (it is not overwritten)
    std::string gw = s.gw;
    if (gw == "0.0.0.0")
        gw = guess_gateway(ifname);
    if (gw != "0.0.0.0") {
        if (replace_default_route(gw, ifname) != 0)
            rc = replace_default_route(guess_gateway(ifname), ifname);
    } else {
        rc = run({"route", "add", "-net", "255.255.255.255", "netmask", "255.255.255.255", "dev", ifname,
                  "metric", "1"});
    }
    if (s.exip[0].enable) {
        if (is_ipv4_text(s.exip[0].ip) && is_ipv4_text(s.exip[0].mask))
            rc = run({"ifconfig", std::string(ifname) + ":0", s.exip[0].ip, "netmask", s.exip[0].mask});
        else
            refused("extra address", s.exip[0].ip + " netmask " + s.exip[0].mask);
    }
    return rc;
}

static void write_ipv6_switch(const std::string &dir, const char *ifname, const char *key, int value)
{
    std::string path = dir + ifname + "/" + key;
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return;
    fprintf(f, "%d", value);
    fclose(f);
}

// Prefix length from a netmask's leading one bits.
static int prefix_of(const sockaddr_in6 *mask)
{
    int n = 0;
    for (int i = 0; i < 16; i++) {
        uint8_t b = mask->sin6_addr.s6_addr[i];
        for (int bit = 7; bit >= 0 && (b >> bit & 1); bit--)
            n++;
        if (b != 0xff)
            break;
    }
    return n;
}

// Each IPv6 address of the interface as "address/prefix".
static std::vector<std::string> ipv6_addresses(const char *ifname, bool link_local)
{
    std::vector<std::string> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || strcmp(i->ifa_name, ifname) != 0)
            continue;
        const sockaddr_in6 *a = (const sockaddr_in6 *)i->ifa_addr;
        bool ll = a->sin6_addr.s6_addr[0] == 0xfe && (a->sin6_addr.s6_addr[1] & 0xc0) == 0x80;
        if (ll != link_local)
            continue;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        int prefix = i->ifa_netmask ? prefix_of((const sockaddr_in6 *)i->ifa_netmask) : 128;
        out.push_back(std::string(text) + "/" + std::to_string(prefix));
    }
    freeifaddrs(list);
    return out;
}

int apply_ipv6(const ipv6_config &v6, const char *ifname)
{
    if (!is_ifname_text(ifname)) {
        refused("interface", ifname);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> g(network_mutex());
    std::string dir = network_get_paths().ipv6_conf;
    if (v6.mode == 0) {
        write_ipv6_switch(dir, ifname, "disable_ipv6", 1);
        return 0;
    }
    if (v6.mode == 1) {
        write_ipv6_switch(dir, ifname, "addr_gen_mode", 0);
        write_ipv6_switch(dir, ifname, "autoconf", 1);
        write_ipv6_switch(dir, ifname, "accept_ra", 2);
        write_ipv6_switch(dir, ifname, "disable_ipv6", 0);
        return 0;
    }
    if (v6.mode != 2)
        return 0;
    bool ll = is_ipv6_link_local(v6.ip);
    write_ipv6_switch(dir, ifname, "disable_ipv6", 1);
    write_ipv6_switch(dir, ifname, "autoconf", 0);
    write_ipv6_switch(dir, ifname, "accept_ra", 0);
    write_ipv6_switch(dir, ifname, "addr_gen_mode", ll ? 1 : 0);
    write_ipv6_switch(dir, ifname, "disable_ipv6", 0);
    if (ll)
        for (const std::string &a : ipv6_addresses(ifname, true))
            run({"ifconfig", ifname, "del", a});
    if (!is_valid_ipv6(v6.ip) || !is_valid_ipv6(v6.gw) || v6.prefix_len < 0 || v6.prefix_len > 128) {
        network_log.weblog("invalid IPv6 configuration for %s", ifname);
        return -1;
    }
    run({"ifconfig", ifname, "add", v6.ip + "/" + std::to_string(v6.prefix_len)});
    return run({"route", "-A", "inet6", "add", "default", "gw", v6.gw, "dev", ifname});
}

int write_resolv_conf(const std::string &dns0, const std::string &dns1)
{
    if (dns0.empty())
        return 0;
    // a server that is not an address would let a setting add resolver options
    if (!is_ipv4_text(dns0) && !is_valid_ipv6(dns0)) {
        refused("dns0", dns0);
        return -1;
    }
    std::string text = "nameserver " + dns0 + "\n";
    if (!dns1.empty()) {
        if (is_ipv4_text(dns1) || is_valid_ipv6(dns1))
            text += "nameserver " + dns1 + "\n";
        else
            refused("dns1", dns1);
    }
    fputs(text.c_str(), stdout);
    // written in place: /etc/resolv.conf may be a mount point that a rename cannot replace
    FILE *f = fopen(network_get_paths().resolv.c_str(), "we");
    if (!f)
        return -1;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return 0;
}

static std::string hex_to_ipv6(const char *hex)
{
    in6_addr a;
    for (int i = 0; i < 16; i++) {
        unsigned v;
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1]) ||
            sscanf(pair, "%2x", &v) != 1)
            return "";
        a.s6_addr[i] = (uint8_t)v;
    }
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return text;
}

int get_ipv6_status(const char *ifname, ipv6_status &out)
{
    out = ipv6_status();
    FILE *f = fopen(network_get_paths().proc_ipv6_route.c_str(), "re");
    if (f) {
        char line[512];
        while (fgets(line, sizeof line, f)) {
            char dest[64], dlen[8], src[64], slen[8], hop[64], metric[16], refc[16], use[16], flags[16],
                dev[64];
            if (sscanf(line, "%63s %7s %63s %7s %63s %15s %15s %15s %15s %63s", dest, dlen, src, slen, hop,
                       metric, refc, use, flags, dev) != 10)
                continue;
            static const std::string zeros(32, '0');
            if (zeros != dest || strcmp(dlen, "00") != 0 || strcmp(dev, ifname) != 0 || zeros == hop ||
                strlen(hop) != 32)
                continue;
            out.gateway = hex_to_ipv6(hop);
            break;
        }
        fclose(f);
    }
    std::vector<std::string> ll = ipv6_addresses(ifname, true);
    if (!ll.empty())
        out.link_local = ll[0];
    for (const std::string &a : ipv6_addresses(ifname, false)) {
        std::string addr = a.substr(0, a.find('/'));
        in6_addr v;
        if (inet_pton(AF_INET6, addr.c_str(), &v) != 1)
            continue;
        if (IN6_IS_ADDR_UNSPECIFIED(&v) || IN6_IS_ADDR_LOOPBACK(&v) || v.s6_addr[0] == 0xff)
            continue;
        out.global = a;
        break;
    }
    return 0;
}

// ---- the whole wired configuration --------------------------------------------------------

int apply_network()
{
    net_config eth0;
    net_config sets[3];
    dns_config dns;
    int32_t via;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        eth0 = net_cfg;
        for (int i = 0; i < 3; i++)
            sets[i] = eth_cfg[i];
        dns = dns_cfg;
        via = route;
    }
    std::lock_guard<std::recursive_mutex> g(network_mutex());
    int rc = apply_static_ipv4(eth0, "eth0");
    apply_ipv6(eth0.ipv6, "eth0");
    write_resolv_conf(dns.dns0, dns.dns1);
    for (int i = 0; i < 3; i++) {
        const net_config &v = sets[i];
        if (!v.eth_enable)
            continue;
        if (!is_vlan_id(v.vlanid)) {
            refused("vlanid", std::to_string(v.vlanid));
            continue;
        }
        std::string id = std::to_string(v.vlanid);
        printf("vconfig add eth0 %s\r\n", id.c_str());
        rc = device_exec({"vconfig", "add", "eth0", id});
        if (!is_ipv4_text(v.ip) || !is_ipv4_text(v.mask)) {
            refused("vlan address", v.ip + " netmask " + v.mask);
            continue;
        }
        printf("ifconfig eth0.%s %s netmask %s up\r\n", id.c_str(), v.ip.c_str(), v.mask.c_str());
        rc = device_exec({"ifconfig", "eth0." + id, v.ip, "netmask", v.mask, "up"});
    }
    if (via >= 1 && via <= 3) {
        const net_config &v = sets[via - 1];
        if (is_vlan_id(v.vlanid))
            rc = replace_default_route(v.gw, "eth0." + std::to_string(v.vlanid));
    }
    return rc;
}

// ---- DHCP client ---------------------------------------------------------------------------

int start_udhcpc(const char *ifname)
{
    if (!is_ifname_text(ifname)) {
        refused("interface", ifname);
        return -1;
    }
    std::string n = ifname;
    args a = {"udhcpc", "-i", n, "-s", "/tmp/udhcpc.script", "-p", "/tmp/pid_" + n};
    printf("%s &\n", argv_text(a).c_str());
    if (device_exec_start(a) > 0)
        return 0;
    network_log.weblog("udhcpc for %s did not start", ifname);
    return -1;
}

int stop_udhcpc(const char *ifname)
{
    if (!is_ifname_text(ifname))
        return -1;
    std::string text = read_whole_file(("/tmp/pid_" + std::string(ifname)).c_str());
    int pid = atoi(text.c_str());
    if (pid <= 1)
        return -1;
    return run({"kill", "-9", std::to_string(pid)});
}

// ---- time zone and NTP ---------------------------------------------------------------------

int set_time_zone()
{
    int32_t zone = ntp_cfg.ntp_zone;
    if (zone < -12 || zone > 14) {
        network_log.weblog("time zone %d refused: not -12..14", zone);
        return -1;
    }
    char tz[32];
    snprintf(tz, sizeof tz, "UTC%c%d:00", zone >= 0 ? '-' : '+', zone >= 0 ? zone : -zone);
    setenv("TZ", tz, 1);
    tzset();
    return 0;
}

// The daemon this program started (-n keeps it in the foreground, so this is its pid).
static std::mutex ntpd_lock;
static int ntpd_pid = -1;    // protected by ntpd_lock

int kill_ntpd()
{
    std::lock_guard<std::mutex> g(ntpd_lock);
    if (ntpd_pid <= 0)
        return 0;
    printf("kill ntpd %d\n", ntpd_pid);
    int rc = device_child_kill(ntpd_pid);
    ntpd_pid = -1;
    return rc;
}

int start_ntp()
{
    set_time_zone();
    std::string server;
    int32_t enable;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        enable = ntp_cfg.ntp_enable;
        server = ntp_cfg.ntp_server;
    }
    if (!enable)
        return 0;
    kill_ntpd();
    if (!is_host_text(server)) {
        refused("ntp_server", server);
        return -1;
    }
    args a = {"ntpd", "-n", "-p", server};
    printf("%s &\n", argv_text(a).c_str());
    int pid = device_exec_start(a);
    if (pid <= 0)
        network_log.weblog("ntpd did not start");
    std::lock_guard<std::mutex> g(ntpd_lock);
    ntpd_pid = pid;
    return pid > 0 ? 0 : -1;
}

// ---- reboot plan ---------------------------------------------------------------------------

static std::mutex plan_lock;
static time_t plan_fired_minute = -1;    // protected by plan_lock

int reboot_plan_due(time_t now, time_t started, uint32_t enable, uint32_t plan_minute)
{
    if (!enable)
        return 0;
    int m = minutes_since_midnight_at(now);
    if (m < 0 || m > 1440 || (uint32_t)m != plan_minute)
        return 0;
    struct tm tm;
    localtime_r(&now, &tm);
    time_t minute_start = now - tm.tm_sec;
    if (started >= minute_start)
        return 0;
    std::lock_guard<std::mutex> g(plan_lock);
    if (plan_fired_minute == minute_start)
        return 0;
    plan_fired_minute = minute_start;
    return 1;
}

void check_reboot_plan()
{
    time_t now = time(nullptr);
    if (!reboot_plan_due(now, now - uptime_seconds(), adv_cfg.schedule_restart_enable,
                         adv_cfg.schedule_restart_time))
        return;
    printf("reboot plan: minute %u\n", adv_cfg.schedule_restart_time);
    reboot_delayed();
}
