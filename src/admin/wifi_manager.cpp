// wifi_manager.cpp - WiFi access point and station through the outside daemons, run by argument
// vectors; the values written into their files are checked first, the scanned names escaped.
#include "wifi_manager.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "log_limiter.h"
#include "net_manager.h"
#include "network.h"
#include "shell.h"
#include "web_manager.h"
#include "weblog.h"
#include "worker.h"
#include "text.h"

namespace {

const char *const empty_scan_list = "<wifi>\r\n</wifi>\r\n";
// store_wifi_scan_list drops the oldest list once more than this many are held.
const size_t scan_history_max = 6;

// Not recursive. Functions copy what they need under it and let go before they call a hook or
// another function that takes it; keeping it held would deadlock, for example in wifi_apply_ip.
std::mutex state_lock;
std::string hostapd_path = "/tmp/hostapd.conf";              // protected by state_lock
std::string supplicant_path = "/tmp/wpa_supplicant.conf";    // protected by state_lock
std::string applied_ssid;             // protected by state_lock
bool dhcp_started = false;            // protected by state_lock
wifi_network_hooks network_hooks = {net_manager_force_update, start_udhcpc};  // protected by state_lock
wifi_station_timing timing;           // protected by state_lock

// Separate from state_lock, so readers of the scan list do not wait for changes to the station's
// state.
std::mutex history_lock;
std::deque<std::string> history;      // newest first; protected by history_lock

worker_thread station_worker;
// Refused settings and files that cannot be written: the status log gets each once per period.
line_limiter wifi_log;

// Text that goes between double quotes in a daemon's file: no quote, no control character.
bool plain_text(const std::string &s)
{
    // The bytes are read as unsigned because those of a UTF-8 name from 0x80 up would be negative
    // as signed char and would fail the < 0x20 test.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '"')
            return false;
    return true;
}

bool dotted_quad(const std::string &s)
{
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Replaces the file; a secret-bearing file is readable by its owner only.
bool write_file(const char *path, const std::string &text, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // The mode given to open counts only when the file is created and is cut by the umask, so an
    // existing file gets its permissions here, before any text is written.
    fchmod(fd, mode);
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped; a result
    // of 0 counts as failure, or the loop could spin for ever.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += (size_t)n;
    }
    return close(fd) == 0;
}

// The search goes on behind the inserted text, so a value that contains its own placeholder is not
// expanded again. An empty from would match at every position and never end.
void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

// The result of the run is not passed on. Callers judge by the keys they find in the text, and
// output without them reads as not connected.
std::string wpa_cli(const std::string &ifname, const std::vector<std::string> &words)
{
    std::vector<std::string> argv = {"./wpa_cli", "-i" + ifname};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string out;
    device_exec_output(argv, out);
    return out;
}

bool wifi_usable(const wifi_config &w)
{
    return w.wifi_enable && w.dev_exist;
}

// The station thread: scan, read the results, check the connection; until connected.
void wifi_station_thread()
{
    // With the default pauses each of the first three rounds waits 1 + 8 + 5 = 14 seconds, and
    // later ones 1 + 8 + 120 = 129. A wait that returns false ends the thread from any of the
    // three pauses.
    for (int round = 0; station_worker.running(); round++) {
        wifi_station_timing t;
        {
            // The pauses are copied afresh for each round, so a change takes effect with the next
            // round and the lock is not held while waiting.
            std::lock_guard<std::mutex> g(state_lock);
            t = timing;
        }
        if (!station_worker.wait_for(t.before_scan_ms))
            return;
        wifi_scan();
        if (!station_worker.wait_for(t.before_results_ms))
            return;
        wifi_scan_r();
        if (wifi_check_connected())
            return;
        // round starts at 0, so rounds 0, 1 and 2 are followed by the short pause.
        if (!station_worker.wait_for(round + 1 <= 3 ? t.short_pause_ms : t.long_pause_ms))
            return;
    }
}

} // namespace

// In "a=1\nb=2\n" the key "b=" is found at 4, the value runs from 6 to the line end at 7 and is
// "2". The key may match in the middle of a line, so callers put "\n" in front where a longer key
// ends in the same letters.
bool find_value(const std::string &text, const std::string &key, std::string &value)
{
    size_t at = text.find(key);
    if (at == std::string::npos)
        return false;
    size_t from = at + key.size();
    size_t end = text.find('\n', from);
    if (end == std::string::npos)
        return false;
    value = text.substr(from, end - from);
    return true;
}

bool is_valid_ifname(const char *name)
{
    if (!name)
        return false;
    // The count stops at IF_NAMESIZE, so an overlong name is not read to its end; reaching that
    // count means there is no room for the closing zero byte.
    size_t n = strnlen(name, IF_NAMESIZE);
    return n >= 1 && n < IF_NAMESIZE && if_nametoindex(name) != 0;
}

bool if_exists(const char *name)
{
    return is_valid_ifname(name);
}

int wifi_iface_mac_text(const char *ifname, std::string &text)
{
    uint8_t mac[6];
    // The name is checked first, so get_if_mac is asked only about an interface the kernel knows.
    // On failure text keeps its old value.
    if (!is_valid_ifname(ifname) || !get_if_mac(mac, ifname))
        return 0;
    char buf[32];
    snprintf(buf, sizeof buf, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    text = buf;
    return 1;
}

void wifi_set_network_hooks(const wifi_network_hooks &hooks)
{
    std::lock_guard<std::mutex> g(state_lock);
    network_hooks = hooks;
}

void wifi_set_station_timing(const wifi_station_timing &t)
{
    std::lock_guard<std::mutex> g(state_lock);
    timing = t;
}

void wifi_set_file_paths(const char *hostapd, const char *supplicant)
{
    std::lock_guard<std::mutex> g(state_lock);
    hostapd_path = hostapd;
    supplicant_path = supplicant;
}

// Returns a copy, so the caller can go on using the path after the lock is released. Any word
// other than "hostapd" selects the supplicant's file.
static std::string file_path(const std::string &which)
{
    std::lock_guard<std::mutex> g(state_lock);
    return which == "hostapd" ? hostapd_path : supplicant_path;
}

// After this the next successful check applies the address again and may start the DHCP client
// once more.
void wifi_reset_state()
{
    std::lock_guard<std::mutex> g(state_lock);
    applied_ssid.clear();
    dhcp_started = false;
}

int write_hostapd_conf()
{
    // All checks and replacements work on one copy, so a settings change in between cannot slip in
    // a value that was not checked.
    wifi_config w = config_snapshot(wifi_cfg);
    const hostap_config &h = w.hostap;
    // hostapd refuses WPA2 pass phrases outside 8..63; a value with a line break would add lines
    if (h.essid.empty() || h.essid.size() > 32 || !plain_text(h.essid) || h.psk.size() < 8 ||
        h.psk.size() > 63 || !plain_text(h.psk) || w.wifi_hostap_channel < 1 || w.wifi_hostap_channel > 196 ||
        h.hw_mode.empty() || h.hw_mode.size() > 2 || !plain_text(h.hw_mode)) {
        wifi_log.weblog("write_hostapd_conf: access point settings refused (name, pass phrase of 8 to 63 "
                        "characters, channel or mode)");
        return -1;
    }
    std::string path = file_path("hostapd");
    if (access(path.c_str(), R_OK) != 0) {
        wifi_log.weblog("write_hostapd_conf: no template %s", path.c_str());
        return -1;
    }
    // The whole template must be in memory before write_file opens the same path, since opening
    // truncates it.
    std::string text = read_whole_file(path.c_str());
    replace_all(text, "%%ssid%%", h.essid);
    replace_all(text, "%%password%%", h.psk);
    replace_all(text, "%%channel%%", std::to_string(w.wifi_hostap_channel));
    replace_all(text, "%%hw_mode%%", h.hw_mode);
    // The file now holds the pass phrase, hence access for the owner only.
    if (!write_file(path.c_str(), text, 0600)) {
        wifi_log.weblog("write_hostapd_conf: cannot write %s", path.c_str());
        return -1;
    }
    return 0;
}

void start_wifi_ap()
{
    // Without a filled configuration neither the daemon nor the address nor the DHCP server is
    // started.
    if (write_hostapd_conf() != 0)
        return;
    device_exec({"./hostapd", "-B", "hostapd.conf"});
    device_exec({"ifconfig", "wlan0", "192.168.8.8"});
    device_exec_background({"udhcpd", "-fS", "/tmp/udhcpd.conf"});
}

// Both checks come before the first assignment, so a refused network leaves text as it was. Sizes
// are counted in bytes: a name of 11 three-byte UTF-8 characters has 33 and is refused.
int wifi_station_conf(const std::string &ssid, const std::string &psk, std::string &text)
{
    if (ssid.empty() || ssid.size() > 32 || !plain_text(ssid))
        return -1;
    if ((!psk.empty() && psk.size() < 8) || psk.size() > 63 || !plain_text(psk))
        return -1;
    text = "ctrl_interface=/var/run/wpa_supplicant\n";
    text += "network={\n";
    text += "ssid=\"" + ssid + "\"\n";
    // An empty pass phrase has to be written as key_mgmt=NONE, because wpa_supplicant expects WPA
    // by default and would not join an open network.
    if (psk.empty()) {
        text += "key_mgmt=NONE\n";
    } else {
        text += "key_mgmt=WPA-PSK\n";
        text += "proto=WPA RSN\n";
        text += "pairwise=CCMP TKIP\n";
        text += "group=CCMP TKIP WEP104 WEP40\n";
        text += "psk=\"" + psk + "\"\n";
    }
    text += "}\n";
    return 0;
}

int start_wifi_station()
{
    wifi_config w = config_snapshot(wifi_cfg);
    if (!wifi_usable(w))
        return -1;
    // The interface is brought up before the network is checked, so it stays up even when the
    // settings are then refused.
    device_exec({"ifconfig", w.ifname, "up"});
    std::string text;
    // The first profile is the one used here; wifi_apply_ip relies on the same index.
    if (wifi_station_conf(w.ap[0].essid, w.ap[0].psk, text) != 0) {
        wifi_log.weblog("start_wifi_station: network refused: an empty name, a pass phrase of 1 to 7 or more "
                        "than 63 characters, or a quote or control character");
        return -1;
    }
    std::string path = file_path("supplicant");
    if (!write_file(path.c_str(), text, 0600)) {
        wifi_log.weblog("start_wifi_station: cannot write %s", path.c_str());
        return -1;
    }
    device_exec({"./wpa_supplicant", "-Dwext", "-i" + w.ifname, "-c/tmp/wpa_supplicant.conf", "-d", "-B"});
    return 0;
}

void start_wifi_station_thread()
{
    if (station_worker.running())
        return;
    station_worker.start("wifi_station", wifi_station_thread);
}

void stop_wifi_station_thread()
{
    station_worker.stop();
}

bool wifi_station_thread_running()
{
    return station_worker.running();
}

void start_wifi_manager()
{
    if (forbiddenWifi)
        return;
    wifi_config w = config_snapshot(wifi_cfg);
    if (!w.wifi_enable) {
        puts("start_wifi_manager disable");
        return;
    }
    if (!w.dev_exist) {
        puts("start_wifi_manager inexistence");
        return;
    }
    // Access point mode excludes the station: no wpa_supplicant and no scanning thread are started
    // in it.
    if (w.wifi_ap_mode) {
        start_wifi_ap();
        return;
    }
    // The thread talks to wpa_supplicant through wpa_cli, so it is started only after the
    // configuration was accepted and written.
    if (start_wifi_station() == 0)
        start_wifi_station_thread();
}

// Sets the stored address on the interface, then picks the follow-up: the forced update for a
// static address, or the DHCP client for a dynamic one. Nothing happens when the joined network is
// not the configured profile.
void wifi_apply_ip(const std::string &ssid)
{
    wifi_config w = config_snapshot(wifi_cfg);
    if (!wifi_usable(w))
        return;
    const int index = 0;
    if (w.ap[index].essid != ssid)
        return;
    {
        // Only the write to the shared settings needs this lock; the rest works on the snapshot w.
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        wifi_cfg.ap_index = index;
    }
    const ap_client_config &p = w.ap[index];
    printf("ifconfig %s %s netmask %s\n", w.ifname.c_str(), p.ip.c_str(), p.netmask.c_str());
    // A bad address skips only ifconfig. The DHCP or update step below still runs, so a profile
    // with DHCP works without a stored address.
    if (dotted_quad(p.ip) && dotted_quad(p.netmask))
        device_exec({"ifconfig", w.ifname, p.ip, "netmask", p.netmask});
    else
        wifi_log.weblog("wifi_apply_ip: address or netmask is not a dotted quad");

    // The hooks are chosen under state_lock but called after its release, so a slow hook does not
    // block other users of the state, and one that calls back into this module does not deadlock.
    void (*force_update)() = nullptr;
    int (*start_dhcp)(const char *) = nullptr;
    {
        std::lock_guard<std::mutex> g(state_lock);
        if (!p.dhcp_enable) {
            force_update = network_hooks.force_update;
        } else if (!dhcp_started) {
            // Set before the call, so the DHCP client is started once even when the station later
            // changes networks; only wifi_reset_state clears it.
            dhcp_started = true;
            start_dhcp = network_hooks.start_dhcp;
        }
    }
    if (force_update)
        force_update();
    if (start_dhcp)
        start_dhcp(w.ifname.c_str());
}

// The address is applied on the first success and again when the name differs from the last one.
// Joining "A", then "A" again, then "B" applies it twice, while all three calls return 1.
int wifi_check_connected()
{
    std::string ssid;
    if (!wifi_ok(ssid) || ssid.empty())
        return 0;
    bool changed;
    {
        std::lock_guard<std::mutex> g(state_lock);
        changed = ssid != applied_ssid;
        // The name is recorded under the same lock as the comparison, so of two callers that see
        // the new network at once only one applies it.
        if (changed)
            applied_ssid = ssid;
    }
    if (changed)
        wifi_apply_ip(ssid);
    return 1;
}

// ssid is filled whenever the output has a name, even if the state is not COMPLETED, so callers
// must look at the result first.
bool wifi_ok(std::string &ssid)
{
    wifi_config w = config_snapshot(wifi_cfg);
    if (!wifi_usable(w))
        return false;
    std::string out = wpa_cli(w.ifname, {"status"});
    puts("wifi_ok:");
    std::string state;
    find_value(out, "wpa_state=", state);
    // The leading line break keeps "bssid=" from matching, as it also ends in "ssid=".
    find_value(out, "\nssid=", ssid);
    printf("wifi state=%s\n", state.c_str());
    return state == "COMPLETED";
}

int wifi_connected()
{
    std::string ssid;
    return wifi_ok(ssid) ? 1 : 0;
}

void wifi_scan()
{
    std::string ifname = config_snapshot(wifi_cfg.ifname);
    printf("wifi_scan:%s\n", wpa_cli(ifname, {"scan"}).c_str());
}

// The first output line is a header and is skipped. Output without a line break stores nothing, so
// the last good list stays the newest.
void wifi_scan_r()
{
    std::string ifname = config_snapshot(wifi_cfg.ifname);
    std::string out = wpa_cli(ifname, {"scan_r"});
    printf("wifi_scan_r:\n%s\n", out.c_str());
    size_t first = out.find('\n');
    if (first == std::string::npos)
        return;
    std::vector<std::string> lines;
    size_t pos = first + 1;
    for (;;) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) {
            // The rest after the last line break is passed on too, often as an empty string;
            // wifi_scan_xml stops at it.
            lines.push_back(out.substr(pos));
            break;
        }
        lines.push_back(out.substr(pos, end - pos));
        pos = end + 1;
    }
    parse_wifi_scan(lines);
}

// A result line has five fields parted by tabs: address, frequency, level, flags and name. The
// flags are required but not written out. Without usable lines the result is an empty list, not an
// error.
std::string wifi_scan_xml(const std::vector<std::string> &lines)
{
    std::string xml = "<wifi>\r\n";
    int id = 0;
    for (const std::string &line : lines) {
        // An address of 17 characters and four tabs already make 21, so a line this short cannot
        // be an entry and is taken as the end of the list.
        if (line.size() <= 19)
            break;
        std::vector<std::string> f;
        size_t pos = 0;
        for (;;) {
            size_t tab = line.find('\t', pos);
            f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
            if (tab == std::string::npos)
                break;
            pos = tab + 1;
        }
        // Entries with an empty name, as hidden networks have, are skipped before id is raised, so
        // the ids in the list run without gaps.
        if (f.size() != 5 || f[0].size() != 17 || f[4].empty())
            continue;
        // the names come from any network in radio range
        xml += "<ap id=\"" + std::to_string(id++) + "\">\r\n";
        xml += "<mac>" + xml_escape(f[0]) + "</mac>\r\n";
        xml += "<frequency>" + xml_escape(f[1]) + "</frequency>\r\n";
        xml += "<level>" + xml_escape(f[2]) + "</level>\r\n";
        xml += "<ssid>" + xml_escape(f[4]) + "</ssid>\r\n";
        xml += "</ap>\r\n";
    }
    xml += "</wifi>\r\n";
    return xml;
}

void parse_wifi_scan(const std::vector<std::string> &lines)
{
    store_wifi_scan_list(wifi_scan_xml(lines));
}

void store_wifi_scan_list(const std::string &xml)
{
    std::lock_guard<std::mutex> g(history_lock);
    history.push_front(xml);
    while (history.size() > scan_history_max)
        history.pop_back();
}

std::string get_wifi_scan_list()
{
    std::lock_guard<std::mutex> g(history_lock);
    // Returns a copy, because another thread may push or drop lists as soon as the lock is
    // released.
    return history.empty() ? std::string(empty_scan_list) : history.front();
}

size_t wifi_scan_history_size()
{
    std::lock_guard<std::mutex> g(history_lock);
    return history.size();
}

void get_wifi_status(std::string &state, std::string &ssid, std::string &ip, std::string &freq,
                     std::string &level)
{
    wifi_config w = config_snapshot(wifi_cfg);
    if (!w.wifi_enable) {
        state = "disable";
        return;
    }
    // Asks the kernel now instead of using the stored dev_exist, so an interface that has gone
    // since is noticed.
    if (!if_exists(w.ifname.c_str())) {
        state = "notexist";
        return;
    }
    std::string out = wpa_cli(w.ifname, {"status"});
    find_value(out, "wpa_state=", state);
    find_value(out, "\nssid=", ssid);
    find_value(out, "\nip_address=", ip);
    std::string bssid;
    // No leading line break in the key here, since this may be the very first line of the output.
    find_value(out, "bssid=", bssid);
    // Without a complete address of 17 characters there is no access point to ask about; freq and
    // level keep the caller's values.
    if (bssid.size() != 17)
        return;
    std::string bss = wpa_cli(w.ifname, {"bss", bssid});
    find_value(bss, "\nfreq=", freq);
    find_value(bss, "\nlevel=", level);
}
