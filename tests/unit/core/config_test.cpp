// config_test.cpp - the settings store: file reader rules, defaults and identity, load order,
// clamps, the exact saved text, atomic and concurrent saving.
#include "config.h"
#include "config_file.h"
#include "reserved_ports.h"
#include "test_util.h"
#include "weblog.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using test_util::read_file;
using test_util::temp_dir;
using test_util::write_file;

// Splits at LF and drops it; a CR stays in the line. A last line with or without LF gives the same
// result, which is why expect_golden also compares the whole texts.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::string line;
    std::istringstream s(text);
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

// Takes the text before the first '='. A line without one is returned whole, since find then gives
// npos. Order and duplicates are kept, so a test can count how often a key was written.
std::vector<std::string> keys_of(const std::string &text)
{
    std::vector<std::string> out;
    for (const std::string &l : lines_of(text))
        out.push_back(l.substr(0, l.find('=')));
    return out;
}

// The start-up values of the fields that default_config leaves alone, so each test starts from
// the state of a fresh process whatever the tests before it did.
void restore_initial_values()
{
    showip = 1;
    shownosingle = 1;
    forbiddenWifi = 0;
    showfrp = 0;
    playkey = 0;
    protocol = ".qvb";
    protocol_jqv = "jqv";
    html_password = "kestr";
    http_port = 8000;
    tipvolume = 0;
    cvbs_x = 40, cvbs_y = 20, cvbs_w = 660, cvbs_h = 540;
    Luma = Contrast = Hue = Saturation = 50;
    serial_id = "1";
    serial_mod = "client";
    serial_ip = "192.168.1.168";
    serial_port = "5150";
    serial_baud = "9600";
    serial_addr = "1";
    device_number = 0;
    // Just these two fields of each port need resetting by hand.
    for (net_config &e : eth_cfg) {
        e.mac.clear();
        e.dhcp_enable = 0;
    }
    for (osd_item &o : osd_cfg)
        o.txt.clear();
    adv_cfg.interlaced_only_bottom = 0;
    adv_cfg.ts_muxer = 0;
    input_cfg[0].outputs[0].venc_width_height_same_as_input = 0;
    input_cfg[0].outputs[0].venc_profile = 0;
    input_cfg[0].outputs[0].targets.unicast_ip.clear();
    // Assigning a fresh value resets the server part and the proxy channels in one go.
    frp_cfg = frp_config();
}

// Gives each test its own directory and points the store at it. SetUp creates none of the three
// files, so a test starts without factory settings, box settings or identity unless it writes
// them. A test that edits paths has to call config_set_paths again, as with_wlan does.
class config_store : public ::testing::Test {
protected:
    temp_dir dir{"config_test"};
    config_paths paths;

    void SetUp() override
    {
        paths.factory = dir.path + "/factory.ini";
        paths.box = dir.path + "/box.ini";
        paths.identity = dir.path + "/identity";
        paths.wlan = "mg-test-nowlan";      // no such interface
        config_set_paths(paths);
        restore_initial_values();
    }
    // The paths are global to the store, so they go back to the defaults and no later test works
    // in this directory.
    void TearDown() override { config_set_paths(config_paths()); }

    // Uses the loopback interface as a network interface that exists, in place of a real WiFi
    // device. Call it before load_config, which sets dev_exist.
    void with_wlan() { paths.wlan = "lo"; config_set_paths(paths); }
    std::string box_text() { return read_file(paths.box); }
};

// The whole first save of a unit without identity and without WiFi, in the documented order.
const char *const golden_first_save[] = {
    "devicename=3798-0", "upgrade_filename=up.bin", "upgrade_encrypted=1", "showip=1",
    "shownosingle=1",
    "ip=192.168.1.169", "mask=255.255.255.0", "mac=00:08:09:1a:1b:1c", "gw=192.168.1.1",
    "dhcp_enable=0", "eth_enable=1", "ipv6_mode=1", "ipv6_prefix_len=64", "ipv6_ip=", "ipv6_gw=",
    "ndiserver=", "exip_enable0=0", "exip_ip0=0.0.0.0", "exip_mask0=0.0.0.0",
    "ip0=0.0.0.0", "mask0=0.0.0.0", "mac0=", "gw0=0.0.0.0", "dhcp_enable0=0", "eth_enable0=0",
    "vlanid0=1",
    "ip1=0.0.0.0", "mask1=0.0.0.0", "mac1=", "gw1=0.0.0.0", "dhcp_enable1=0", "eth_enable1=0",
    "vlanid1=2",
    "ip2=0.0.0.0", "mask2=0.0.0.0", "mac2=", "gw2=0.0.0.0", "dhcp_enable2=0", "eth_enable2=0",
    "vlanid2=3",
    "route=0", "dns0=192.168.1.1", "dns1=", "http_port=8000", "html_password=kestr",
    "ntp_enable=0", "ntp_zone=8", "ntp_server=pool.ntp.org",
    "hdmi_vo=1080P_60", "cvbs_vo=PAL", "hdr_mod=1", "vo_source=no", "cvbs_x=40", "cvbs_y=20",
    "cvbs_w=660", "cvbs_h=540", "Luma=50", "Contrast=50", "Hue=50", "Saturation=50",
    "low_delay=0", "tipvolume=0", "wndnum=1",
    "serial_mod=client", "serial_ip=192.168.1.168", "serial_port=5150", "serial_baud=9600",
    "serial_addr=1",
    "rul0=http://192.168.1.168/0.qvb", "rulpindex0=0", "rulpindexaudio0=0", "cache_ms0=200",
    "audio_enable0=1",
    "rtsp_port=8554", "rtsp_g711=1", "rtsp_g711_8k=1", "qvb_g711=0", "ts_over_rtsp=0",
    "rtp_multicast=0", "udp_ttl=64", "udp_sock_buf_size=20971520", "audio_only=0",
    "video_only=0", "edid_index=0", "noaudio_reboot=0", "no_sig_type=1",
    "no_sig_color1=4679570", "no_sig_color2=5470121", "ts_muxer=0", "ts_once=7",
    "httpts_password_enable=0", "g4_dns_order=0", "time_zone=8", "ntp_enable=0",
    "ntp_server=pool.ntp.org", "wifi_led_switch=0", "interlaced_only_bottom=0",
    "hls_buffer_number=5", "hls_splitter_time=10", "ts_transport_stream_id=101",
    "ts_pmt_start_pid=480", "ts_start_pid=481", "ts_tables_version=6", "ts_rc_mode=0",
    "ts_service_name=Live", "ts_service_provider=Quorix", "vmix_compatible=0", "sar_present=0",
    "sar_width=1", "sar_height=1", "auto_super_frame_reencode=1", "slice_split_enable=0",
    "slice_split_size=1024", "min_qp=5", "max_qp=42", "i_qp=5", "p_qp=42",
    "schedule_restart_enable=0", "schedule_restart_time=180", "net_packet_drop_threshold=5000",
    "remserial_baudrate=9600", "remserial_tcp_port=5150", "udp_private_package_size=1400",
    "g0_s0_venc_codec=4", "g0_s0_venc_gop=25", "g0_s0_venc_width_height_same_as_input=0",
    "g0_s0_venc_prefer_width=1280", "g0_s0_venc_prefer_height=720",
    "g0_s0_venc_prefer_framerate=25", "g0_s0_venc_profile=0", "g0_s0_venc_bitrate=3200",
    "g0_s0_http_private_enable=1", "g0_s0_http_private_uri=/0.qvb", "g0_s0_http_ts_enable=1",
    "g0_s0_http_ts_uri=/0.ts", "g0_s0_http_hls_enable=0", "g0_s0_http_hls_uri=/0.m3u8",
    "g0_s0_http_flv_enable=1", "g0_s0_http_flv_uri=/0.flv", "g0_s0_rtsp_enable=1",
    "g0_s0_rtsp_uri=/0", "g0_s0_rtmp_enable=0", "g0_s0_rtmp_uri=/0",
    "g0_s0_rtmp_publish_enable=0", "g0_s0_rtmp_publish_uri=rtmp://192.168.1.169/live/0",
    "g0_s0_multicast_enable=0", "g0_s0_multicast_ip=238.0.0.1", "g0_s0_multicast_port=1234",
    "g0_s0_unicast_enable=0", "g0_s0_unicast_ip=", "g0_s0_unicast_port=1000",
    "g0_s0_srt_enable=0", "g0_s0_srt_port=9000", "g0_s0_srt_publish_enable=0",
    "g0_s0_srt_publish_uri=srt://192.168.1.169:9000", "g0_s0_srt_key=5830172946",
    "g0_s0_srt_key_enable=0", "g0_s0_whip_publish_enable=0", "g0_s0_whip_publish_server=",
    "g0_s0_whip_publish_token=", "g0_s0_webrtc_p2p_http_enable=0",
    "g0_s0_webrtc_p2p_http_max_clients=4", "g0_s0_webrtc_p2p_ws_enable=0",
    "g0_s0_webrtc_p2p_ws_url=", "g0_s0_webrtc_p2p_ws_uuid=", "g0_s0_webrtc_p2p_ws_auth_token=",
    "g0_s0_webrtc_p2p_ws_max_viewers=8",
    "osd0_enable=0", "osd0_type=0", "osd0_x=10", "osd0_y=10", "osd0_alpha=100",
    "osd0_font_size=36", "osd0_color=0", "osd0_bcolor=16777215", "osd0_txt=", "osd0_bmp=logo1.bmp",
    "osd1_enable=0", "osd1_type=0", "osd1_x=10", "osd1_y=62", "osd1_alpha=100",
    "osd1_font_size=36", "osd1_color=0", "osd1_bcolor=16777215", "osd1_txt=", "osd1_bmp=logo2.bmp",
    "osd2_enable=0", "osd2_type=0", "osd2_x=10", "osd2_y=114", "osd2_alpha=100",
    "osd2_font_size=36", "osd2_color=0", "osd2_bcolor=16777215", "osd2_txt=", "osd2_bmp=logo3.bmp",
    "osd3_enable=0", "osd3_type=0", "osd3_x=10", "osd3_y=166", "osd3_alpha=100",
    "osd3_font_size=36", "osd3_color=0", "osd3_bcolor=16777215", "osd3_txt=", "osd3_bmp=logo4.bmp",
    "frp_proxy_server_enable=0", "frp_proxy_server_addr=", "frp_proxy_server_port=",
    "frp_proxy_server_token=",
    "frp_proxy_chn0_type=", "frp_proxy_chn0_local_ip=", "frp_proxy_chn0_local_port=",
    "frp_proxy_chn0_remote_port=",
    "frp_proxy_chn1_type=", "frp_proxy_chn1_local_ip=", "frp_proxy_chn1_local_port=",
    "frp_proxy_chn1_remote_port=",
    "frp_proxy_chn2_type=", "frp_proxy_chn2_local_ip=", "frp_proxy_chn2_local_port=",
    "frp_proxy_chn2_remote_port=",
    "frp_proxy_chn3_type=", "frp_proxy_chn3_local_ip=", "frp_proxy_chn3_local_port=",
    "frp_proxy_chn3_remote_port=",
};

// The WiFi block, written right after exip_mask0 when the interface exists.
const char *const golden_wifi_block[] = {
    "wifi_enable=1", "wifi_ap_mode=0", "wifi_hostap_hw_mode=g", "wifi_hostap_essid=Vantoro",
    "wifi_hostap_psk=47205913", "wifi_hostap_channel=6", "ap0_essid=", "ap0_psk=",
    "ap0_ip=192.168.0.169", "ap0_netmask=255.255.255.0", "ap0_gateway=192.168.0.1",
    "ap0_dhcp_enable=0",
};

// Joins the expected lines with LF endings. With wifi set, the WiFi block goes in after the
// exip_mask0 line, which is matched as a whole, so the similar mask0 line does not trigger it.
std::string golden_text(bool wifi)
{
    std::string text;
    for (const char *line : golden_first_save) {
        text += line;
        text += '\n';
        if (wifi && std::string(line) == "exip_mask0=0.0.0.0")
            for (const char *w : golden_wifi_block)
                text += std::string(w) + "\n";
    }
    return text;
}

// Line by line, so a failure names the first line that differs instead of printing two files.
void expect_golden(const std::string &want, const std::string &got)
{
    std::vector<std::string> w = lines_of(want), g = lines_of(got);
    // Compares the part both texts have. ASSERT_EQ leaves just this helper at the first
    // difference; the calling test carries on.
    for (size_t n = 0; n < w.size() && n < g.size(); ++n)
        ASSERT_EQ(w[n], g[n]) << "line " << n + 1;
    // Reached when the common part is equal, so a difference here means lines are missing or added
    // at the end.
    ASSERT_EQ(w.size(), g.size());
    // Catches what the split hides: "a\n" and "a" both give the single line "a".
    EXPECT_TRUE(want == got) << "line ends differ";
}

} // namespace

// ---- the file reader -----------------------------------------------------------------------

TEST(config_file, line_rules)
{
    struct line_case {
        const char *name;
        const char *file;
        std::vector<std::pair<std::string, std::string>> want;   // the whole map
    };
    // The CR rule: when a line contains a CR, the value loses its last character, whatever that
    // is. In "a=1\r" that is the CR itself, leaving "1"; in "a=b\rcd" it is the "d", leaving
    // "b\rc". With "k\r=" the value is empty, so nothing is taken off and the key keeps its CR.
    const line_case cases[] = {
        {"blanks belong to key and value", "ip = 1.2.3.4\n", {{"ip ", " 1.2.3.4"}}},
        {"leading = and no = ignored", "=x\nnoequals\nk=v\n", {{"k", "v"}}},
        {"empty value", "k=\n", {{"k", ""}}},
        {"second = belongs to the value", "k=a=b\n", {{"k", "a=b"}}},
        {"CR LF like LF", "a=1\r\nb=two\r\n", {{"a", "1"}, {"b", "two"}}},
        {"CR mid-value costs the last character", "a=b\rcd\n", {{"a", "b\rc"}}},
        {"first line of a key wins", "k=1\nk=2\n", {{"k", "1"}}},
        {"last line without LF", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"lone CR value becomes empty", "k=\r\n", {{"k", ""}}},
        {"CR in the key with an empty value", "k\r=\nz=1\n", {{"k\r", ""}, {"z", "1"}}},
    };
    temp_dir dir{"config_test"};
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path + "/f.ini";
        write_file(path, c.file);
        // A new reader for each case, so entries of the case before cannot mix in.
        config_file f;
        ASSERT_EQ(1, f.load(path));
        std::map<std::string, std::string> want(c.want.begin(), c.want.end());
        // Comparing the whole map also catches entries that should not have been made.
        EXPECT_EQ(want, f.entries());
    }
}

TEST(config_file, empty_missing_and_read_only_files)
{
    temp_dir dir{"config_test"};
    config_file f;
    EXPECT_EQ(-1, f.load(dir.path + "/absent.ini"));
    write_file(dir.path + "/empty.ini", "");
    EXPECT_EQ(-1, f.load(dir.path + "/empty.ini"));
    // A file with text but no usable line is treated like an absent or empty one: load gives -1
    // when it finds no entry.
    write_file(dir.path + "/junk.ini", "no line counts\n=here\n");
    EXPECT_EQ(-1, f.load(dir.path + "/junk.ini"));

    std::string ro = dir.path + "/ro.ini";
    write_file(ro, "k=v\n");
    // Without write permission the file must still load, so the reader should ask for read access
    // only.
    chmod(ro.c_str(), 0444);
    EXPECT_EQ(1, f.load(ro));
    std::string v;
    EXPECT_EQ(0, f.get("k", v));
    EXPECT_EQ("v", v);
}

TEST(config_file, getters_and_number_conversion)
{
    temp_dir dir{"config_test"};
    std::string path = dir.path + "/f.ini";
    write_file(path, "g0_s0_venc_codec=36\nosd2_x=77\nrul0=http://x\nneg=-1\nbig=4294967295\n");
    config_file f;
    ASSERT_EQ(1, f.load(path));
    // The start value 5 is in none of the entries read below, so a getter that fails to write its
    // result, or writes one when it should not, shows up.
    int32_t i = 5;
    uint32_t u = 5;
    std::string s;
    EXPECT_EQ(0, f.get_int_indexed2("g%d_s%d_venc_codec", 0, 0, i));
    EXPECT_EQ(36, i);
    EXPECT_EQ(0, f.get_int_indexed("osd%d_x", 2, i));
    EXPECT_EQ(77, i);
    EXPECT_EQ(0, f.get_indexed("rul%d", 0, s));
    EXPECT_EQ("http://x", s);
    // Conversion wraps at 32 bits in both directions: "-1" read as unsigned is 4294967295, and
    // 4294967295 read as signed is -1.
    EXPECT_EQ(0, f.get_uint("neg", u));
    EXPECT_EQ(4294967295u, u);
    EXPECT_EQ(0, f.get_int("big", i));
    EXPECT_EQ(-1, i);
    // Set back to 5, because a missing key must return -1 and leave the variable as it was, so
    // that a default set earlier survives.
    i = 5;
    EXPECT_EQ(-1, f.get_int("absent", i));
    EXPECT_EQ(5, i);
    EXPECT_EQ(-1, f.get_indexed2("g%d_s%d_x", 1, 0, s));

    // Leading blanks and one sign are accepted and reading stops at the first non-digit. Large
    // numbers wrap instead of saturating: 2147483648 becomes the lowest int32_t, and twenty nines,
    // which is 10^20 - 1, leaves 1661992959 modulo 2^32. The lowest value is written as a
    // subtraction because 2147483648 does not fit an int.
    const std::pair<const char *, int32_t> atoi_cases[] = {
        {"12abc", 12}, {"abc", 0}, {"", 0}, {"  -5", -5}, {"+7", 7}, {"\t3", 3}, {"1 2", 1},
        {"-", 0}, {"2147483648", -2147483647 - 1}, {"99999999999999999999", 1661992959},
    };
    for (const auto &c : atoi_cases)
        EXPECT_EQ(c.second, config_atoi(c.first)) << c.first;
}

TEST(config_file, set_and_save_write_crlf_lines_in_key_order)
{
    temp_dir dir{"config_test"};
    config_file f;
    // Set out of order on purpose; the file must come out sorted by key. These lines end in CR LF,
    // whereas the file written by save_config has plain LF.
    f.set("b", std::string("x"));
    f.set("a", int32_t(-3));
    // As a signed number 4000000000 would come out as -294967296, so this checks that the unsigned
    // overload is used.
    f.set("c", uint32_t(4000000000u));
    ASSERT_EQ(0, f.save(dir.path + "/out.ini"));
    EXPECT_EQ("a=-3\r\nb=x\r\nc=4000000000\r\n", read_file(dir.path + "/out.ini"));
}

// ---- identity and defaults -----------------------------------------------------------------

TEST_F(config_store, identity_gives_mac_device_number_and_name)
{
    struct id_case {
        const char *identity;     // nullptr: no identity file
        const char *mac;
        const char *name;
    };
    // The address is 00 followed by the last five of the eight identity bytes. A zero byte is
    // replaced by 0x10 plus its index: in 0102030400060708 byte 4 is zero and becomes 14. The
    // device number is the last two bytes before that replacement: 0x0708 is 1800 and 0x6789 is
    // 26505. One line end after the digits is accepted; a wrong length or a non-hex digit gives
    // the fixed fallback address.
    const id_case cases[] = {
        {"0102030400060708", "00:04:14:06:07:08", "3798-1800"},
        {"0102030400060708\n", "00:04:14:06:07:08", "3798-1800"},
        {"ffeeddccbbaa0000", "00:CC:BB:AA:16:17", "3798-0"},
        {"0000000000000000", "00:13:14:15:16:17", "3798-0"},
        {"abcdef0123456789", "00:01:23:45:67:89", "3798-26505"},
        {nullptr, "00:08:09:1a:1b:1c", "3798-0"},
        {"0102030400060", "00:08:09:1a:1b:1c", "3798-0"},          // too short
        {"01020304000607zz", "00:08:09:1a:1b:1c", "3798-0"},       // not hexadecimal
        {"0102030400060708ff", "00:08:09:1a:1b:1c", "3798-0"},     // too long
    };
    for (const id_case &c : cases) {
        SCOPED_TRACE(c.identity ? c.identity : "(none)");
        // Removes the identity of the case before, otherwise the nullptr case would still find
        // one.
        unlink(paths.identity.c_str());
        if (c.identity)
            write_file(paths.identity, c.identity);
        // A missing identity leaves device_number alone, so without this the nullptr case would
        // keep 26505 from the case before it and get another name.
        device_number = 0;
        load_config();
        EXPECT_EQ(c.mac, net_cfg.mac);
        EXPECT_EQ(c.name, devicename);
    }
}

TEST_F(config_store, missing_identity_keeps_device_number)
{
    // Shows that the fallback covers the address alone: the number set here survives and
    // default_config builds the name from it.
    device_number = 1800;
    EXPECT_EQ("00:08:09:1a:1b:1c", make_device_mac());
    EXPECT_EQ(1800, device_number);
    default_config();
    EXPECT_EQ("3798-1800", devicename);
}

TEST_F(config_store, first_save_is_the_golden_file)
{
    // Neither settings file exists, so the save writes the defaults together with the values
    // restored in SetUp.
    load_config();
    ASSERT_EQ(0, save_config());
    expect_golden(golden_text(false), box_text());
}

TEST_F(config_store, wifi_block_only_with_the_interface)
{
    // Has to come before the load, which is where dev_exist is worked out.
    with_wlan();
    load_config();
    EXPECT_EQ(1, wifi_cfg.dev_exist);
    ASSERT_EQ(0, save_config());
    expect_golden(golden_text(true), box_text());

    // Without the interface the lines go, and the next load keeps the WiFi defaults.
    write_file(paths.box, "wifi_hostap_essid=Mine\n");
    load_config();
    EXPECT_EQ("Mine", wifi_cfg.hostap.essid);
    paths.wlan = "mg-test-nowlan";
    config_set_paths(paths);
    // No load has happened since the interface changed, so the dev_exist of 1 left by the earlier
    // load must not decide whether the block is written.
    ASSERT_EQ(0, save_config());
    expect_golden(golden_text(false), box_text());
    load_config();
    EXPECT_EQ(0, wifi_cfg.dev_exist);
    // The save above dropped the WiFi lines, so "Mine" is gone from the file and the default name
    // is back.
    EXPECT_EQ("Vantoro", wifi_cfg.hostap.essid);
}

TEST_F(config_store, reset_keeps_initial_only_values_in_memory)
{
    // These five values belong to fields that load_config does not reset. With no settings file
    // present, they must come through the load unchanged.
    http_port = 1234;
    Luma = 7;
    serial_mod = "server";
    osd_cfg[1].txt = "hello";
    frp_cfg.server.frp_proxy_server_addr = "frp.example";
    // These two are reset by the load, in contrast to the five above.
    route = 2;
    hdmi_vo = "720P_50";
    load_config();
    EXPECT_EQ(1234, http_port);
    EXPECT_EQ(7, Luma);
    EXPECT_EQ("server", serial_mod);
    EXPECT_EQ("hello", osd_cfg[1].txt);
    EXPECT_EQ("frp.example", frp_cfg.server.frp_proxy_server_addr);
    EXPECT_EQ(0, route);
    EXPECT_EQ("1080P_60", hdmi_vo);

    // forbiddenWifi read by the previous load forces dev_exist at the next one.
    write_file(paths.box, "forbiddenWifi=1\n");
    load_config();
    // The flag is read from the file after dev_exist has been worked out, so the first load still
    // gives 0. The second load starts with the flag already set and gives 1, although the
    // interface does not exist.
    EXPECT_EQ(0, wifi_cfg.dev_exist);
    load_config();
    EXPECT_EQ(1, wifi_cfg.dev_exist);
}

// ---- load order ----------------------------------------------------------------------------

TEST_F(config_store, box_file_overrides_factory_file)
{
    struct file_case {
        const char *factory;     // nullptr: absent
        const char *box;
        int32_t http_port;
    };
    // The factory file is applied first and the box file over it, key by key: a box file with just
    // route=1 leaves the factory port 8100 in place. Within one file the first line of a key
    // counts, so 8100 beats 8300.
    const file_case cases[] = {
        {"http_port=8100\n", "http_port=8200\n", 8200},
        {"http_port=8100\n", "route=1\n", 8100},
        {nullptr, "http_port=8200\n", 8200},
        {"http_port=8100\nhttp_port=8300\n", nullptr, 8100},
        {nullptr, nullptr, 8000},
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(std::string(c.factory ? c.factory : "-") + " / " + (c.box ? c.box : "-"));
        // Both files go, so a nullptr in this case really means absent.
        unlink(paths.factory.c_str());
        unlink(paths.box.c_str());
        if (c.factory)
            write_file(paths.factory, c.factory);
        if (c.box)
            write_file(paths.box, c.box);
        // load_config does not reset the port, so without this the last case would see 8100 from
        // the case before instead of 8000.
        http_port = 8000;
        load_config();
        EXPECT_EQ(c.http_port, http_port);
    }
}

TEST_F(config_store, key_specific_load_rules)
{
    // The two files set the older client limit to 9 and 12, so the check below also shows that the
    // box file wins for older key names.
    write_file(paths.factory, "g0_s0_webrtc_p2p_enable=1\ng0_s0_webrtc_p2p_max_clients=9\n"
                              "playkey=1\nserial_id=2\n");
    write_file(paths.box, "ntp_enable=1\nntp_server=ntp.lan\neth_enable=0\n"
                          "osd0_bmp=evil.bmp\nosd3_bmp=x\nhls_tsmux=1\nprotocol=.abc\n"
                          "g0_s0_webrtc_p2p_max_clients=12\nrtsp_port=9554\nip =1.2.3.4\n");
    load_config();
    // Older WebRTC keys fill the fields; the newer key wins where both are present.
    EXPECT_EQ(1, input_cfg[0].outputs[0].targets.webrtc_p2p_http_enable);
    EXPECT_EQ(12, input_cfg[0].outputs[0].targets.webrtc_p2p_http_max_clients);
    // Read into both copies.
    EXPECT_EQ(1, ntp_cfg.ntp_enable);
    EXPECT_EQ(1u, adv_cfg.ntp_enable);
    EXPECT_EQ("ntp.lan", ntp_cfg.ntp_server);
    EXPECT_EQ("ntp.lan", adv_cfg.ntp_server);
    EXPECT_EQ(1, net_cfg.eth_enable);          // saved, never read
    // The picture names are fixed for each item; neither value in the box file gets through.
    EXPECT_EQ("logo1.bmp", osd_cfg[0].bmp);
    EXPECT_EQ("logo4.bmp", osd_cfg[3].bmp);
    EXPECT_EQ("192.168.1.169", net_cfg.ip);    // "ip " is another key
    EXPECT_EQ(1, playkey);
    EXPECT_EQ("2", serial_id);
    EXPECT_EQ(1, adv_cfg.hls_tsmux);
    EXPECT_EQ(".abc", protocol);
    // Loading must also enter the configured RTSP port in the list of reserved ports.
    EXPECT_TRUE(is_port_reserved(9554));

    ASSERT_EQ(0, save_config());
    // Counted from the raw lines, because a map would merge the keys that are written twice.
    std::vector<std::string> keys = keys_of(box_text());
    auto count = [&keys](const char *k) { return std::count(keys.begin(), keys.end(), k); };
    EXPECT_EQ(2, count("ntp_enable"));
    EXPECT_EQ(2, count("ntp_server"));
    // The comparison is exact, so eth_enable0 to eth_enable2 are not counted here.
    EXPECT_EQ(1, count("eth_enable"));
    // These keys can be in a file, but a save does not write them back. The last one, with its
    // trailing blank, shows that unknown keys are not carried over either.
    for (const char *k : {"forbiddenWifi", "showfrp", "playkey", "protocol", "protocol_jqv",
                          "serial_id", "hls_tsmux", "g0_s0_webrtc_p2p_enable",
                          "g0_s0_webrtc_p2p_max_clients", "ip "})
        EXPECT_EQ(0, count(k)) << k;
    // Pins down the second copy: the first ntp_server line is followed by hdmi_vo instead.
    EXPECT_NE(std::string::npos, box_text().find("\nntp_server=ntp.lan\nwifi_led_switch=0\n"));
}

TEST_F(config_store, keys_the_save_drops_are_named_in_the_log)
{
    std::string log_path = dir.path + "/log";
    weblog_set_path(log_path.c_str());
    write_file(paths.box, "hls_tsmux=1\nip=10.0.0.2\nplaykey=1\ng0_s0_webrtc_p2p_enable=1\n"
                          "serial_id=2\n");
    // The older WebRTC key lives on in the newer one it is read into.
    EXPECT_EQ((std::vector<std::string>{"playkey", "serial_id", "hls_tsmux"}), config_unsaved_keys(paths.box));
    config_log_unsaved_keys();
    std::string log = read_file(log_path);
    EXPECT_NE(std::string::npos, log.find("settings: " + paths.box + " holds playkey, serial_id, hls_tsmux, "
                                          "read but never saved: the save drops them; keep them in " +
                                          paths.factory));
    EXPECT_EQ(1u, std::count(log.begin(), log.end(), '\n'));

    write_file(paths.box, "ip=10.0.0.2\n");
    EXPECT_TRUE(config_unsaved_keys(paths.box).empty());
    EXPECT_TRUE(config_unsaved_keys(dir.path + "/none.ini").empty());
    config_log_unsaved_keys();
    EXPECT_EQ(log, read_file(log_path)) << "nothing to say, no line";
    weblog_set_path("/dev/null");
}

TEST_F(config_store, clamps)
{
    // One settings line, the field it should end up in, and the value expected there after the
    // load.
    struct clamp_case {
        const char *line;
        int32_t *field;
        int32_t want;
    };
    output_targets &tg = input_cfg[0].outputs[0].targets;
    // Two kinds of limit are tested. cache_ms moves to the nearest bound, so 99 gives 100 and 1001
    // gives 1000, and "abc" reads as 0 and gives 100. The others fall back to a fixed value when
    // out of range: 0 for ipv6_mode, 64 for the prefix length, 4 clients and 8 viewers. Values on
    // a bound, such as 128 or 16, are kept.
    const clamp_case cases[] = {
        {"ipv6_mode=-1", &net_cfg.ipv6.mode, 0},
        {"ipv6_mode=3", &net_cfg.ipv6.mode, 0},
        {"ipv6_mode=2", &net_cfg.ipv6.mode, 2},
        {"ipv6_prefix_len=129", &net_cfg.ipv6.prefix_len, 64},
        {"ipv6_prefix_len=-1", &net_cfg.ipv6.prefix_len, 64},
        {"ipv6_prefix_len=0", &net_cfg.ipv6.prefix_len, 0},
        {"ipv6_prefix_len=128", &net_cfg.ipv6.prefix_len, 128},
        {"cache_ms0=99", &window_cfg[0].cache_ms, 100},
        {"cache_ms0=abc", &window_cfg[0].cache_ms, 100},
        {"cache_ms0=1001", &window_cfg[0].cache_ms, 1000},
        {"cache_ms0=500", &window_cfg[0].cache_ms, 500},
        {"g0_s0_webrtc_p2p_http_max_clients=0", &tg.webrtc_p2p_http_max_clients, 4},
        {"g0_s0_webrtc_p2p_http_max_clients=17", &tg.webrtc_p2p_http_max_clients, 4},
        {"g0_s0_webrtc_p2p_http_max_clients=-1", &tg.webrtc_p2p_http_max_clients, 4},
        {"g0_s0_webrtc_p2p_http_max_clients=16", &tg.webrtc_p2p_http_max_clients, 16},
        {"g0_s0_webrtc_p2p_http_max_clients=1", &tg.webrtc_p2p_http_max_clients, 1},
        {"g0_s0_webrtc_p2p_ws_max_viewers=0", &tg.webrtc_p2p_ws_max_viewers, 8},
        {"g0_s0_webrtc_p2p_ws_max_viewers=17", &tg.webrtc_p2p_ws_max_viewers, 8},
        {"g0_s0_webrtc_p2p_ws_max_viewers=16", &tg.webrtc_p2p_ws_max_viewers, 16},
        {"wndnum=5", &wndnum, 5},      // not clamped
    };
    for (const clamp_case &c : cases) {
        SCOPED_TRACE(c.line);
        // The box file is replaced each time, so a case sees its own line and nothing of the one
        // before.
        write_file(paths.box, std::string(c.line) + "\n");
        load_config();
        EXPECT_EQ(c.want, *c.field);
    }

    // The buffer count treats its two ends differently: 0 falls back to 5, while a value that is
    // too large is cut to 30.
    const struct {
        const char *line;
        uint32_t *field;
        uint32_t want;
    } unsigned_cases[] = {
        {"hls_buffer_number=0", &adv_cfg.hls_buffer_number, 5},
        {"hls_buffer_number=1", &adv_cfg.hls_buffer_number, 1},
        {"hls_buffer_number=30", &adv_cfg.hls_buffer_number, 30},
        {"hls_buffer_number=100000", &adv_cfg.hls_buffer_number, 30},
        {"udp_ttl=256", &adv_cfg.udp_ttl, 255},    // clamped, never wrapped to 0
        {"udp_ttl=1", &adv_cfg.udp_ttl, 1},
    };
    for (const auto &c : unsigned_cases) {
        SCOPED_TRACE(c.line);
        write_file(paths.box, std::string(c.line) + "\n");
        load_config();
        EXPECT_EQ(c.want, *c.field);
    }

    // With codec 36 both FLV and RTMP output must come out switched off, even though the file
    // turns them on.
    write_file(paths.box, "g0_s0_venc_codec=36\ng0_s0_http_flv_enable=1\ng0_s0_rtmp_enable=1\n");
    load_config();
    EXPECT_EQ(0, tg.http_flv_enable);
    EXPECT_EQ(0, tg.rtmp_enable);
    write_file(paths.box, "g0_s0_venc_codec=4\ng0_s0_rtmp_enable=1\n");
    load_config();
    // This file does not mention FLV, so the 1 is the default coming back; the 0 forced by the
    // other codec does not stick.
    EXPECT_EQ(1, tg.http_flv_enable);
    EXPECT_EQ(1, tg.rtmp_enable);

    // Called directly to cover a negative number, both bounds and the largest int32_t.
    EXPECT_EQ(100, clamp_cache_ms(-5));
    EXPECT_EQ(100, clamp_cache_ms(100));
    EXPECT_EQ(1000, clamp_cache_ms(1000));
    EXPECT_EQ(1000, clamp_cache_ms(2147483647));
}

// ---- text safety ---------------------------------------------------------------------------

TEST_F(config_store, no_cr_or_lf_reaches_the_store_or_the_file)
{
    // A line break would end the value and start a new line in the saved file, here one that
    // switches on another setting. The text is refused as a whole, while blanks and '=' are
    // allowed.
    EXPECT_EQ(-1, config_set_text(osd_cfg[0].txt, "hi\nfrp_proxy_server_enable=1"));
    EXPECT_EQ(-1, config_set_text(osd_cfg[0].txt, "hi\r"));
    EXPECT_EQ(0, config_set_text(osd_cfg[0].txt, "hi = there"));
    EXPECT_EQ("hi = there", osd_cfg[0].txt);

    // A CR inside a value read from a file is dropped after the line rule.
    write_file(paths.box, "osd1_txt=ab\rcd\nrul0=\r\nosd2_txt\r=\n");
    load_config();
    // Traced: the line rule turns "ab\rcd" into "ab\rc", then the CR is dropped, which leaves
    // "abc".
    EXPECT_EQ("abc", osd_cfg[1].txt);
    EXPECT_EQ("", window_cfg[0].rul);

    // A line break that got into a field some other way is stripped when saving.
    osd_cfg[0].txt = "x\nfrp_proxy_server_enable=1\r\nfrp_proxy_server_addr=evil";
    ASSERT_EQ(0, save_config());
    std::string text = box_text();
    EXPECT_NE(std::string::npos,
              text.find("\nosd0_txt=xfrp_proxy_server_enable=1frp_proxy_server_addr=evil\n"));
    EXPECT_EQ(std::string::npos, text.find('\r'));
    load_config();
    // Loading again shows that the injected text stayed part of osd0_txt and set nothing else.
    EXPECT_EQ(0, frp_cfg.server.frp_proxy_server_enable);
    EXPECT_EQ("", frp_cfg.server.frp_proxy_server_addr);
}

// ---- saving --------------------------------------------------------------------------------

TEST_F(config_store, save_load_save_gives_identical_bytes)
{
    with_wlan();
    write_file(paths.identity, "0102030400060708");
    // Values that could change on the way through: blanks and '=' inside a text, the largest
    // unsigned port, a negative zone, and a bitrate of -1 that is stored as unsigned.
    write_file(paths.box, "upgrade_encrypted=5\nosd2_txt=Lobby = 2\nrtsp_port=4294967295\n"
                          "time_zone=-5\ng0_s0_venc_bitrate=-1\nap0_psk=pass word\n"
                          "frp_proxy_chn3_type=tcp\nhttp_port=8200\nshowip=0\n");
    load_config();
    ASSERT_EQ(0, save_config());
    std::string first = box_text();
    // The 5 in the file does not survive: upgrade_encrypted is saved as 1.
    EXPECT_NE(std::string::npos, first.find("\nupgrade_encrypted=1\n"));
    EXPECT_NE(std::string::npos, first.find("\nrtsp_port=4294967295\n"));
    EXPECT_NE(std::string::npos, first.find("\ntime_zone=-5\n"));
    EXPECT_NE(std::string::npos, first.find("\ng0_s0_venc_bitrate=4294967295\n"));
    load_config();
    ASSERT_EQ(0, save_config());
    // The second round reads what the first one wrote, so a value that changes form once is fine,
    // but one that keeps changing is not.
    EXPECT_EQ(first, box_text());
}

TEST_F(config_store, saved_file_is_the_owners_only)
{
    load_config();
    // a temporary file left behind by an earlier cut, world-readable
    write_file(paths.box + ".tmp", "stale");
    chmod((paths.box + ".tmp").c_str(), 0666);
    // With no mask the file gets exactly the mode the save asks for; a usual mask could hide a
    // mode that is too wide. The mask belongs to the whole process, so it is put back right after
    // the save, and the check in between is an EXPECT so that a failure does not skip that.
    mode_t old = umask(0);
    EXPECT_EQ(0, save_config());
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(paths.box.c_str(), &st));
    // Masking with 0777 removes the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(config_store, failed_save_leaves_the_old_file)
{
    load_config();
    write_file(paths.box, "old=1\n");

    // The temporary file cannot be created.
    mkdir((paths.box + ".tmp").c_str(), 0755);
    EXPECT_EQ(-1, save_config());
    EXPECT_EQ("old=1\n", box_text());
    // Cleared away so that the next step gets past creating the temporary file and fails at the
    // rename.
    rmdir((paths.box + ".tmp").c_str());

    // The rename fails: the target is a directory; no temporary file is left behind.
    unlink(paths.box.c_str());
    mkdir(paths.box.c_str(), 0755);
    // The file inside also keeps the directory from being replaced as an empty one, and shows
    // afterwards that its content was not touched.
    write_file(paths.box + "/keep", "x");
    EXPECT_EQ(-1, save_config());
    EXPECT_NE(0, access((paths.box + ".tmp").c_str(), F_OK));
    EXPECT_EQ("x", read_file(paths.box + "/keep"));

    // The directory is missing.
    paths.box = dir.path + "/absent/box.ini";
    // Needed for the store to take up the changed path.
    config_set_paths(paths);
    EXPECT_EQ(-1, save_config());
}

TEST_F(config_store, concurrent_savers_never_leave_a_torn_file)
{
    load_config();
    ASSERT_EQ(0, save_config());
    // The number of lines in an undisturbed save. It stays the same below, because the savers
    // change the length of texts but add no line breaks.
    const size_t whole = lines_of(box_text()).size();

    std::atomic<bool> run{true};
    std::atomic<int> torn{0}, reads{0};
    // Loads the file over and over while the savers replace it. A complete file has the full
    // number of entries and the last key of the save order, which a file cut short would lack.
    std::thread reader([&] {
        while (run) {
            config_file f;
            // A load that fails is skipped and counts neither as a read nor as torn.
            if (f.load(paths.box) == 1) {
                std::string v;
                if (f.entries().size() + 2 != whole || f.get("frp_proxy_chn3_remote_port", v) != 0)
                    ++torn;
                ++reads;
            }
        }
    });
    std::vector<std::thread> savers;
    // Four savers with 50 rounds each make 200 saves. Each thread changes its own text item, but a
    // save writes the whole store, so the savers compete for the same file.
    for (int t = 0; t < 4; ++t)
        savers.emplace_back([t] {
            for (int n = 0; n < 50; ++n) {
                // Texts of different lengths, so a mixed tail would show.
                config_set_text(osd_cfg[t].txt, std::string(static_cast<size_t>(n * 7 + t), 'a' + t));
                save_config();
            }
        });
    for (std::thread &s : savers)
        s.join();
    // Cleared after the savers have been joined, so the reader is active for as long as they
    // write.
    run = false;
    reader.join();

    EXPECT_EQ(0, torn.load());
    // Without a single successful read, the zero for torn files would prove nothing.
    EXPECT_GT(reads.load(), 0);
    // ntp_enable and ntp_server appear twice, so the map holds two entries fewer than the lines.
    config_file f;
    ASSERT_EQ(1, f.load(paths.box));
    EXPECT_EQ(whole, f.entries().size() + 2);
    std::string v;
    ASSERT_EQ(0, f.get("osd3_txt", v));
    // The last text of thread 3 has n = 49, so 49 * 7 + 3 = 346 letters "d". It was set before
    // that thread's last save, so whichever save finishes last must contain it.
    EXPECT_EQ(std::string(49 * 7 + 3, 'd'), v);
}
