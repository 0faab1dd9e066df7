// config.h - the settings store: the global settings records, their defaults, and loading, checking
// and saving them as "key=value" lines in /box/box.ini (preset by /tmp/factory.ini).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// ---- records -------------------------------------------------------------------------------

struct exip_config {
    int32_t enable = 0;
    std::string ip;
    std::string mask;
};

struct ipv6_config {
    int32_t mode = 0;
    int32_t prefix_len = 0;
    std::string ip;
    std::string gw;
};

// One wired address set: eth0 itself (net_cfg) or one of the VLAN sets (eth_cfg).
struct net_config {
    std::string ip;
    std::string mask;
    std::string mac;
    std::string gw;
    int32_t dhcp_enable = 0;
    int32_t eth_enable = 0;
    int32_t vlanid = 0;
    exip_config exip[1];
    ipv6_config ipv6;
};

struct dns_config {
    std::string dns0;
    std::string dns1;
};

struct ntp_config {
    int32_t ntp_zone = 0;
    int32_t ntp_enable = 0;
    std::string ntp_server;
};

struct hostap_config {
    std::string hw_mode;
    std::string essid;
    std::string psk;
};

struct ap_client_config {
    std::string essid;
    std::string psk;
    std::string ip;
    std::string netmask;
    std::string gateway;
    int32_t dhcp_enable = 0;
};

struct wifi_config {
    int32_t wifi_enable = 0;
    int32_t dev_exist = 0;
    int32_t wifi_ap_mode = 0;
    std::string ifname;
    std::string wifi_mac;
    hostap_config hostap;
    int32_t wifi_hostap_channel = 0;
    int32_t ap_index = 0;
    ap_client_config ap[1];
};

struct window_config {
    std::string rul;
    int32_t cache_ms = 0;
    int32_t audio_enable = 0;
    int32_t rulpindex = 0;
    int32_t rulpindexaudio = 0;
};

struct osd_item {
    int32_t enable = 0;
    int32_t type = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t alpha = 0;
    int32_t font_size = 0;
    int32_t color = 0;
    int32_t bcolor = 0;
    std::string txt;
    std::string bmp;
    int32_t scroll_pos = 0;
};

struct advanced_config {
    int32_t uuid_seed = 0;
    uint32_t rtsp_port = 0;
    uint32_t rtsp_g711 = 0;
    uint32_t rtsp_g711_8k = 0;
    uint32_t qvb_g711 = 0;
    uint32_t ts_over_rtsp = 0;
    uint32_t rtp_multicast = 0;
    uint32_t udp_ttl = 0;
    uint32_t udp_sock_buf_size = 0;
    int32_t srt_latency = 0;
    uint32_t audio_only = 0;
    uint32_t video_only = 0;
    uint32_t edid_index = 0;
    uint32_t noaudio_reboot = 0;
    uint32_t no_sig_type = 0;
    uint32_t no_sig_color1 = 0;
    uint32_t no_sig_color2 = 0;
    uint32_t wifi_led_switch = 0;
    uint32_t interlaced_only_bottom = 0;
    uint32_t hls_splitter_time = 0;
    uint32_t hls_buffer_number = 0;
    uint32_t ts_muxer = 0;
    uint32_t ts_once = 0;
    uint32_t ts_transport_stream_id = 0;
    uint32_t ts_pmt_start_pid = 0;
    uint32_t ts_start_pid = 0;
    uint32_t ts_tables_version = 0;
    uint32_t ts_rc_mode = 0;
    std::string ts_service_name;
    std::string ts_service_provider;
    uint32_t vmix_compatible = 0;
    uint32_t sar_present = 0;
    uint32_t sar_width = 0;
    uint32_t sar_height = 0;
    uint32_t auto_super_frame_reencode = 0;
    uint32_t slice_split_enable = 0;
    uint32_t slice_split_size = 0;
    uint32_t min_qp = 0;
    uint32_t max_qp = 0;
    uint32_t i_qp = 0;
    uint32_t p_qp = 0;
    uint32_t schedule_restart_enable = 0;
    uint32_t schedule_restart_time = 0;
    uint32_t net_packet_drop_threshold = 0;
    uint32_t remserial_baudrate = 0;
    uint32_t remserial_tcp_port = 0;
    uint32_t httpts_password_enable = 0;
    uint32_t g4_dns_order = 0;
    int32_t time_zone = 0;
    uint32_t ntp_enable = 0;       // second copy of ntp_cfg.ntp_enable
    std::string ntp_server;        // second copy of ntp_cfg.ntp_server
    uint32_t udp_private_package_size = 0;
    int32_t hls_tsmux = 0;
};

struct output_targets {
    int32_t http_ts_enable = 0;
    std::string http_ts_uri;
    int32_t jpg_enable = 0;
    std::string jpg_uri;
    int32_t mjpg_enable = 0;
    std::string mjpg_uri;
    int32_t http_hls_enable = 0;
    std::string http_hls_uri;
    int32_t http_flv_enable = 0;
    std::string http_flv_uri;
    int32_t http_private_enable = 0;
    std::string http_private_uri;
    int32_t rtsp_enable = 0;
    std::string rtsp_uri;
    int32_t rtmp_enable = 0;
    std::string rtmp_uri;
    int32_t rtmp_publish_enable = 0;
    std::string rtmp_publish_uri;
    int32_t multicast_enable = 0;
    std::string multicast_ip;
    int32_t multicast_port = 0;
    int32_t unicast_enable = 0;
    std::string unicast_ip;
    int32_t unicast_port = 0;
    int32_t srt_enable = 0;
    int32_t srt_port = 0;
    int32_t srt_publish_enable = 0;
    std::string srt_publish_uri;
    int32_t srt_key_enable = 0;
    std::string srt_key;
    int32_t whip_publish_enable = 0;
    std::string whip_publish_server;
    std::string whip_publish_token;
    int32_t webrtc_p2p_http_enable = 0;
    int32_t webrtc_p2p_http_max_clients = 0;
    int32_t webrtc_p2p_ws_enable = 0;
    std::string webrtc_p2p_ws_url;
    std::string webrtc_p2p_ws_uuid;
    std::string webrtc_p2p_ws_auth_token;
    int32_t webrtc_p2p_ws_max_viewers = 0;
};

struct output_config {
    int32_t venc_enable = 0;
    int32_t venc_codec = 0;
    int32_t venc_gop = 0;
    int32_t venc_width_height_same_as_input = 0;
    int32_t venc_prefer_width = 0;
    int32_t venc_prefer_height = 0;
    int32_t venc_prefer_framerate = 0;
    int32_t venc_profile = 0;
    int32_t venc_bitrate = 0;
    output_targets targets;
};

struct input_config {
    int32_t audio_sample_rate = 0;
    int32_t aac_path = 0;
    int32_t audio_bitrate = 0;
    output_config outputs[1];
};

struct frp_server_config {
    int32_t frp_proxy_server_enable = 0;
    std::string frp_proxy_server_addr;
    std::string frp_proxy_server_port;
    std::string frp_proxy_server_token;
};

struct frp_channel_config {
    std::string type;
    std::string local_ip;
    std::string local_port;
    std::string remote_port;
};

struct frp_config {
    frp_server_config server;
    frp_channel_config channels[4];
};

// ---- the global settings -------------------------------------------------------------------

extern net_config net_cfg;
extern net_config eth_cfg[3];
extern dns_config dns_cfg;
extern ntp_config ntp_cfg;
extern wifi_config wifi_cfg;
extern window_config window_cfg[1];
extern osd_item osd_cfg[4];
extern advanced_config adv_cfg;
extern input_config input_cfg[1];
extern frp_config frp_cfg;

extern std::string devicename;
extern std::string upgrade_filename;
extern int32_t upgrade_encrypted;
extern int32_t showip;
extern int32_t shownosingle;
extern uint32_t forbiddenWifi;
extern int32_t showfrp;
extern int32_t playkey;
extern int32_t route;
extern std::string protocol;
extern std::string protocol_jqv;
extern std::string html_password;
extern int32_t http_port;
extern std::string hdmi_vo;
extern std::string cvbs_vo;
extern int32_t hdr_mod;
extern std::string vo_source;
extern int32_t low_delay;
extern int32_t tipvolume;
extern int32_t cvbs_x;
extern int32_t cvbs_y;
extern int32_t cvbs_w;
extern int32_t cvbs_h;
extern int32_t Luma;
extern int32_t Contrast;
extern int32_t Hue;
extern int32_t Saturation;
extern int32_t wndnum;
extern std::string serial_id;
extern std::string serial_mod;
extern std::string serial_ip;
extern std::string serial_port;
extern std::string serial_baud;
extern std::string serial_addr;
extern std::string ndiserver;

// Kept beside the settings, never saved.
extern int32_t device_number;
extern int32_t vo_width;
extern int32_t vo_height;
// Written by the key thread, read by the player's threads and the status lights.
extern std::atomic<int32_t> play_paused;
extern int32_t no_media_timeout;

// Held by loading, saving and config_set_text. Code that changes several settings and then
// saves may hold it across both, so no save sees half of the change.
//
// The one rule for readers, as the management pages change settings at run time: every writer
// holds config_mutex; a reader of a text (or of a record holding texts) takes a copy under it
// with config_snapshot, or holds config_mutex for the whole read. A number is one aligned word
// and may be read without the lock, through config_number where it changes at run time. Take
// the lock before any lock of your own, never inside one.
extern std::recursive_mutex config_mutex;

template <class T> T config_snapshot(const T &field)
{
    std::lock_guard<std::recursive_mutex> g(config_mutex);
    return field;
}

// A number read without config_mutex, and a number changed while other threads run: one relaxed
// atomic access each, so the read is defined (and ThreadSanitizer sees no race).
template <class T> T config_number(const T &field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T, class V> void config_set_number(T &field, V value)
{
    __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}

// ---- the key table -------------------------------------------------------------------------

// How a row's number is written: signed, unsigned, or 0/1 for a flag.
enum class config_format { signed_num, unsigned_num, flag, text };

// One setting: its key, the field that holds it and what the store does with it. The table lists
// the rows in the order of the saved file; loading walks the same order.
struct config_key {
    std::string key;                // with its indexes; empty for fields that have no key
    config_format format;
    int32_t *num = nullptr;         // the field of a number (uint fields are held through this too)
    std::string *str = nullptr;     // the field of a text
    bool has_default;               // false: initial value only, or computed by default_config
    int32_t default_num;
    std::string default_text;
    bool read;                      // taken from the settings files
    bool saved;                     // written by save_config
    bool wifi;                      // written only when the WiFi interface exists
};

const std::vector<config_key> &config_keys();
// The row of a key, or nullptr.
const config_key *config_key_find(const std::string &key);
// The value as save_config writes it.
std::string config_value_text(const config_key &row);

// ---- operations ----------------------------------------------------------------------------

// The files and the interface the store uses; tests point them elsewhere.
struct config_paths {
    std::string factory = "/tmp/factory.ini";
    // A factory file uploaded through the management page; read in place of the one above.
    std::string factory_upload = "/box/factory.ini";
    std::string box = "/box/box.ini";
    std::string identity = "/run/devbox/identity";
    std::string wlan = "wlan0";
};
void config_set_paths(const config_paths &paths);
config_paths config_get_paths();

// The eight identity bytes of the unit: 0, or -1 when they cannot be obtained.
int read_identity(uint8_t bytes[8]);
// 16 hexadecimal digits, optionally followed by white space: 0, else -1.
int parse_identity(const std::string &text, uint8_t bytes[8]);
// The default MAC text from identity bytes (nullptr: none), setting device_number from them.
std::string device_mac_from_identity(const uint8_t *bytes);
std::string make_device_mac();

// 1 when the WiFi interface exists.
int config_wifi_present();

void default_config();
void load_config();
// 0 when the file was read and applied; -1 (after a message) when it gave nothing.
int load_config_fromfile(const std::string &path);
void validate_config();
// Writes the whole file atomically: 0, or -1 (after "save config failed") with the old file intact.
int save_config();
// The keys a settings file carries that are read but never saved (they belong in the factory
// file), so that the next save_config drops them with their values; in table order.
std::vector<std::string> config_unsaved_keys(const std::string &path);
// Start-up, between load_config and its save: one status log line naming those keys of the
// settings file, when it has any.
void config_log_unsaved_keys();

// The cache time limited to 100..1000 ms.
int32_t clamp_cache_ms(int32_t ms);

// Sets a text setting unless the value holds a CR or LF (which would add lines to the file): 0, -1.
int config_set_text(std::string &field, const std::string &value);
