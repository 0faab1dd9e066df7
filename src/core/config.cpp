// config.cpp - the settings store: one key table drives the defaults, the loading of the factory
// and settings files, and the atomic rewrite of the settings file.
#include "config.h"
#include "media_codes.h"

#include "config_file.h"
#include "reserved_ports.h"
#include "text.h"
#include "weblog.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

net_config net_cfg;
net_config eth_cfg[3];
dns_config dns_cfg;
ntp_config ntp_cfg;
wifi_config wifi_cfg;
window_config window_cfg[1];
osd_item osd_cfg[4];
advanced_config adv_cfg;
input_config input_cfg[1];
frp_config frp_cfg;

// Start-up values; default_config overwrites all but the fields that only have one of these.
std::string devicename;
std::string upgrade_filename;
int32_t upgrade_encrypted = 0;
int32_t showip = 1;
int32_t shownosingle = 1;
uint32_t forbiddenWifi = 0;
int32_t showfrp = 0;
int32_t playkey = 0;
int32_t route = 0;
std::string protocol = ".qvb";
std::string protocol_jqv = "jqv";
std::string html_password = "kestr";
int32_t http_port = 8000;
std::string hdmi_vo;
std::string cvbs_vo;
int32_t hdr_mod = 0;
std::string vo_source = "false";
int32_t low_delay = 0;
int32_t tipvolume = 0;
int32_t cvbs_x = 40;
int32_t cvbs_y = 20;
int32_t cvbs_w = 660;
int32_t cvbs_h = 540;
int32_t Luma = 50;
int32_t Contrast = 50;
int32_t Hue = 50;
int32_t Saturation = 50;
int32_t wndnum = 0;
std::string serial_id = "1";
std::string serial_mod = "client";
std::string serial_ip = "192.168.1.168";
std::string serial_port = "5150";
std::string serial_baud = "9600";
std::string serial_addr = "1";
std::string ndiserver;

int32_t device_number = 0;
int32_t vo_width = 1920;
int32_t vo_height = 1080;
std::atomic<int32_t> play_paused{0};
int32_t no_media_timeout = 3;

std::recursive_mutex config_mutex;

static const char *const ntp_default_server = "pool.ntp.org";
static const char *const mac_fallback = "00:08:09:1a:1b:1c";

// ---- the key table -------------------------------------------------------------------------

namespace {

enum row_flags : unsigned {
    rd = 1,          // read from the files
    sv = 2,          // saved
    wf = 4,          // saved only with the WiFi interface present
    initial = 8,     // default_config leaves the field alone
    computed = 16,   // default_config computes it
};

struct table_builder {
    std::vector<config_key> rows;

    void add(std::string key, config_format fmt, int32_t *num, std::string *str, int32_t dnum,
             std::string dtext, unsigned flags)
    {
        config_key r{std::move(key), fmt, num, str, !(flags & (initial | computed)), dnum,
                     std::move(dtext), (flags & rd) != 0, (flags & sv) != 0, (flags & wf) != 0};
        rows.push_back(std::move(r));
    }
    // int field, written signed
    void i(const std::string &key, int32_t &f, int32_t def, unsigned flags = rd | sv)
    {
        add(key, config_format::signed_num, &f, nullptr, def, "", flags);
    }
    // int or uint field, written unsigned
    void u(const std::string &key, int32_t &f, int32_t def, unsigned flags = rd | sv)
    {
        add(key, config_format::unsigned_num, &f, nullptr, def, "", flags);
    }
    void u(const std::string &key, uint32_t &f, uint32_t def, unsigned flags = rd | sv)
    {
        add(key, config_format::unsigned_num, reinterpret_cast<int32_t *>(&f), nullptr,
            static_cast<int32_t>(def), "", flags);
    }
    void b(const std::string &key, int32_t &f, int32_t def, unsigned flags = rd | sv)
    {
        add(key, config_format::flag, &f, nullptr, def, "", flags);
    }
    void s(const std::string &key, std::string &f, const std::string &def, unsigned flags = rd | sv)
    {
        add(key, config_format::text, nullptr, &f, 0, def, flags);
    }
};

std::string fmt1(const char *fmt, int a)
{
    char buf[128];
    snprintf(buf, sizeof buf, fmt, a);
    return buf;
}

std::string fmt2(const char *fmt, int a, int b)
{
    char buf[128];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

std::vector<config_key> build_table()
{
    table_builder t;
    const unsigned rs = rd | sv;
    const unsigned ri = rd | initial;              // read, never saved, initial only
    const unsigned rsi = rd | sv | initial;
    const unsigned nokey = 0;

    // 1. identity of the unit
    t.s("devicename", devicename, "", rs | computed);
    t.s("upgrade_filename", upgrade_filename, "up.bin");
    t.b("upgrade_encrypted", upgrade_encrypted, 1);
    t.i("showip", showip, 1, rsi);
    t.i("shownosingle", shownosingle, 1, rsi);
    t.u("forbiddenWifi", forbiddenWifi, 0, ri);
    t.i("showfrp", showfrp, 0, ri);
    t.i("playkey", playkey, 0, ri);
    t.s("protocol", protocol, ".qvb", ri);
    t.s("protocol_jqv", protocol_jqv, "jqv", ri);

    // 2. eth0
    t.s("ip", net_cfg.ip, "192.168.1.169");
    t.s("mask", net_cfg.mask, "255.255.255.0");
    t.s("mac", net_cfg.mac, "", rs | computed);
    t.s("gw", net_cfg.gw, "192.168.1.1");
    t.i("dhcp_enable", net_cfg.dhcp_enable, 0);
    t.i("eth_enable", net_cfg.eth_enable, 1, sv);
    t.i("ipv6_mode", net_cfg.ipv6.mode, 1);
    t.i("ipv6_prefix_len", net_cfg.ipv6.prefix_len, 64);
    t.s("ipv6_ip", net_cfg.ipv6.ip, "");
    t.s("ipv6_gw", net_cfg.ipv6.gw, "");
    t.s("ndiserver", ndiserver, "");
    t.i("exip_enable0", net_cfg.exip[0].enable, 0);
    t.s("exip_ip0", net_cfg.exip[0].ip, "0.0.0.0");
    t.s("exip_mask0", net_cfg.exip[0].mask, "0.0.0.0");

    // 3. WiFi
    const unsigned rw = rd | sv | wf;
    t.i("wifi_enable", wifi_cfg.wifi_enable, 1, rw);
    t.i("wifi_ap_mode", wifi_cfg.wifi_ap_mode, 0, rw);
    t.s("", wifi_cfg.ifname, "wlan0", nokey);
    t.s("", wifi_cfg.wifi_mac, "", nokey);
    t.s("wifi_hostap_hw_mode", wifi_cfg.hostap.hw_mode, "g", rw);
    t.s("wifi_hostap_essid", wifi_cfg.hostap.essid, "Vantoro", rw);
    t.s("wifi_hostap_psk", wifi_cfg.hostap.psk, "47205913", rw);
    t.i("wifi_hostap_channel", wifi_cfg.wifi_hostap_channel, 6, rw);
    t.i("", wifi_cfg.ap_index, 0, nokey);
    for (int n = 0; n < 1; ++n) {
        ap_client_config &ap = wifi_cfg.ap[n];
        t.s(fmt1("ap%d_essid", n), ap.essid, "", rw);
        t.s(fmt1("ap%d_psk", n), ap.psk, "", rw);
        t.s(fmt1("ap%d_ip", n), ap.ip, "192.168.0.169", rw);
        t.s(fmt1("ap%d_netmask", n), ap.netmask, "255.255.255.0", rw);
        t.s(fmt1("ap%d_gateway", n), ap.gateway, "192.168.0.1", rw);
        t.i(fmt1("ap%d_dhcp_enable", n), ap.dhcp_enable, 0, rw);
    }

    // 4. the VLAN address sets
    for (int n = 0; n < 3; ++n) {
        net_config &e = eth_cfg[n];
        t.s(fmt1("ip%d", n), e.ip, "0.0.0.0");
        t.s(fmt1("mask%d", n), e.mask, "0.0.0.0");
        t.s(fmt1("mac%d", n), e.mac, "", rsi);
        t.s(fmt1("gw%d", n), e.gw, "0.0.0.0");
        t.i(fmt1("dhcp_enable%d", n), e.dhcp_enable, 0, rsi);
        t.i(fmt1("eth_enable%d", n), e.eth_enable, 0);
        t.i(fmt1("vlanid%d", n), e.vlanid, n + 1);
    }

    // 5. routing, names, web access, time
    t.i("route", route, 0);
    t.s("dns0", dns_cfg.dns0, "192.168.1.1");
    t.s("dns1", dns_cfg.dns1, "");
    t.i("http_port", http_port, 8000, rsi);
    t.s("html_password", html_password, "kestr", rsi);
    t.i("ntp_enable", ntp_cfg.ntp_enable, 0);
    t.i("ntp_zone", ntp_cfg.ntp_zone, 8);
    t.s("ntp_server", ntp_cfg.ntp_server, ntp_default_server);

    // 6. display
    t.s("hdmi_vo", hdmi_vo, "1080P_60");
    t.s("cvbs_vo", cvbs_vo, "PAL");
    t.i("hdr_mod", hdr_mod, 1);
    t.s("vo_source", vo_source, "no");
    t.i("cvbs_x", cvbs_x, 40, rsi);
    t.i("cvbs_y", cvbs_y, 20, rsi);
    t.i("cvbs_w", cvbs_w, 660, rsi);
    t.i("cvbs_h", cvbs_h, 540, rsi);
    t.i("Luma", Luma, 50, rsi);
    t.i("Contrast", Contrast, 50, rsi);
    t.i("Hue", Hue, 50, rsi);
    t.i("Saturation", Saturation, 50, rsi);
    t.i("low_delay", low_delay, 0);
    t.i("tipvolume", tipvolume, 0, rsi);
    t.i("wndnum", wndnum, 1);

    // 7. serial port
    t.s("serial_id", serial_id, "1", ri);
    t.s("serial_mod", serial_mod, "client", rsi);
    t.s("serial_ip", serial_ip, "192.168.1.168", rsi);
    t.s("serial_port", serial_port, "5150", rsi);
    t.s("serial_baud", serial_baud, "9600", rsi);
    t.s("serial_addr", serial_addr, "1", rsi);

    // 8. the window's input
    for (int n = 0; n < 1; ++n) {
        window_config &w = window_cfg[n];
        t.s(fmt1("rul%d", n), w.rul, "http://192.168.1.168/0.qvb");
        t.i(fmt1("rulpindex%d", n), w.rulpindex, 0);
        t.i(fmt1("rulpindexaudio%d", n), w.rulpindexaudio, 0);
        t.i(fmt1("cache_ms%d", n), w.cache_ms, 200);
        t.i(fmt1("audio_enable%d", n), w.audio_enable, 1);
    }

    // 9. advanced options
    advanced_config &a = adv_cfg;
    t.i("", a.uuid_seed, 0, nokey);
    t.i("", a.srt_latency, 150, nokey);
    t.u("rtsp_port", a.rtsp_port, 8554);
    t.u("rtsp_g711", a.rtsp_g711, 1);
    t.u("rtsp_g711_8k", a.rtsp_g711_8k, 1);
    t.u("qvb_g711", a.qvb_g711, 0);
    t.u("ts_over_rtsp", a.ts_over_rtsp, 0);
    t.u("rtp_multicast", a.rtp_multicast, 0);
    t.u("udp_ttl", a.udp_ttl, 64);
    t.u("udp_sock_buf_size", a.udp_sock_buf_size, 20971520);
    t.u("audio_only", a.audio_only, 0);
    t.u("video_only", a.video_only, 0);
    t.u("edid_index", a.edid_index, 0);
    t.u("noaudio_reboot", a.noaudio_reboot, 0);
    t.u("no_sig_type", a.no_sig_type, 1);
    t.u("no_sig_color1", a.no_sig_color1, 4679570);
    t.u("no_sig_color2", a.no_sig_color2, 5470121);
    t.u("ts_muxer", a.ts_muxer, 0, rsi);
    t.u("ts_once", a.ts_once, 7);
    t.u("httpts_password_enable", a.httpts_password_enable, 0);
    t.u("g4_dns_order", a.g4_dns_order, 0);
    t.i("time_zone", a.time_zone, 8);
    t.u("ntp_enable", a.ntp_enable, 0);
    t.s("ntp_server", a.ntp_server, ntp_default_server);
    t.u("wifi_led_switch", a.wifi_led_switch, 0);
    t.u("interlaced_only_bottom", a.interlaced_only_bottom, 0, rsi);
    t.u("hls_buffer_number", a.hls_buffer_number, 5);
    t.u("hls_splitter_time", a.hls_splitter_time, 10);
    t.u("ts_transport_stream_id", a.ts_transport_stream_id, 101);
    t.u("ts_pmt_start_pid", a.ts_pmt_start_pid, 480);
    t.u("ts_start_pid", a.ts_start_pid, 481);
    t.u("ts_tables_version", a.ts_tables_version, 6);
    t.u("ts_rc_mode", a.ts_rc_mode, 0);
    t.s("ts_service_name", a.ts_service_name, "Live");
    t.s("ts_service_provider", a.ts_service_provider, "Quorix");
    t.u("vmix_compatible", a.vmix_compatible, 0);
    t.u("sar_present", a.sar_present, 0);
    t.u("sar_width", a.sar_width, 1);
    t.u("sar_height", a.sar_height, 1);
    t.u("auto_super_frame_reencode", a.auto_super_frame_reencode, 1);
    t.u("slice_split_enable", a.slice_split_enable, 0);
    t.u("slice_split_size", a.slice_split_size, 1024);
    t.u("min_qp", a.min_qp, 5);
    t.u("max_qp", a.max_qp, 42);
    t.u("i_qp", a.i_qp, 5);
    t.u("p_qp", a.p_qp, 42);
    t.u("schedule_restart_enable", a.schedule_restart_enable, 0);
    t.u("schedule_restart_time", a.schedule_restart_time, 180);
    t.u("net_packet_drop_threshold", a.net_packet_drop_threshold, 5000);
    t.u("remserial_baudrate", a.remserial_baudrate, 9600);
    t.u("remserial_tcp_port", a.remserial_tcp_port, 5150);
    // 64..1448 payload bytes (0: 1400); the packetiser clamps it where it reads it
    t.u("udp_private_package_size", a.udp_private_package_size, 1400);
    t.i("hls_tsmux", a.hls_tsmux, 0, rd);

    // 10. the encoder and the outputs of each input and stream
    for (int g = 0; g < 1; ++g) {
        input_config &in = input_cfg[g];
        t.i("", in.audio_sample_rate, 48000, nokey);
        t.i("", in.aac_path, 0, nokey);
        t.i("", in.audio_bitrate, 128000, nokey);
        for (int n = 0; n < 1; ++n) {
            output_config &o = in.outputs[n];
            output_targets &tg = o.targets;
            const int ix = g + n;
            auto k = [g, n](const char *name) { return fmt2("g%d_s%d_", g, n) + name; };
            auto first = [n](int32_t v) { return n == 0 ? v : 0; };
            t.i("", o.venc_enable, 0, nokey);
            t.u(k("venc_codec"), o.venc_codec, venc_codec_h264);
            t.u(k("venc_gop"), o.venc_gop, 25);
            t.u(k("venc_width_height_same_as_input"), o.venc_width_height_same_as_input, 0, rsi);
            t.u(k("venc_prefer_width"), o.venc_prefer_width, 1280);
            t.u(k("venc_prefer_height"), o.venc_prefer_height, 720);
            t.u(k("venc_prefer_framerate"), o.venc_prefer_framerate, 25);
            t.u(k("venc_profile"), o.venc_profile, 0, rsi);
            t.u(k("venc_bitrate"), o.venc_bitrate, 3200);
            t.i("", tg.jpg_enable, 1, nokey);
            t.s("", tg.jpg_uri, fmt1("/%d.jpg", ix), nokey);
            t.i("", tg.mjpg_enable, 1, nokey);
            t.s("", tg.mjpg_uri, fmt1("/%d.mjpg", ix), nokey);
            t.u(k("http_private_enable"), tg.http_private_enable, first(1));
            t.s(k("http_private_uri"), tg.http_private_uri, fmt1("/%d.qvb", ix));
            t.u(k("http_ts_enable"), tg.http_ts_enable, first(1));
            t.s(k("http_ts_uri"), tg.http_ts_uri, fmt1("/%d.ts", ix));
            t.u(k("http_hls_enable"), tg.http_hls_enable, 0);
            t.s(k("http_hls_uri"), tg.http_hls_uri, fmt1("/%d.m3u8", ix));
            t.u(k("http_flv_enable"), tg.http_flv_enable, first(1));
            t.s(k("http_flv_uri"), tg.http_flv_uri, fmt1("/%d.flv", ix));
            t.u(k("rtsp_enable"), tg.rtsp_enable, first(1));
            t.s(k("rtsp_uri"), tg.rtsp_uri, fmt1("/%d", ix));
            t.u(k("rtmp_enable"), tg.rtmp_enable, 0);
            t.s(k("rtmp_uri"), tg.rtmp_uri, fmt1("/%d", ix));
            t.u(k("rtmp_publish_enable"), tg.rtmp_publish_enable, 0);
            t.s(k("rtmp_publish_uri"), tg.rtmp_publish_uri, fmt1("rtmp://192.168.1.169/live/%d", ix));
            t.u(k("multicast_enable"), tg.multicast_enable, 0);
            t.s(k("multicast_ip"), tg.multicast_ip, "238.0.0.1");
            t.u(k("multicast_port"), tg.multicast_port, 1234 + n);
            t.u(k("unicast_enable"), tg.unicast_enable, 0);
            t.s(k("unicast_ip"), tg.unicast_ip, "", rsi);
            t.u(k("unicast_port"), tg.unicast_port, 1000);
            t.u(k("srt_enable"), tg.srt_enable, 0);
            t.u(k("srt_port"), tg.srt_port, 9000 + g + n);
            t.u(k("srt_publish_enable"), tg.srt_publish_enable, 0);
            t.s(k("srt_publish_uri"), tg.srt_publish_uri, fmt1("srt://192.168.1.169:%d", 9000 + n));
            t.s(k("srt_key"), tg.srt_key, "5830172946");
            t.u(k("srt_key_enable"), tg.srt_key_enable, 0);
            t.u(k("whip_publish_enable"), tg.whip_publish_enable, 0);
            t.s(k("whip_publish_server"), tg.whip_publish_server, "");
            t.s(k("whip_publish_token"), tg.whip_publish_token, "");
            // The older names of the viewer limits: read first, so the newer keys win.
            t.u(k("webrtc_p2p_enable"), tg.webrtc_p2p_http_enable, 0, rd | initial);
            t.u(k("webrtc_p2p_max_clients"), tg.webrtc_p2p_http_max_clients, 0, rd | initial);
            t.u(k("webrtc_p2p_http_enable"), tg.webrtc_p2p_http_enable, 0);
            t.u(k("webrtc_p2p_http_max_clients"), tg.webrtc_p2p_http_max_clients, 4);
            t.u(k("webrtc_p2p_ws_enable"), tg.webrtc_p2p_ws_enable, 0);
            t.s(k("webrtc_p2p_ws_url"), tg.webrtc_p2p_ws_url, "");
            t.s(k("webrtc_p2p_ws_uuid"), tg.webrtc_p2p_ws_uuid, "");
            t.s(k("webrtc_p2p_ws_auth_token"), tg.webrtc_p2p_ws_auth_token, "");
            t.u(k("webrtc_p2p_ws_max_viewers"), tg.webrtc_p2p_ws_max_viewers, 8);
        }
    }

    // 11. overlay items
    for (int n = 0; n < 4; ++n) {
        osd_item &o = osd_cfg[n];
        t.i(fmt1("osd%d_enable", n), o.enable, 0);
        t.i(fmt1("osd%d_type", n), o.type, 0);
        t.i(fmt1("osd%d_x", n), o.x, 10);
        t.i(fmt1("osd%d_y", n), o.y, 10 + 52 * n);
        t.i(fmt1("osd%d_alpha", n), o.alpha, 100);
        t.i(fmt1("osd%d_font_size", n), o.font_size, 36);
        t.i(fmt1("osd%d_color", n), o.color, 0);
        t.i(fmt1("osd%d_bcolor", n), o.bcolor, 16777215);
        t.s(fmt1("osd%d_txt", n), o.txt, "", rsi);
        t.s(fmt1("osd%d_bmp", n), o.bmp, fmt1("logo%d.bmp", n + 1));
    }

    // 12. frp tunnel: only ever set by the files and the API
    t.i("frp_proxy_server_enable", frp_cfg.server.frp_proxy_server_enable, 0, rsi);
    t.s("frp_proxy_server_addr", frp_cfg.server.frp_proxy_server_addr, "", rsi);
    t.s("frp_proxy_server_port", frp_cfg.server.frp_proxy_server_port, "", rsi);
    t.s("frp_proxy_server_token", frp_cfg.server.frp_proxy_server_token, "", rsi);
    for (int n = 0; n < 4; ++n) {
        frp_channel_config &c = frp_cfg.channels[n];
        t.s(fmt1("frp_proxy_chn%d_type", n), c.type, "", rsi);
        t.s(fmt1("frp_proxy_chn%d_local_ip", n), c.local_ip, "", rsi);
        t.s(fmt1("frp_proxy_chn%d_local_port", n), c.local_port, "", rsi);
        t.s(fmt1("frp_proxy_chn%d_remote_port", n), c.remote_port, "", rsi);
    }
    return t.rows;
}

std::mutex paths_lock;
config_paths paths;     // protected by paths_lock

std::string without_crlf(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

// Writes all of the text to the descriptor: 0, or -1.
int write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int fsync_dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    close(fd);
    return r;
}

} // namespace

const std::vector<config_key> &config_keys()
{
    static const std::vector<config_key> table = build_table();
    return table;
}

const config_key *config_key_find(const std::string &key)
{
    if (key.empty())
        return nullptr;
    for (const config_key &row : config_keys())
        if (row.key == key)
            return &row;
    return nullptr;
}

std::string config_value_text(const config_key &row)
{
    switch (row.format) {
    case config_format::signed_num:
        return std::to_string(*row.num);
    case config_format::unsigned_num:
        return std::to_string(static_cast<uint32_t>(*row.num));
    case config_format::flag:
        return *row.num ? "1" : "0";
    case config_format::text:
        break;
    }
    return without_crlf(*row.str);
}

void config_set_paths(const config_paths &p)
{
    std::lock_guard<std::mutex> g(paths_lock);
    paths = p;
}

config_paths config_get_paths()
{
    std::lock_guard<std::mutex> g(paths_lock);
    return paths;
}

// ---- identity and defaults -----------------------------------------------------------------

int parse_identity(const std::string &text, uint8_t bytes[8])
{
    if (text.size() < 16)
        return -1;
    for (size_t i = 16; i < text.size(); ++i)
        if (!isspace(static_cast<unsigned char>(text[i])))
            return -1;
    uint8_t out[8];
    for (int i = 0; i < 8; ++i) {
        int v = hex_pair_value(text[2 * i], text[2 * i + 1]);
        if (v < 0)
            return -1;
        out[i] = static_cast<uint8_t>(v);
    }
    memcpy(bytes, out, sizeof out);
    return 0;
}

int read_identity(uint8_t bytes[8])
{
    FILE *f = fopen(config_get_paths().identity.c_str(), "re");
    if (!f)
        return -1;
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    return parse_identity(std::string(buf, n), bytes);
}

std::string device_mac_from_identity(const uint8_t *bytes)
{
    if (!bytes)
        return mac_fallback;
    uint8_t b[8];
    memcpy(b, bytes, sizeof b);
    device_number = b[6] * 256 + b[7];
    b[0] = b[1] = b[2] = 0;
    for (int j = 3; j < 8; ++j)
        if (b[j] == 0)
            b[j] = static_cast<uint8_t>(j + 16);
    char mac[32];
    snprintf(mac, sizeof mac, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", b[2], b[3], b[4], b[5], b[6], b[7]);
    return mac;
}

std::string make_device_mac()
{
    uint8_t b[8];
    return device_mac_from_identity(read_identity(b) == 0 ? b : nullptr);
}

int config_wifi_present()
{
    std::string name = config_get_paths().wlan;
    return !name.empty() && if_nametoindex(name.c_str()) != 0 ? 1 : 0;
}

void default_config()
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    for (const config_key &row : config_keys()) {
        if (!row.has_default)
            continue;
        if (row.str)
            *row.str = row.default_text;
        else
            *row.num = row.default_num;
    }
    net_cfg.mac = make_device_mac();
    devicename = "3798-" + std::to_string(device_number);
    wifi_cfg.dev_exist = config_wifi_present();
    if (forbiddenWifi)
        wifi_cfg.dev_exist = 1;
}

// ---- loading, checking, saving -------------------------------------------------------------

int load_config_fromfile(const std::string &path)
{
    config_file file;
    if (file.load(path) < 0) {
        printf("load_config_fromfile %s failed\r\n", path.c_str());
        return -1;
    }
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    for (const config_key &row : config_keys()) {
        if (!row.read)
            continue;
        if (row.str) {
            std::string value;
            if (file.get(row.key, value) == 0)
                *row.str = without_crlf(value);     // a CR inside a value never enters the store
        } else {
            file.get_int(row.key, *row.num);
        }
    }
    for (int n = 0; n < 4; ++n)
        osd_cfg[n].bmp = "logo" + std::to_string(n + 1) + ".bmp";
    reserve_port(static_cast<uint16_t>(adv_cfg.rtsp_port));
    return 0;
}

void validate_config()
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    ipv6_config &v6 = net_cfg.ipv6;
    if (v6.mode < 0 || v6.mode > 2)
        v6.mode = 0;
    if (v6.prefix_len < 0 || v6.prefix_len > 128)
        v6.prefix_len = 64;
    window_cfg[0].cache_ms = clamp_cache_ms(window_cfg[0].cache_ms);
    output_config &out = input_cfg[0].outputs[0];
    if (out.venc_codec == venc_codec_h265) {
        out.targets.http_flv_enable = 0;
        out.targets.rtmp_enable = 0;
    }
    // 0 segments is an always-empty playlist; each kept segment costs its bytes twice over
    if (adv_cfg.hls_buffer_number == 0)
        adv_cfg.hls_buffer_number = 5;
    else if (adv_cfg.hls_buffer_number > 30)
        adv_cfg.hls_buffer_number = 30;
    if (adv_cfg.udp_ttl > 255)
        adv_cfg.udp_ttl = 255;
    uint32_t clients = static_cast<uint32_t>(out.targets.webrtc_p2p_http_max_clients);
    if (clients == 0 || clients > 16)
        out.targets.webrtc_p2p_http_max_clients = 4;
    uint32_t viewers = static_cast<uint32_t>(out.targets.webrtc_p2p_ws_max_viewers);
    if (viewers == 0 || viewers > 16)
        out.targets.webrtc_p2p_ws_max_viewers = 8;
}

void load_config()
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    default_config();
    config_paths p = config_get_paths();
    if (p.factory_upload.empty() || access(p.factory_upload.c_str(), R_OK) != 0 ||
        load_config_fromfile(p.factory_upload) != 0)
        load_config_fromfile(p.factory);
    load_config_fromfile(p.box);
    validate_config();
}

std::vector<std::string> config_unsaved_keys(const std::string &path)
{
    std::vector<std::string> keys;
    config_file file;
    if (file.load(path) < 0)
        return keys;
    const std::vector<config_key> &rows = config_keys();
    for (const config_key &row : rows) {
        std::string value;
        if (!row.read || row.saved || row.key.empty() || file.get(row.key, value) != 0)
            continue;
        // An older key read into a field that a newer key saves loses nothing.
        bool kept = false;
        for (const config_key &other : rows)
            kept = kept || (other.saved && ((row.num && other.num == row.num) || (row.str && other.str == row.str)));
        if (!kept)
            keys.push_back(row.key);
    }
    return keys;
}

void config_log_unsaved_keys()
{
    const config_paths p = config_get_paths();
    std::string list;
    for (const std::string &key : config_unsaved_keys(p.box))
        list += (list.empty() ? "" : ", ") + key;
    // the factory file that is read: an uploaded one in place of the device's
    const std::string &factory =
        !p.factory_upload.empty() && access(p.factory_upload.c_str(), R_OK) == 0 ? p.factory_upload : p.factory;
    if (!list.empty())
        weblog_write("settings: %s holds %s, read but never saved: the save drops them; keep them in %s",
                     p.box.c_str(), list.c_str(), factory.c_str());
}

int save_config()
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    const bool wifi = config_wifi_present() != 0;
    std::string text;
    text.reserve(8192);
    for (const config_key &row : config_keys()) {
        if (!row.saved || (row.wifi && !wifi))
            continue;
        text += row.key;
        text += '=';
        text += config_value_text(row);
        text += '\n';
    }

    // Written beside the file and renamed over it, so a power cut or a failure leaves either the
    // old file or the new one, never a part of either. It holds passwords: owner only.
    const std::string box = config_get_paths().box;
    const std::string tmp = box + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        puts("save config failed");
        return -1;
    }
    // a temporary file left by an earlier cut keeps its mode through O_TRUNC
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, text) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), box.c_str()) != 0) {
        unlink(tmp.c_str());
        puts("save config failed");
        return -1;
    }
    fsync_dir_of(box);
    return 0;
}

int32_t clamp_cache_ms(int32_t ms)
{
    if (ms < 100)
        return 100;
    if (ms > 1000)
        return 1000;
    return ms;
}

int config_set_text(std::string &field, const std::string &value)
{
    if (value.find_first_of("\r\n") != std::string::npos)
        return -1;
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    field = value;
    return 0;
}
