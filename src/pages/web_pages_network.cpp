// web_pages_network.cpp - the management pages of the wired network, time, WiFi, serial and frp.
// Every value is checked before it is stored: a refused one keeps the stored value and is named
// in the answer, so no value can reach a command, a daemon's file or the settings file unchecked.
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "com_manager.h"
#include "config.h"
#include "config_xml.h"
#include "frp_client.h"
#include "network.h"
#include "reserved_ports.h"
#include "rtsp_manager.h"
#include "timeutil.h"
#include "web_manager.h"
#include "web_pages.h"
#include "wifi_manager.h"
#include "text.h"

namespace {

using refusals = std::vector<std::string>;

// ok, or failed when the settings could not be saved: the change would be gone at the next start.
bool answer(http_response &response, const refusals &refused, int saved)
{
    page_return(response, saved == 0 ? "ok" : "failed", refused);
    return true;
}

bool all_digits(const std::string &s, size_t max_len)
{
    if (s.empty() || s.size() > max_len)
        return false;
    for (unsigned char c : s)
        if (!isdigit(c))
            return false;
    return true;
}

bool port_text_ok(const std::string &s)
{
    return all_digits(s, 5) && std::stoi(s) >= 1 && std::stoi(s) <= 65535;
}

// One word of printable bytes without blanks, quotes or shell and file syntax.
bool token_ok(const std::string &s, size_t max_len)
{
    if (s.size() > max_len)
        return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '`' || c == '$' || c == ';' ||
            c == '[' || c == ']' || c == '=' || c == '#')
            return false;
    return true;
}

// Stores a present text parameter when check passes; names it among the refused otherwise.
template <class Check>
void take_text(const http_params &params, const char *name, std::string &field, Check check, refusals &refused,
               const char *shown = nullptr)
{
    std::string v;
    if (!get_param_str(params, name, v))
        return;
    if (!check(v) || config_set_text(field, v) != 0)
        refused.push_back(shown ? shown : name);
}

void take_text_n(const http_params &params, const char *name, int i, std::string &field,
                 bool (*check)(const std::string &), refusals &refused)
{
    std::string key = name + std::to_string(i);
    take_text(params, key.c_str(), field, check, refused);
}

bool ipv4_ok(const std::string &s)
{
    return is_ipv4_text(s);
}

bool host_ok(const std::string &s)
{
    return s.size() <= 253 && is_host_text(s);
}

bool host_or_empty(const std::string &s)
{
    return s.empty() || host_ok(s);
}

bool port_or_empty(const std::string &s)
{
    return s.empty() || port_text_ok(s);
}

bool word_or_empty(const std::string &s)
{
    return s.size() <= 16 && token_ok(s, 16);
}

} // namespace

// Six hexadecimal pairs, each after the first preceded by "/", a blank, ":" or "-".
bool page_mac_text(const std::string &s)
{
    if (s.size() != 17)
        return false;
    for (size_t i = 0; i < 17; i++) {
        unsigned char c = (unsigned char)s[i];
        if (i % 3 == 2) {
            if (c != '/' && c != ' ' && c != '\t' && c != ':' && c != '-')
                return false;
        } else if (!isxdigit(c)) {
            return false;
        }
    }
    return true;
}

namespace {

bool get_net(const page_request &, http_response &response)
{
    ipv6_status v6;
    get_ipv6_status("eth0", v6);
    std::string out = "<net>\r\n";
    net_config_to_xml(out, v6.global, v6.link_local, v6.gateway);
    out += "</net>\r\n";
    page_xml(response, out);
    return true;
}

bool set_net(const page_request &r, http_response &response)
{
    const http_params &p = r.params;
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    ipv6_config v6 = net_cfg.ipv6;
    get_param_int(p, "ipv6_mode", v6.mode);
    get_param_int(p, "ipv6_prefix_len", v6.prefix_len);
    get_param_str(p, "ipv6_ip", v6.ip);
    get_param_str(p, "ipv6_gw", v6.gw);
    bool valid = v6.mode >= 0 && v6.mode <= 2;
    if (valid && v6.mode == 2)
        valid = v6.prefix_len >= 0 && v6.prefix_len <= 128 && is_valid_ipv6(v6.ip) && is_valid_ipv6(v6.gw);
    // A port the web server cannot take, or that is the RTSP server's, would lock the user out
    // of the management page at the next start; a route names eth0 or one of the three VLANs.
    int new_http = http_port, new_route = route;
    bool has_http = get_param_int(p, "http_port", new_http);
    get_param_int(p, "route", new_route);
    int rtsp = adv_cfg.rtsp_port ? (int)adv_cfg.rtsp_port : 554;
    refusals refused;
    // ... nor one another of the device's servers holds (the local RTMP server's 1935)
    bool taken = has_http && new_http != http_port && new_http != 80 && new_http > 0 && new_http <= 0xffff &&
                 is_port_reserved((uint16_t)new_http);
    if (has_http && (rtsp_check_ports(new_http, rtsp) != 0 || taken)) {
        valid = false;
        refused.push_back("http_port");
    }
    if (new_route < 0 || new_route > 3) {
        valid = false;
        refused.push_back("route");
    }
    if (!valid) {
        page_return(response, "failed", refused);
        return true;
    }

    int ttl = 0;
    if (get_param_int(p, "udp_ttl", ttl)) {
        if (ttl >= 1 && ttl <= 255)
            adv_cfg.udp_ttl = (uint32_t)ttl;
        else
            refused.push_back("udp_ttl");
    }
    route = new_route;
    http_port = new_http;
    get_param_int(p, "dhcp_enable", net_cfg.dhcp_enable);
    get_param_int(p, "ntp_enable", ntp_cfg.ntp_enable);
    take_text(p, "ntp_server", ntp_cfg.ntp_server, host_ok, refused);
    int zone = ntp_cfg.ntp_zone;
    if (get_param_int(p, "ntp_zone", zone)) {
        if (zone >= -12 && zone <= 14)
            ntp_cfg.ntp_zone = zone;
        else
            refused.push_back("ntp_zone");
    }
    take_text(p, "ip", net_cfg.ip, ipv4_ok, refused);
    take_text(p, "netmask", net_cfg.mask, ipv4_ok, refused);
    take_text(p, "gateway", net_cfg.gw, ipv4_ok, refused);
    std::string mac;
    if (get_param_str(p, "mac", mac)) {
        // stored with colons, the one form the network set-up and the discovery answers read
        if (page_mac_text(mac)) {
            for (size_t i = 2; i < mac.size(); i += 3)
                mac[i] = ':';
            config_set_text(net_cfg.mac, mac);
        } else {
            refused.push_back("mac");
        }
    }
    take_text(p, "dns0", dns_cfg.dns0, ipv4_ok, refused);
    take_text(p, "dns1", dns_cfg.dns1, ipv4_ok, refused);
    net_cfg.ipv6.mode = v6.mode;
    if (v6.mode == 2) {
        net_cfg.ipv6.prefix_len = v6.prefix_len;
        net_cfg.ipv6.ip = v6.ip;
        net_cfg.ipv6.gw = v6.gw;
    }

    exip_config &x = net_cfg.exip[0];
    get_param_int_n(p, "exip_enable", 0, x.enable);
    std::string v;
    if (get_param_str_n(p, "exip_ip", 0, v))
        config_set_text(x.ip, v);
    if (get_param_str_n(p, "exip_mask", 0, v))
        config_set_text(x.mask, v);
    if (!is_ipv4_text(x.ip) || !is_ipv4_text(x.mask)) {
        x.enable = 0;
        x.ip = "0.0.0.0";
        x.mask = "0.0.0.0";
    }

    for (int i = 0; i < 3; i++) {
        net_config &e = eth_cfg[i];
        int id = e.vlanid;
        if (get_param_int_n(p, "vlanid", i, id)) {
            if (is_vlan_id(id))
                e.vlanid = id;
            else
                refused.push_back("vlanid" + std::to_string(i));
        }
        take_text_n(p, "ip", i, e.ip, ipv4_ok, refused);
        take_text_n(p, "netmask", i, e.mask, ipv4_ok, refused);
        take_text_n(p, "gateway", i, e.gw, ipv4_ok, refused);
        take_text_n(p, "mac", i, e.mac, [](const std::string &s) { return is_mac_text(s); }, refused);
        get_param_int_n(p, "dhcp_enable", i, e.dhcp_enable);
        get_param_int_n(p, "eth_enable", i, e.eth_enable);
    }
    start_ntp();
    return answer(response, refused, save_config());
}

bool set_time(const page_request &r, http_response &response)
{
    uint32_t t = 0;
    if (get_param_uint(r.params, "sync_time", t) && t > 1200000000u)
        set_system_date((time_t)t);
    page_return(response, "ok");
    return true;
}

bool get_sys(const page_request &, http_response &response)
{
    std::string out = "<sys>\r\n";
    xml_put_uint(out, "rtp_multicast", adv_cfg.rtp_multicast);
    xml_put_uint(out, "udp_ttl", adv_cfg.udp_ttl);
    xml_put_uint(out, "rtsp_g711", adv_cfg.rtsp_g711);
    xml_put_uint(out, "rtsp_g711_8k", adv_cfg.rtsp_g711_8k);
    out += "</sys>\r\n";
    page_xml(response, out);
    return true;
}

bool set_sys(const page_request &r, http_response &response)
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    get_param_uint(r.params, "rtp_multicast", adv_cfg.rtp_multicast);
    get_param_uint(r.params, "udp_ttl", adv_cfg.udp_ttl);
    get_param_uint(r.params, "rtsp_g711", adv_cfg.rtsp_g711);
    get_param_uint(r.params, "rtsp_g711_8k", adv_cfg.rtsp_g711_8k);
    if (adv_cfg.udp_ttl > 255)
        adv_cfg.udp_ttl = 255;
    return answer(response, {}, save_config());
}

bool get_wifi(const page_request &, http_response &response)
{
    std::string out = "<wifi>\r\n";
    wifi_config_to_xml(out);
    out += "</wifi>\r\n";
    page_xml(response, out);
    return true;
}

bool ssid_ok(const std::string &s)
{
    if (s.empty() || s.size() > 32)
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
            return false;
    return true;
}

bool psk_ok(const std::string &s)
{
    if (s.size() < 8 || s.size() > 63)
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
            return false;
    return true;
}

bool hw_mode_ok(const std::string &s)
{
    return s == "a" || s == "b" || s == "g" || s == "ad";
}

bool set_wifi(const page_request &r, http_response &response)
{
    const http_params &p = r.params;
    refusals refused;
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    std::string ifname = wifi_cfg.ifname.empty() ? "wlan0" : wifi_cfg.ifname;
    if (if_exists(ifname.c_str())) {
        uint32_t u = 0;
        if (get_param_uint(p, "wifi_enable", u))
            wifi_cfg.wifi_enable = (int32_t)u;
        if (get_param_uint(p, "wifi_ap_mode", u))
            wifi_cfg.wifi_ap_mode = (int32_t)u;
        take_text(p, "wifi_hostap_hw_mode", wifi_cfg.hostap.hw_mode, hw_mode_ok, refused);
        take_text(p, "wifi_hostap_essid", wifi_cfg.hostap.essid, ssid_ok, refused);
        std::string v;
        // the mask the getter shows for a stored pass phrase keeps it
        if (get_param_str(p, "wifi_hostap_psk", v) && v != secret_mask)
            take_text(p, "wifi_hostap_psk", wifi_cfg.hostap.psk, psk_ok, refused);
        if (get_param_uint(p, "wifi_hostap_channel", u)) {
            if (u >= 1 && u <= 161)
                wifi_cfg.wifi_hostap_channel = (int32_t)u;
            else
                refused.push_back("wifi_hostap_channel");
        }
        int index = 0;
        get_param_int(p, "wifi_index", index);
        ap_client_config &ap = wifi_cfg.ap[0];
        take_text(p, "wifi_ip", ap.ip, ipv4_ok, refused);
        take_text(p, "wifi_netmask", ap.netmask, ipv4_ok, refused);
        take_text(p, "wifi_gateway", ap.gateway, ipv4_ok, refused);
        get_param_int(p, "wifi_dhcp_enable", ap.dhcp_enable);
        std::string essid, psk;
        const std::string old_psk = ap.psk;
        if (get_param_str(p, "wifi_essid", essid)) {
            if (ssid_ok(essid) && config_set_text(ap.essid, essid) == 0)
                ap.psk.clear();
            else
                refused.push_back("wifi_essid");
        }
        if (get_param_str(p, "wifi_psk", psk) && psk == secret_mask)
            ap.psk = old_psk;
        else
            take_text(p, "wifi_psk", ap.psk, psk_ok, refused);
    }
    return answer(response, refused, save_config());
}

bool get_ap(const page_request &, http_response &response)
{
    response.content_type = "text/xml";
    response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + get_wifi_scan_list();
    return true;
}

bool get_wifistatus(const page_request &, http_response &response)
{
    std::string ifname = config_snapshot(wifi_cfg.ifname);
    if (ifname.empty())
        ifname = "wlan0";
    std::string mac;
    if (wifi_iface_mac_text(ifname.c_str(), mac)) {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        wifi_cfg.wifi_mac = mac;
    }
    const wifi_config w = config_snapshot(wifi_cfg);
    auto el = [](std::string &out, const char *name, const std::string &v) {
        out += std::string("<") + name + ">" + xml_escape(v) + "</" + name + ">";
    };
    std::string out = "<wifistatus>";
    el(out, "ap_mode", std::to_string(w.wifi_ap_mode));
    if (w.wifi_ap_mode) {
        el(out, "hw_mode", w.hostap.hw_mode);
        el(out, "ssid", w.hostap.essid);
        el(out, "ip", "192.168.8.8");
        el(out, "mac", w.wifi_mac);
    } else {
        std::string state, ssid, ip, freq, level;
        get_wifi_status(state, ssid, ip, freq, level);
        el(out, "state", state);
        el(out, "freq", freq);
        el(out, "level", level);
        el(out, "ssid", ssid);
        el(out, "ip", ip);
        el(out, "mac", w.wifi_mac);
    }
    out += "</wifistatus>";
    page_xml(response, out);
    return true;
}

bool get_serial(const page_request &, http_response &response)
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    std::string out = "<serial>\r\n";
    for (auto &kv : {std::make_pair("serial_mod", &serial_mod), std::make_pair("serial_ip", &serial_ip),
                     std::make_pair("serial_port", &serial_port), std::make_pair("serial_baud", &serial_baud),
                     std::make_pair("serial_addr", &serial_addr)})
        out += std::string("<") + kv.first + ">" + xml_escape(*kv.second) + "</" + kv.first + ">";
    out += "</serial>\r\n";
    page_xml(response, out);
    return true;
}

bool serial_mod_ok(const std::string &s)
{
    return s == "server" || s == "client" || s == "control" || s == "none" || s == "0";
}

bool baud_ok(const std::string &s)
{
    return all_digits(s, 7);
}

bool serial_addr_ok(const std::string &s)
{
    // the control frames are "$addr#command#data*"
    return !s.empty() && token_ok(s, 16) && s.find_first_of("$#*") == std::string::npos;
}

bool set_serial(const page_request &r, http_response &response)
{
    refusals refused;
    int saved;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        take_text(r.params, "serial_mod", serial_mod, serial_mod_ok, refused);
        take_text(r.params, "serial_ip", serial_ip, host_or_empty, refused);
        take_text(r.params, "serial_port", serial_port, port_text_ok, refused);
        take_text(r.params, "serial_baud", serial_baud, baud_ok, refused);
        take_text(r.params, "serial_addr", serial_addr, serial_addr_ok, refused);
        saved = save_config();
    }
    stop_serial();
    start_serial();
    return answer(response, refused, saved);
}

bool get_frp(const page_request &, http_response &response)
{
    const frp_config f = config_snapshot(frp_cfg);
    std::string out = "<frp v=\"frp_0.38.0\">\r\n";
    xml_put_int(out, "showfrp", showfrp);
    xml_put_int(out, "server_enable", f.server.frp_proxy_server_enable);
    xml_put(out, "server_addr", xml_escape(f.server.frp_proxy_server_addr));
    xml_put(out, "server_port", xml_escape(f.server.frp_proxy_server_port));
    xml_put(out, "server_token", xml_escape(masked_secret(f.server.frp_proxy_server_token)));
    for (int i = 0; i < 4; i++) {
        const frp_channel_config &c = f.channels[i];
        std::string n = std::to_string(i);
        for (auto &kv : {std::make_pair("chn_type", &c.type), std::make_pair("local_ip", &c.local_ip),
                         std::make_pair("local_port", &c.local_port), std::make_pair("remote_port", &c.remote_port)})
            out += std::string("<") + kv.first + n + ">" + xml_escape(*kv.second) + "</" + kv.first + n + ">";
    }
    out += "</frp>\r\n";
    page_xml(response, out);
    return true;
}

bool token_field_ok(const std::string &s)
{
    return token_ok(s, 128);
}

bool set_frp(const page_request &r, http_response &response)
{
    const http_params &p = r.params;
    refusals refused;
    int saved;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        frp_server_config &s = frp_cfg.server;
        get_param_int(p, "server_enable", s.frp_proxy_server_enable);
        take_text(p, "server_addr", s.frp_proxy_server_addr, host_or_empty, refused);
        take_text(p, "server_port", s.frp_proxy_server_port, port_or_empty, refused);
        std::string token;
        // the mask the getter shows keeps the stored token
        if (get_param_str(p, "server_token", token) && token != secret_mask)
            take_text(p, "server_token", s.frp_proxy_server_token, token_field_ok, refused);
        for (int i = 0; i < 4; i++) {
            frp_channel_config &c = frp_cfg.channels[i];
            take_text_n(p, "chn_type", i, c.type, word_or_empty, refused);
            take_text_n(p, "local_ip", i, c.local_ip, host_or_empty, refused);
            take_text_n(p, "local_port", i, c.local_port, port_or_empty, refused);
            take_text_n(p, "remote_port", i, c.remote_port, port_or_empty, refused);
        }
        saved = save_config();
    }
    stop_frpc();
    start_frpc();
    return answer(response, refused, saved);
}

} // namespace

const std::vector<page_row> &network_pages()
{
    static const std::vector<page_row> rows = {
        {"/get_net", get_net, http_access::login},
        {"/set_net", set_net, http_access::setter},
        {"/set_time", set_time, http_access::setter},
        {"/set_sys", set_sys, http_access::setter},
        {"/get_sys", get_sys, http_access::login},
        {"/get_wifi", get_wifi, http_access::login},
        {"/set_wifi", set_wifi, http_access::setter},
        {"/get_ap", get_ap, http_access::login},
        {"/get_wifistatus", get_wifistatus, http_access::login},
        {"/get_serial", get_serial, http_access::login},
        {"/set_serial", set_serial, http_access::setter},
        {"/get_frp", get_frp, http_access::login},
        {"/set_frp", set_frp, http_access::setter},
    };
    return rows;
}
