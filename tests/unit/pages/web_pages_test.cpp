// web_pages_test.cpp - the output, playlist, display and overlay pages called as the server calls
// them: the settings fragment, what /set_output restarts or reconfigures, hostile values refused
// one by one, secrets masked and kept, partial forms, racing setters and a torn-free file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "config.h"
#include "config_xml.h"
#include "fake_kit.h"
#include "test_util.h"
#include "web_pages.h"
#include "weblog.h"

namespace {

using test_util::read_file;
using test_util::temp_dir;
using test_util::write_file;

std::atomic<int> restarts{0}, reconfigures{0};
int restart_result = 0;

int counted_restart()
{
    restarts++;
    return restart_result;
}

int counted_reconfigure(int group, int stream)
{
    EXPECT_EQ(0, group);
    EXPECT_EQ(0, stream);
    reconfigures++;
    return 0;
}

class pages : public ::testing::Test {
protected:
    temp_dir dir{"web_pages_test"};
    config_paths paths;
    page_actions saved_actions = page_apply;
    soc::fake_kit kit;

    void SetUp() override
    {
        paths.factory = dir.path + "/factory.ini";
        paths.box = dir.path + "/box.ini";
        paths.identity = dir.path + "/identity";
        paths.wlan = "mg-test-nowlan";
        config_set_paths(paths);
        mkdir((dir.path + "/web").c_str(), 0700);
        http_set_web_root(dir.path + "/web");
        weblog_set_path((dir.path + "/log").c_str());
        soc::set_kit(&kit);
        default_config();
        wndnum = 1;
        html_password = "kestr";
        Luma = Contrast = Hue = Saturation = 50;
        hdmi_vo = "1080P_60";
        cvbs_vo = "PAL";
        page_apply = {counted_restart, counted_reconfigure};
        restarts = reconfigures = 0;
        restart_result = 0;
    }
    void TearDown() override
    {
        page_apply = saved_actions;
        soc::set_kit(nullptr);
        config_set_paths(config_paths());
        http_set_web_root("/tmp//web/");
    }

    std::string call(const char *path, const http_params &params = {})
    {
        for (const std::vector<page_row> *t : {&output_pages(), &display_pages(), &network_pages()})
            for (const page_row &row : *t)
                if (std::string(row.path) == path) {
                    page_request r;
                    r.path = path;
                    r.params = params;
                    http_response resp;
                    EXPECT_TRUE(row.page(r, resp));
                    EXPECT_EQ("text/xml", resp.content_type);
                    return resp.body;
                }
        ADD_FAILURE() << "no page " << path;
        return "";
    }
    output_targets &t() { return input_cfg[0].outputs[0].targets; }
    output_config &o() { return input_cfg[0].outputs[0]; }
    std::map<std::string, std::string> saved_file()
    {
        std::map<std::string, std::string> kv;
        std::istringstream s(read_file(paths.box));
        std::string line;
        while (std::getline(s, line)) {
            size_t eq = line.find('=');
            EXPECT_NE(std::string::npos, eq) << line;
            kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return kv;
    }
};

const char decl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

std::vector<std::string> element_names(const std::string &xml)
{
    std::vector<std::string> names;
    std::regex open("<([A-Za-z0-9_]+)>");
    for (std::sregex_iterator i(xml.begin(), xml.end(), open), e; i != e; ++i)
        names.push_back((*i)[1]);
    return names;
}

TEST_F(pages, get_output_shows_stream_zero_in_order_with_secrets_masked_and_texts_escaped)
{
    t().rtmp_publish_uri = "rtmp://h/live/a?x=1&y=<2>";
    t().whip_publish_token = "tok\"en";
    t().webrtc_p2p_ws_auth_token = "";
    std::string body = call("/get_output", {{"input", "3"}, {"output", "5"}});
    ASSERT_EQ(0u, body.find(std::string(decl) + "<output>\r\n<input>0</input>\r\n<output>0</output>\r\n"));
    EXPECT_NE(std::string::npos, body.find("<venc_codec_supported>H.265(36),H.264(4)</venc_codec_supported>"));
    EXPECT_NE(std::string::npos, body.find("<venc_enable>0</venc_enable>"));
    EXPECT_NE(std::string::npos, body.find("<rtmp_publish_uri>rtmp://h/live/a?x=1&amp;y=&lt;2&gt;</rtmp_publish_uri>"));
    EXPECT_NE(std::string::npos, body.find("<srt_key>********</srt_key>"));     // the default key is set
    EXPECT_NE(std::string::npos, body.find("<whip_publish_token>********</whip_publish_token>"));
    EXPECT_NE(std::string::npos, body.find("<webrtc_p2p_ws_auth_token></webrtc_p2p_ws_auth_token>"));
    EXPECT_EQ(std::string::npos, body.find("5830172946"));
    EXPECT_EQ(std::string::npos, body.find("tok&quot;en"));
    std::vector<std::string> want = {
        "output", "input", "output", "venc_codec_supported", "venc_enable", "venc_codec", "venc_gop", "venc_width",
        "venc_height", "venc_framerate", "venc_profile", "venc_bitrate", "http_private_enable", "http_private_uri",
        "http_ts_enable", "http_ts_uri", "http_hls_enable", "http_hls_uri", "http_flv_enable", "http_flv_uri",
        "rtsp_enable", "rtsp_uri", "rtmp_enable", "rtmp_uri", "rtmp_publish_enable", "rtmp_publish_uri",
        "multicast_enable", "multicast_ip", "multicast_port", "multicast_rtp", "unicast_enable", "unicast_ip",
        "unicast_port", "srt_enable", "srt_port", "srt_publish_enable", "srt_publish_uri", "srt_key_enable",
        "srt_key", "whip_publish_enable", "whip_publish_server", "whip_publish_token", "webrtc_p2p_http_enable",
        "webrtc_p2p_http_max_clients", "webrtc_p2p_ws_enable", "webrtc_p2p_ws_url", "webrtc_p2p_ws_uuid",
        "webrtc_p2p_ws_auth_token", "webrtc_p2p_ws_max_viewers"};
    EXPECT_EQ(want, element_names(body));
    EXPECT_EQ("</output>\r\n", body.substr(body.size() - 11));
}

TEST_F(pages, net_fragment_in_order_without_the_password)
{
    html_password = "secret-pass";
    net_cfg.ip = "10.0.0.2";
    eth_cfg[1].mac = "a<b";
    std::string out;
    net_config_to_xml(out, "", "", "");
    EXPECT_EQ(0u, out.find("<ip>10.0.0.2</ip>\r\n<netmask>"));
    EXPECT_NE(std::string::npos, out.find("<html_password></html_password>\r\n"));
    EXPECT_EQ(std::string::npos, out.find("secret-pass"));
    EXPECT_NE(std::string::npos, out.find("<mac1>a&lt;b</mac1>"));
    std::vector<std::string> want = {"ip", "netmask", "gateway", "mac", "dhcp_enable", "ipv6_mode",
                                     "ipv6_prefix_len", "ipv6_ip", "ipv6_gw", "ipv6_global_address",
                                     "ipv6_link_local_address", "ipv6_status_gateway", "exip_enable0",
                                     "exip_ip0", "exip_mask0"};
    for (int i = 0; i < 3; i++)
        for (const char *n : {"vlanid", "ip", "mask", "mac", "gw", "dhcp_enable", "eth_enable"})
            want.push_back(n + std::to_string(i));
    for (const char *n : {"route", "dns0", "dns1", "http_port", "html_password", "ntp_enable", "ntp_server",
                          "ntp_zone", "udp_ttl", "ndi"})
        want.push_back(n);
    EXPECT_EQ(want, element_names(out));
    EXPECT_EQ("<ndi>0</ndi>\r\n", out.substr(out.size() - 14));
    html_password = "kestr";
}

TEST_F(pages, wifi_fragment_without_the_interface_is_one_element)
{
    std::string out;
    wifi_config_to_xml(out);
    EXPECT_EQ("<wifi_dev_exist>0</wifi_dev_exist>\r\n", out);
    paths.wlan = "lo";
    config_set_paths(paths);
    wifi_cfg.hostap.essid = "a&b";
    wifi_cfg.ap[0].essid = "c<d";
    wifi_cfg.ap[0].psk = "secretpsk";
    out.clear();
    wifi_config_to_xml(out);
    EXPECT_NE(std::string::npos, out.find("<wifi_hostap_essid>a&amp;b</wifi_hostap_essid>"));
    EXPECT_NE(std::string::npos, out.find("<ap id=\"0\">\r\n<wifi_essid>c&lt;d</wifi_essid>\r\n"));
    EXPECT_EQ(std::string::npos, out.find("secretpsk"));
}

// Which requests restart the pipeline, which only reconfigure, which do nothing.
TEST_F(pages, set_output_restarts_or_reconfigures_as_the_change_asks)
{
    struct change_case {
        const char *why;
        http_params params;
        int restarts, reconfigures;
    } cases[] = {
        {"only the viewer limit", {{"webrtc_p2p_http_max_clients", "8"}}, 0, 1},
        {"the limit and the gop", {{"webrtc_p2p_max_clients", "9"}, {"venc_gop", "50"}}, 1, 0},
        {"every stored value again", {{"venc_gop", "50"}, {"http_ts_uri", "/0.ts"}, {"srt_port", "9000"}}, 0, 0},
        {"a bitrate out of range", {{"venc_bitrate", "20"}}, 0, 0},
        {"gop 0, refused but different", {{"venc_gop", "0"}}, 1, 0},
        {"a path without its slash", {{"http_ts_uri", "0.ts"}}, 1, 0},
        {"the root path, dropped but different", {{"http_flv_uri", "/"}}, 1, 0},
        {"unicast never restarts", {{"unicast_enable", "1"}, {"unicast_ip", "192.168.1.9"}}, 0, 0},
        {"a framerate out of range", {{"venc_framerate", "61"}}, 0, 0},
        {"websocket viewers with no identifier", {{"webrtc_p2p_ws_enable", "1"}}, 0, 1},
    };
    for (auto &c : cases) {
        restarts = reconfigures = 0;
        EXPECT_EQ(std::string(decl) + "<return>ok</return>", call("/set_output", c.params)) << c.why;
        EXPECT_EQ(c.restarts, restarts.load()) << c.why;
        EXPECT_EQ(c.reconfigures, reconfigures.load()) << c.why;
    }
    EXPECT_EQ(9, t().webrtc_p2p_http_max_clients);
    EXPECT_EQ(50, o().venc_gop);
    EXPECT_EQ("/0.ts", t().http_ts_uri);
    EXPECT_EQ("/0.flv", t().http_flv_uri);
    EXPECT_EQ(3200, o().venc_bitrate);
    EXPECT_EQ("192.168.1.9", t().unicast_ip);
    EXPECT_TRUE(std::regex_match(t().webrtc_p2p_ws_uuid,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-0000-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ("9", saved_file()["g0_s0_webrtc_p2p_http_max_clients"]);
}

TEST_F(pages, set_output_to_h265_turns_flv_off_and_multicast_turns_ts_on)
{
    call("/set_output", {{"venc_codec", "36"}, {"multicast_enable", "1"}, {"http_ts_enable", "0"}});
    EXPECT_EQ(36, o().venc_codec);
    EXPECT_EQ(0, t().http_flv_enable);
    EXPECT_EQ(1, t().http_ts_enable);
    EXPECT_EQ(1, restarts.load());
    call("/set_output", {{"venc_codec", "5"}});
    EXPECT_EQ(36, o().venc_codec);
}

// One hostile value per row beside a good value of another row: the good one is stored, the
// hostile one is not, and the answer names what it refused.
TEST_F(pages, set_output_refuses_hostile_values_one_by_one)
{
    write_file(dir.path + "/web/app.js", "x");
    static const std::string overlong(2049, 'w');
    struct hostile_case {
        const char *name, *value;
        bool named;   // answered as refused (not only dropped as out of range)
    } cases[] = {
        {"http_ts_uri", "/x\r\nhtml_password=1", true},
        {"http_flv_uri", "/debug", true},
        {"http_flv_uri", "/set_pwd", true},
        {"http_hls_uri", "/box.ini", true},
        {"http_hls_uri", "/iframe/logo1.bmp", true},
        {"http_hls_uri", "/app.js", true},
        {"http_hls_uri", "/onvif/device_service", true},
        {"http_flv_uri", "/0.ts", true},
        {"http_ts_uri", "/0.qvb", true},
        {"http_ts_uri", "/a/../box.ini", true},
        {"http_ts_uri", "//0.ts", true},
        {"rtsp_uri", "/0\nx=1", true},
        {"rtmp_publish_uri", "rtmp://h/a\nhtml_password=x", true},
        {"rtmp_publish_uri", "http://h/a", false},
        {"multicast_ip", "238.0.0.2\r", true},
        {"unicast_ip", "192.168.1.300", false},
        {"unicast_ip", "1.2.3.4\n", true},
        {"srt_publish_uri", "srt://h:1\nx", true},
        {"srt_publish_uri", "udp://h:1", false},
        {"srt_key", "short", true},
        {"srt_key", "123456789", true},
        {"srt_key", "123456789012345678901234567890123", true},
        {"srt_key", "abcdefghij\n", true},
        {"whip_publish_server", "http://h/\nx=1", true},
        {"whip_publish_token", "t\r", true},
        {"webrtc_p2p_ws_url", overlong.c_str(), false},
        {"webrtc_p2p_ws_uuid", "not-a-uuid", false},
        {"webrtc_p2p_ws_auth_token", "a\nb", true},
        {"multicast_port", "65501", false},
        {"venc_framerate", "0", false},
        {"webrtc_p2p_ws_max_viewers", "17", false},
    };
    for (auto &c : cases) {
        default_config();
        save_config();
        const output_config before = o();
        std::string body = call("/set_output", {{c.name, c.value}, {"venc_bitrate", "4000"}});
        std::string want = c.named ? std::string("<return refused=\"") + c.name + "\">error</return>"
                                   : "<return>ok</return>";
        EXPECT_EQ(std::string(decl) + want, body) << c.name << "=" << c.value;
        EXPECT_EQ(4000, o().venc_bitrate) << c.name;
        auto kv = saved_file();
        EXPECT_EQ("4000", kv["g0_s0_venc_bitrate"]);
        const output_targets &b = before.targets;
        EXPECT_EQ(b.http_ts_uri, t().http_ts_uri) << c.name;
        EXPECT_EQ(b.http_flv_uri, t().http_flv_uri) << c.name;
        EXPECT_EQ(b.http_hls_uri, t().http_hls_uri) << c.name;
        EXPECT_EQ(b.rtsp_uri, t().rtsp_uri) << c.name;
        EXPECT_EQ(b.rtmp_publish_uri, t().rtmp_publish_uri) << c.name;
        EXPECT_EQ(b.multicast_ip, t().multicast_ip) << c.name;
        EXPECT_EQ(b.multicast_port, t().multicast_port) << c.name;
        EXPECT_EQ(b.unicast_ip, t().unicast_ip) << c.name;
        EXPECT_EQ(b.srt_publish_uri, t().srt_publish_uri) << c.name;
        EXPECT_EQ(b.srt_key, t().srt_key) << c.name;
        EXPECT_EQ(b.whip_publish_server, t().whip_publish_server) << c.name;
        EXPECT_EQ(b.whip_publish_token, t().whip_publish_token) << c.name;
        EXPECT_EQ(b.webrtc_p2p_ws_url, t().webrtc_p2p_ws_url) << c.name;
        EXPECT_EQ(b.webrtc_p2p_ws_auth_token, t().webrtc_p2p_ws_auth_token) << c.name;
        EXPECT_EQ(b.webrtc_p2p_ws_max_viewers, t().webrtc_p2p_ws_max_viewers) << c.name;
        EXPECT_EQ(before.venc_prefer_framerate, o().venc_prefer_framerate) << c.name;
        EXPECT_EQ("kestr", kv["html_password"]) << c.name;
        EXPECT_EQ(0u, kv.count("x")) << c.name;
    }
}

TEST_F(pages, set_output_takes_good_paths_and_texts_as_sent)
{
    std::string body = call("/set_output", {{"http_flv_uri", "live.flv"},
                                            {"http_hls_uri", "/a/b.m3u8"},
                                            {"rtmp_publish_uri", "rtmps://h/app/key?a=1&b=\"2\""},
                                            {"whip_publish_server", "https://h/whip?x=<y>"},
                                            {"srt_key", "0123456789"},
                                            {"webrtc_p2p_ws_uuid", "0123abcd-0000-4000-8000-00000000abcd"}});
    EXPECT_EQ(std::string(decl) + "<return>ok</return>", body);
    EXPECT_EQ("/live.flv", t().http_flv_uri);
    EXPECT_EQ("/a/b.m3u8", t().http_hls_uri);
    EXPECT_EQ("rtmps://h/app/key?a=1&b=\"2\"", t().rtmp_publish_uri);
    EXPECT_EQ("https://h/whip?x=<y>", t().whip_publish_server);
    EXPECT_EQ("0123456789", t().srt_key);
    EXPECT_EQ("0123abcd-0000-4000-8000-00000000abcd", t().webrtc_p2p_ws_uuid);
    std::string shown = call("/get_output");
    EXPECT_NE(std::string::npos, shown.find("<whip_publish_server>https://h/whip?x=&lt;y&gt;</whip_publish_server>"));
    EXPECT_NE(std::string::npos, shown.find("rtmps://h/app/key?a=1&amp;b=&quot;2&quot;"));
    // "0" clears a WHIP text
    call("/set_output", {{"whip_publish_server", "0"}});
    EXPECT_EQ("", t().whip_publish_server);
}

TEST_F(pages, secrets_sent_back_masked_keep_the_stored_ones)
{
    t().srt_key = "stored-srt-key";
    t().whip_publish_token = "stored-token";
    t().webrtc_p2p_ws_auth_token = "stored-auth";
    std::string shown = call("/get_output");
    for (const char *secret : {"stored-srt-key", "stored-token", "stored-auth"})
        EXPECT_EQ(std::string::npos, shown.find(secret)) << secret;
    // the web page posts the form back as it was shown
    call("/set_output", {{"srt_key", secret_mask}, {"whip_publish_token", secret_mask},
                         {"webrtc_p2p_ws_auth_token", secret_mask}, {"srt_key_enable", "0"}});
    EXPECT_EQ("stored-srt-key", t().srt_key);
    EXPECT_EQ("stored-token", t().whip_publish_token);
    EXPECT_EQ("stored-auth", t().webrtc_p2p_ws_auth_token);
    call("/set_output", {{"srt_key", ""}, {"whip_publish_token", ""}, {"webrtc_p2p_ws_auth_token", ""}});
    EXPECT_EQ("stored-srt-key", t().srt_key);
    EXPECT_EQ("stored-token", t().whip_publish_token);
    EXPECT_EQ("stored-auth", t().webrtc_p2p_ws_auth_token);
    EXPECT_EQ(0, restarts.load());
    EXPECT_EQ(0, reconfigures.load());
    // a new value is stored; "0" clears a token
    call("/set_output", {{"srt_key", "new-srt-key-1"}, {"whip_publish_token", "0"}, {"webrtc_p2p_ws_auth_token", "n"}});
    EXPECT_EQ("new-srt-key-1", t().srt_key);
    EXPECT_EQ("", t().whip_publish_token);
    EXPECT_EQ("n", t().webrtc_p2p_ws_auth_token);
    EXPECT_EQ(1, restarts.load());
    EXPECT_EQ("new-srt-key-1", saved_file()["g0_s0_srt_key"]);
}

namespace {

// The leaf elements of an answer as the web page fills its form from them: name and text.
std::vector<std::pair<std::string, std::string>> form_of(const std::string &xml)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::regex leaf("<([A-Za-z0-9_]+)>([^<]*)</\\1>");
    for (std::sregex_iterator i(xml.begin(), xml.end(), leaf), e; i != e; ++i) {
        std::string v = (*i)[2];
        for (auto &ent : std::vector<std::pair<std::string, std::string>>{
                 {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}})
            for (size_t at = v.find(ent.first); at != std::string::npos; at = v.find(ent.first, at + 1))
                v.replace(at, ent.first.size(), ent.second);
        out.emplace_back((*i)[1], v);
    }
    return out;
}

// The form as a browser posts it, through the server's own parameter parser (an empty field
// arrives as absent).
http_params posted(const std::vector<std::pair<std::string, std::string>> &form)
{
    std::string query = "/x?";
    for (auto &f : form) {
        query += f.first + "=";
        for (unsigned char c : f.second) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            query += isalnum(c) ? std::string(1, (char)c) : std::string(hex);
        }
        query += "&";
    }
    http_params p;
    http_query_params(query, p);
    return p;
}

} // namespace

// Every secret a getter shows masked: the form posted back as shown keeps it, and so does the
// form with that field left empty (the station pass phrase excepted: a network name sent without
// one is an open network).
TEST_F(pages, masked_secrets_survive_their_form_posted_back)
{
    paths.wlan = "lo";   // the WiFi settings are shown and taken only with the interface there
    config_set_paths(paths);
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        t().srt_key = "stored-srt-key";
        t().whip_publish_token = "stored-whip-token";
        t().webrtc_p2p_ws_auth_token = "stored-ws-token";
        wifi_cfg.ifname = "lo";
        wifi_cfg.hostap.essid = "unit-ap";
        wifi_cfg.hostap.psk = "stored-ap-psk";
        wifi_cfg.ap[0].essid = "home";
        wifi_cfg.ap[0].psk = "stored-sta-psk";
        frp_cfg.server.frp_proxy_server_enable = 0;
        frp_cfg.server.frp_proxy_server_token = "stored-frp-token";
    }
    ASSERT_EQ(0, save_config());
    const auto stored = saved_file();
    struct secret_case {
        const char *getter, *setter, *field, *key;
    } cases[] = {
        {"/get_output", "/set_output", "srt_key", "g0_s0_srt_key"},
        {"/get_output", "/set_output", "whip_publish_token", "g0_s0_whip_publish_token"},
        {"/get_output", "/set_output", "webrtc_p2p_ws_auth_token", "g0_s0_webrtc_p2p_ws_auth_token"},
        {"/get_wifi", "/set_wifi", "wifi_hostap_psk", "wifi_hostap_psk"},
        {"/get_wifi", "/set_wifi", "wifi_psk", "ap0_psk"},
        {"/get_frp", "/set_frp", "server_token", "frp_proxy_server_token"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.field);
        auto form = form_of(call(c.getter));
        bool shown = false;
        for (auto &f : form)
            if (f.first == c.field) {
                EXPECT_EQ(secret_mask, f.second);
                shown = true;
            }
        ASSERT_TRUE(shown);
        EXPECT_NE(std::string::npos, call(c.setter, posted(form)).find(">ok</return>"));
        EXPECT_EQ(stored, saved_file()) << "the form as shown changes nothing";

        for (auto &f : form)
            if (f.first == c.field)
                f.second.clear();
        EXPECT_NE(std::string::npos, call(c.setter, posted(form)).find(">ok</return>"));
        auto after = saved_file();
        EXPECT_EQ(std::string(c.key) == "ap0_psk" ? "" : stored.at(c.key), after[c.key]);
        after[c.key] = stored.at(c.key);
        EXPECT_EQ(stored, after) << "nothing else changed";
        {
            std::lock_guard<std::recursive_mutex> g(config_mutex);
            wifi_cfg.ap[0].psk = "stored-sta-psk";
        }
        ASSERT_EQ(0, save_config());
    }
    EXPECT_EQ(0, restarts.load());
}

TEST_F(pages, a_failed_restart_is_answered_failed)
{
    restart_result = -1;
    EXPECT_EQ(std::string(decl) + "<return>failed</return>", call("/set_output", {{"venc_gop", "30"}}));
    EXPECT_EQ(30, o().venc_gop);   // stored all the same, tried again at the next start
    EXPECT_EQ(std::string(decl) + "<return refused=\"vo\">failed</return>",
              call("/set_vo", {{"vo", "1080P_99"}, {"vo_cvbs", "NTSC"}}));
}

TEST_F(pages, set_vo_changes_only_what_it_is_sent)
{
    cvbs_x = 40, cvbs_y = 20, cvbs_w = 660, cvbs_h = 540;
    vo_source = "hdmi";
    struct vo_case {
        const char *why;
        http_params params;
        int restarts;
        const char *answer;
    } cases[] = {
        {"only a new Luma", {{"Luma", "60"}}, 0, "<return>ok</return>"},
        {"the stored format again", {{"vo", "1080P_60"}, {"vo_cvbs", "PAL"}}, 0, "<return>ok</return>"},
        {"an unknown format", {{"vo", "<b>&"}}, 0, "<return refused=\"vo\">error</return>"},
        {"the end mark is no format", {{"vo_cvbs", "BUTT"}}, 0, "<return refused=\"vo_cvbs\">error</return>"},
        {"a source with a line feed", {{"vo_source", "a\nb"}}, 0, "<return refused=\"vo_source\">error</return>"},
        {"720p", {{"vo", "720P_50"}}, 1, "<return>ok</return>"},
        {"NTSC, rectangle too tall", {{"vo_cvbs", "NTSC"}, {"cvbs_y", "20"}, {"cvbs_h", "470"}}, 1,
         "<return>ok</return>"},
        {"rectangle to the right edge", {{"cvbs_x", "40"}, {"cvbs_w", "680"}}, 1, "<return>ok</return>"},
        {"rectangle that fits", {{"cvbs_x", "10"}, {"cvbs_w", "700"}, {"cvbs_h", "400"}}, 1, "<return>ok</return>"},
    };
    for (auto &c : cases) {
        restarts = 0;
        EXPECT_EQ(std::string(decl) + c.answer, call("/set_vo", c.params)) << c.why;
        EXPECT_EQ(c.restarts, restarts.load()) << c.why;
    }
    EXPECT_EQ("720P_50", hdmi_vo);
    EXPECT_EQ("NTSC", cvbs_vo);
    EXPECT_EQ("hdmi", vo_source);
    EXPECT_EQ(60, Luma);
    EXPECT_EQ(10, cvbs_x);
    EXPECT_EQ(20, cvbs_y);
    EXPECT_EQ(700, cvbs_w);
    EXPECT_EQ(400, cvbs_h);
    auto kv = saved_file();
    EXPECT_EQ("720P_50", kv["hdmi_vo"]);
    EXPECT_EQ("60", kv["Luma"]);

    hdmi_vo = "a<b";   // a name set by hand in the file
    std::string shown = call("/get_vo");
    EXPECT_EQ(std::string(decl) +
                  "<hdmi><vo>a&lt;b</vo><vo_cvbs>NTSC</vo_cvbs><hdr_mod>" + std::to_string(hdr_mod) +
                  "</hdr_mod><vo_source>hdmi</vo_source>"
                  "<cvbs_x>10</cvbs_x><cvbs_y>20</cvbs_y><cvbs_w>700</cvbs_w><cvbs_h>400</cvbs_h><Luma>60</Luma>"
                  "<Contrast>50</Contrast><Hue>50</Hue><Saturationvo>50</Saturationvo><low_delay>" +
                  std::to_string(low_delay) + "</low_delay><tipvolume>" + std::to_string(tipvolume) +
                  "</tipvolume></hdmi>",
              shown);
}

TEST_F(pages, set_osd_changes_the_items_it_is_sent_and_refuses_line_breaks)
{
    std::string body = call("/set_osd", {{"osd_1_txt", "A & <B> \"c\""}, {"osd_2_x", "300"},
                                         {"osd_3_txt", "x\nosd0_enable=1"}, {"osd_0_txt", std::string(513, 'l')}});
    EXPECT_EQ(std::string(decl) + "<return refused=\"osd_0_txt osd_3_txt\">error</return>", body);
    EXPECT_EQ("A & <B> \"c\"", osd_cfg[1].txt);
    EXPECT_EQ(300, osd_cfg[2].x);
    EXPECT_EQ(10 + 52 * 1, osd_cfg[1].y);
    EXPECT_EQ("", osd_cfg[3].txt);
    EXPECT_EQ("", osd_cfg[0].txt);
    EXPECT_EQ(0, osd_cfg[0].enable);
    auto kv = saved_file();
    EXPECT_EQ("A & <B> \"c\"", kv["osd1_txt"]);
    EXPECT_EQ("0", kv["osd0_enable"]);

    std::string shown = call("/get_osd");
    ASSERT_EQ(0u, shown.find(std::string(decl) + "<osd><osd_0_enable>0</osd_0_enable><osd_0_type>0</osd_0_type>"));
    EXPECT_NE(std::string::npos, shown.find("<osd_1_txt>A &amp; &lt;B&gt; &quot;c&quot;</osd_1_txt>"
                                            "<osd_1_bmp>logo2.bmp</osd_1_bmp><osd_2_enable>"));
    EXPECT_EQ(4u * 10 + 1, element_names(shown).size());
}

TEST_F(pages, a_stored_window_count_other_than_one_leaves_the_encoder_running)
{
    for (int32_t stored : {2, 0, 9}) {
        SCOPED_TRACE(stored);
        wndnum = stored;
        kit.clear();
        EXPECT_EQ(std::string(decl) + "<return>ok</return>", call("/set_playlist", {{"uri0", "0"}}));
        // one window before and after: the display and its encoder stay as they are
        EXPECT_EQ(0u, kit.count("venc_deinit"));
        EXPECT_EQ(0u, kit.count("sys_deinit"));
        EXPECT_EQ(0, restarts.load());
        EXPECT_EQ(1, wndnum);
        EXPECT_EQ("1", saved_file()["wndnum"]);
    }
}

TEST_F(pages, set_playlist_without_a_url_clears_the_window_and_reports_a_failed_switch)
{
    window_cfg[0].rul = "/tmp/usb/*.*";
    window_cfg[0].cache_ms = 300;
    EXPECT_EQ(std::string(decl) + "<playlist wnd=\"1\">\r\n<uri0 cache=\"300\" audio=\"1\" pindex=\"0\" "
                                  "pindexaudio=\"0\" pwd=\"\">/usb/*.*</uri0>\r\n</playlist>",
              call("/get_playlist"));

    // a URL that cannot open: failed, logged, stored all the same
    EXPECT_EQ(std::string(decl) + "<return>failed</return>",
              call("/set_playlist", {{"uri0", "ndi://cam"}, {"uri0_cache", "5000"}, {"wnd", "7"}}));
    EXPECT_EQ("ndi://cam", window_cfg[0].rul);
    EXPECT_EQ(1000, window_cfg[0].cache_ms);
    EXPECT_EQ(1, wndnum);
    EXPECT_NE(std::string::npos, read_file(dir.path + "/log").find("set_playlist switch failed wnd:0 url:ndi://cam result:-1"));
    EXPECT_EQ("ndi://cam", saved_file()["rul0"]);

    // "no" keeps the cache; 50 is clamped; what is not sent stays
    call("/set_playlist", {{"uri0", "ndi://cam"}, {"uri0_cache", "no"}, {"uri0_pindex", "2"}});
    EXPECT_EQ(1000, window_cfg[0].cache_ms);
    EXPECT_EQ(2, window_cfg[0].rulpindex);
    call("/set_playlist", {{"uri0", "ndi://cam"}, {"uri0_cache", "50"}});
    EXPECT_EQ(100, window_cfg[0].cache_ms);
    EXPECT_EQ(2, window_cfg[0].rulpindex);

    // hostile URLs are refused and not stored
    for (const char *bad : {"rtsp://h/a\r\nhtml_password=x", "/usb/../../box/box.ini"}) {
        EXPECT_EQ(std::string(decl) + "<return refused=\"uri0\">error</return>",
                  call("/set_playlist", {{"uri0", bad}})) << bad;
        EXPECT_EQ("ndi://cam", window_cfg[0].rul);
    }
    // the page's form with its URL field emptied (which arrives without uri0), a request without
    // uri0 and "0" each close and clear the window and stop asking for the URL at the next start
    for (const char *query : {"/set_playlist?uri0=&uri0_cache=300&uri0_audio=1", "/set_playlist?uri0_audio=1",
                              "/set_playlist?uri0=0"}) {
        window_cfg[0].rul = "/tmp/usb/*.*";
        http_params p;
        http_query_params(query, p);
        EXPECT_EQ(std::string(decl) + "<return>ok</return>", call("/set_playlist", p)) << query;
        EXPECT_EQ("", window_cfg[0].rul) << query;
        EXPECT_EQ("", saved_file()["rul0"]) << query;
    }
    EXPECT_NE(std::string::npos, call("/get_playlist").find("pwd=\"\"></uri0>"));
}

// Setters racing on several threads: every save is whole, the file always loads.
TEST_F(pages, racing_setters_never_tear_the_file)
{
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; i++)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; k++) {
                std::string n = std::to_string(i * 10 + k);
                if (i % 2)
                    call("/set_osd", {{"osd_" + std::to_string(i % 4) + "_txt", "text " + n}});
                else
                    call("/set_output", {{"venc_bitrate", std::to_string(100 + i)}, {"webrtc_p2p_ws_url", "ws://" + n}});
                std::string text = read_file(paths.box);
                if (text.empty() || text.back() != '\n' || text.find("g0_s0_webrtc_p2p_ws_max_viewers=") == std::string::npos)
                    torn = true;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_FALSE(torn.load());
    const std::string text = read_file(paths.box);
    default_config();
    ASSERT_EQ(0, load_config_fromfile(paths.box));
    save_config();
    EXPECT_EQ(text, read_file(paths.box));
}

} // namespace

TEST(web_pages, every_table_row_is_a_page_of_its_own)
{
    std::set<std::string> paths;
    for (const std::vector<page_row> *table : {&output_pages(), &display_pages(), &network_pages(), &device_pages()})
        for (const page_row &row : *table) {
            EXPECT_TRUE(row.page) << row.path;
            EXPECT_TRUE(paths.insert(row.path).second) << "twice: " << row.path;
            EXPECT_TRUE(row.access == http_access::login || row.access == http_access::setter) << row.path;
        }
}
