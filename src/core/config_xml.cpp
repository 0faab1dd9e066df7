// config_xml.cpp - element writers and the settings fragments of the XML answers.
#include "config_xml.h"

#include <mutex>

#include "config.h"
#include "text.h"

const char secret_mask[] = "********";

void xml_put(std::string &out, const char *name, const std::string &value)
{
    out += '<';
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += ">\r\n";
}

void xml_put_int(std::string &out, const char *name, int32_t value)
{
    xml_put(out, name, std::to_string(value));
}

void xml_put_uint(std::string &out, const char *name, uint32_t value)
{
    xml_put(out, name, std::to_string(value));
}

void xml_put_byte(std::string &out, const char *name, int value)
{
    xml_put(out, name, value ? "1" : "0");
}

void xml_put_int_indexed(std::string &out, const char *name, int index, int32_t value)
{
    xml_put(out, (std::string(name) + std::to_string(index)).c_str(), std::to_string(value));
}

void xml_put_indexed(std::string &out, const char *name, int index, const std::string &value)
{
    xml_put(out, (std::string(name) + std::to_string(index)).c_str(), value);
}

std::string masked_secret(const std::string &secret)
{
    return secret.empty() ? std::string() : std::string(secret_mask);
}

namespace {

// Every text is escaped, also those the device never stores with markup: a path or an address
// set by hand in the file must not break the answer.
void put_text(std::string &out, const char *name, const std::string &value)
{
    xml_put(out, name, xml_escape(value));
}

void put_num(std::string &out, const char *name, int32_t value)
{
    xml_put_uint(out, name, (uint32_t)value);
}

} // namespace

void net_config_to_xml(std::string &out, const std::string &ipv6_global, const std::string &ipv6_link_local,
                       const std::string &ipv6_gateway)
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    const net_config &n = net_cfg;
    put_text(out, "ip", n.ip);
    put_text(out, "netmask", n.mask);
    put_text(out, "gateway", n.gw);
    put_text(out, "mac", n.mac);
    xml_put_int(out, "dhcp_enable", n.dhcp_enable);
    xml_put_int(out, "ipv6_mode", n.ipv6.mode);
    xml_put_int(out, "ipv6_prefix_len", n.ipv6.prefix_len);
    put_text(out, "ipv6_ip", n.ipv6.ip);
    put_text(out, "ipv6_gw", n.ipv6.gw);
    put_text(out, "ipv6_global_address", ipv6_global);
    put_text(out, "ipv6_link_local_address", ipv6_link_local);
    put_text(out, "ipv6_status_gateway", ipv6_gateway);
    xml_put_int_indexed(out, "exip_enable", 0, n.exip[0].enable);
    xml_put_indexed(out, "exip_ip", 0, xml_escape(n.exip[0].ip));
    xml_put_indexed(out, "exip_mask", 0, xml_escape(n.exip[0].mask));
    for (int i = 0; i < 3; i++) {
        const net_config &e = eth_cfg[i];
        xml_put_int_indexed(out, "vlanid", i, e.vlanid);
        xml_put_indexed(out, "ip", i, xml_escape(e.ip));
        xml_put_indexed(out, "mask", i, xml_escape(e.mask));
        xml_put_indexed(out, "mac", i, xml_escape(e.mac));
        xml_put_indexed(out, "gw", i, xml_escape(e.gw));
        xml_put_int_indexed(out, "dhcp_enable", i, e.dhcp_enable);
        xml_put_int_indexed(out, "eth_enable", i, e.eth_enable);
    }
    xml_put_int(out, "route", route);
    put_text(out, "dns0", dns_cfg.dns0);
    put_text(out, "dns1", dns_cfg.dns1);
    xml_put_int(out, "http_port", http_port);
    xml_put(out, "html_password", "");
    xml_put_int(out, "ntp_enable", ntp_cfg.ntp_enable);
    put_text(out, "ntp_server", ntp_cfg.ntp_server);
    xml_put_int(out, "ntp_zone", ntp_cfg.ntp_zone);
    xml_put_uint(out, "udp_ttl", adv_cfg.udp_ttl);
    xml_put_int(out, "ndi", 0);
}

void output_config_to_xml(std::string &out, int input, int output)
{
    (void)input;
    (void)output;
    const output_config o = config_snapshot(input_cfg[0].outputs[0]);
    const output_targets &t = o.targets;
    xml_put_int(out, "input", 0);
    xml_put_int(out, "output", 0);
    xml_put(out, "venc_codec_supported", "H.265(36),H.264(4)");
    put_num(out, "venc_enable", o.venc_enable);
    put_num(out, "venc_codec", o.venc_codec);
    put_num(out, "venc_gop", o.venc_gop);
    put_num(out, "venc_width", o.venc_prefer_width);
    put_num(out, "venc_height", o.venc_prefer_height);
    put_num(out, "venc_framerate", o.venc_prefer_framerate);
    put_num(out, "venc_profile", o.venc_profile);
    put_num(out, "venc_bitrate", o.venc_bitrate);
    put_num(out, "http_private_enable", t.http_private_enable);
    put_text(out, "http_private_uri", t.http_private_uri);
    put_num(out, "http_ts_enable", t.http_ts_enable);
    put_text(out, "http_ts_uri", t.http_ts_uri);
    put_num(out, "http_hls_enable", t.http_hls_enable);
    put_text(out, "http_hls_uri", t.http_hls_uri);
    put_num(out, "http_flv_enable", t.http_flv_enable);
    put_text(out, "http_flv_uri", t.http_flv_uri);
    put_num(out, "rtsp_enable", t.rtsp_enable);
    put_text(out, "rtsp_uri", t.rtsp_uri);
    put_num(out, "rtmp_enable", t.rtmp_enable);
    put_text(out, "rtmp_uri", t.rtmp_uri);
    put_num(out, "rtmp_publish_enable", t.rtmp_publish_enable);
    put_text(out, "rtmp_publish_uri", t.rtmp_publish_uri);
    put_num(out, "multicast_enable", t.multicast_enable);
    put_text(out, "multicast_ip", t.multicast_ip);
    put_num(out, "multicast_port", t.multicast_port);
    xml_put_uint(out, "multicast_rtp", adv_cfg.rtp_multicast);
    put_num(out, "unicast_enable", t.unicast_enable);
    put_text(out, "unicast_ip", t.unicast_ip);
    put_num(out, "unicast_port", t.unicast_port);
    put_num(out, "srt_enable", t.srt_enable);
    put_num(out, "srt_port", t.srt_port);
    put_num(out, "srt_publish_enable", t.srt_publish_enable);
    put_text(out, "srt_publish_uri", t.srt_publish_uri);
    put_num(out, "srt_key_enable", t.srt_key_enable);
    put_text(out, "srt_key", masked_secret(t.srt_key));
    put_num(out, "whip_publish_enable", t.whip_publish_enable);
    put_text(out, "whip_publish_server", t.whip_publish_server);
    put_text(out, "whip_publish_token", masked_secret(t.whip_publish_token));
    put_num(out, "webrtc_p2p_http_enable", t.webrtc_p2p_http_enable);
    put_num(out, "webrtc_p2p_http_max_clients", t.webrtc_p2p_http_max_clients);
    put_num(out, "webrtc_p2p_ws_enable", t.webrtc_p2p_ws_enable);
    put_text(out, "webrtc_p2p_ws_url", t.webrtc_p2p_ws_url);
    put_text(out, "webrtc_p2p_ws_uuid", t.webrtc_p2p_ws_uuid);
    put_text(out, "webrtc_p2p_ws_auth_token", masked_secret(t.webrtc_p2p_ws_auth_token));
    put_num(out, "webrtc_p2p_ws_max_viewers", t.webrtc_p2p_ws_max_viewers);
}

void wifi_config_to_xml(std::string &out)
{
    if (!config_wifi_present()) {
        xml_put_byte(out, "wifi_dev_exist", 0);
        return;
    }
    const wifi_config w = config_snapshot(wifi_cfg);
    xml_put_byte(out, "wifi_dev_exist", 1);
    xml_put_int(out, "wifi_enable", w.wifi_enable);
    xml_put_int(out, "wifi_ap_mode", w.wifi_ap_mode);
    put_text(out, "wifi_hostap_hw_mode", w.hostap.hw_mode);
    put_text(out, "wifi_hostap_essid", w.hostap.essid);
    put_text(out, "wifi_hostap_psk", masked_secret(w.hostap.psk));
    xml_put_int(out, "wifi_hostap_channel", w.wifi_hostap_channel);
    out += "<ap id=\"0\">\r\n";
    put_text(out, "wifi_essid", w.ap[0].essid);
    put_text(out, "wifi_psk", masked_secret(w.ap[0].psk));
    put_text(out, "wifi_ip", w.ap[0].ip);
    put_text(out, "wifi_netmask", w.ap[0].netmask);
    put_text(out, "wifi_gateway", w.ap[0].gateway);
    xml_put_int(out, "wifi_dhcp_enable", w.ap[0].dhcp_enable);
    out += "</ap>\r\n";
}
