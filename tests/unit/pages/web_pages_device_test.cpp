// The device, status, maintenance and network pages called as the server calls them: the dump
// bounded to regular files of the device's folders, the password and text setters refusing what
// would open the pages or add lines, escaped names, and good and hostile values of the setters.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "config.h"
#include "http_up_progress.h"
#include "network.h"
#include "reserved_ports.h"
#include "shell.h"
#include "test_util.h"
#include "web_pages.h"
#include "weblog.h"

namespace {

using test_util::read_file;
using test_util::temp_dir;
using test_util::write_file;

std::vector<std::string> commands;
int record_exec(const std::vector<std::string> &argv, bool)
{
    commands.push_back(argv_text(argv));
    return 0;
}
int record_command(const char *cmd, bool)
{
    commands.push_back(cmd);
    return 0;
}
int record_output(const std::vector<std::string> &argv, std::string &)
{
    commands.push_back(argv_text(argv));
    return 0;
}

class device_pages_test : public ::testing::Test {
protected:
    temp_dir dir{"device_pages"};
    config_paths paths;
    std::string box, tmp;

    void SetUp() override
    {
        box = dir.path + "/box/";
        tmp = dir.path + "/tmp/";
        mkdir(box.c_str(), 0755);
        mkdir(tmp.c_str(), 0755);
        mkdir((tmp + "web").c_str(), 0755);
        upload_set_dirs(box, tmp);
        paths.factory = tmp + "factory.ini";
        paths.factory_upload = box + "factory.ini";
        paths.box = box + "box.ini";
        paths.identity = dir.path + "/identity";
        paths.wlan = "mg-test-nowlan";
        config_set_paths(paths);
        weblog_set_path((dir.path + "/log").c_str());
        default_config();
        html_password = "kestr";
        commands.clear();
        set_device_exec_hook(record_exec);
        set_device_command_hook(record_command);
        set_device_output_hook(record_output);
    }
    void TearDown() override
    {
        set_device_exec_hook(nullptr);
        set_device_command_hook(nullptr);
        set_device_output_hook(nullptr);
        config_set_paths(config_paths());
        upload_set_dirs("/box/", "/tmp/");
    }
    http_response ask(const char *path, const http_params &params = {})
    {
        for (const std::vector<page_row> *t : {&device_pages(), &network_pages()})
            for (const page_row &row : *t)
                if (std::string(row.path) == path) {
                    page_request r;
                    r.path = path;
                    r.params = params;
                    http_response resp;
                    EXPECT_TRUE(row.page(r, resp)) << path;
                    return resp;
                }
        ADD_FAILURE() << "no page " << path;
        return http_response();
    }
    std::string call(const char *path, const http_params &params = {}) { return ask(path, params).body; }
    bool no_hostile_command(const std::string &needle)
    {
        for (auto &c : commands)
            if (c.find(needle) != std::string::npos)
                return false;
        return true;
    }
};

TEST_F(device_pages_test, debug_reads_only_bounded_regular_files_of_the_device)
{
    device_number = 4711;
    write_file(tmp + "web/log", "the log\n");
    write_file(box + "notes.txt", "box note");
    mkfifo((tmp + "fifo").c_str(), 0600);
    symlink("/etc/passwd", (tmp + "passwd").c_str());
    write_file(tmp + "big", std::string((4u << 20) + 1, 'b'));
    // folders beside the device's own whose names begin like theirs
    mkdir((dir.path + "/tmpx").c_str(), 0755);
    mkdir((dir.path + "/boxed").c_str(), 0755);
    write_file(dir.path + "/tmpx/secret", "tmpx secret");
    write_file(dir.path + "/boxed/secret", "boxed secret");
    struct dump_case {
        std::string cmd;
        std::string body;
    } cases[] = {
        {"", "cmd error"},
        {"7A1F3B90-5D2E-4C86-B3A1-F0E94D27C615", "4711"},
        {"ndi", ""},
        {tmp + "web/log", "the log\n"},
        {tmp + "web/../../box/notes.txt", "box note"},
        {tmp + "fifo", ""},          // a FIFO without writer would block the server
        {"/dev/zero", ""},           // endless
        {"/etc/hostname", ""},       // outside the device's folders
        {tmp + "passwd", ""},        // a link out of them
        {tmp + "big", ""},           // too large
        {tmp + "missing", ""},
        {tmp, ""},                   // a folder
        {dir.path + "/tmpx/secret", ""},          // a sibling folder sharing the prefix
        {dir.path + "/boxed/secret", ""},
        {tmp + "../tmpx/secret", ""},
    };
    for (auto &c : cases) {
        http_params p;
        if (!c.cmd.empty())
            p.push_back({"cmd", c.cmd});
        auto t0 = std::chrono::steady_clock::now();
        http_response r = ask("/debug", p);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.cmd;    // never blocked
        EXPECT_EQ("text/txt", r.content_type);
        EXPECT_EQ(c.body, r.body) << c.cmd;
    }
}

TEST_F(device_pages_test, password_and_device_name_setters)
{
    struct pwd_case {
        const char *why;
        http_params params;
        const char *answer;
        const char *password_after;
    } cases[] = {
        {"no new password", {{"pwd_old", "kestr"}}, "error", "kestr"},
        {"wrong old password", {{"pwd_old", "x"}, {"pwd_new", "n1"}}, "error", "kestr"},
        {"line break in the new one", {{"pwd_old", "kestr"}, {"pwd_new", "a\nhttp_port=1"}}, "error", "kestr"},
        {"right old password", {{"pwd_old", "kestr"}, {"pwd_new", "s3cret"}}, "ok", "s3cret"},
    };
    for (auto &c : cases) {
        std::string out = call("/set_pwd", c.params);
        EXPECT_NE(std::string::npos, out.find(std::string(">") + c.answer + "</return>")) << c.why << ": " << out;
        EXPECT_EQ(c.password_after, html_password) << c.why;
    }
    EXPECT_NE(std::string::npos, read_file(paths.box).find("html_password=s3cret\n"));

    EXPECT_NE(std::string::npos, call("/set_deviceinfo", {{"devicename", "x\r\nhtml_password=new"}}).find("failed"));
    EXPECT_EQ(std::string::npos, read_file(paths.box).find("html_password=new"));
    EXPECT_NE(std::string::npos, call("/set_deviceinfo", {{"devicename", "<Hall & \"A\">"}}).find(">ok<"));
    EXPECT_EQ("<Hall & \"A\">", devicename);
    std::string info = call("/get_deviceinfo");
    EXPECT_NE(std::string::npos, info.find("<devicename>&lt;Hall &amp; &quot;A&quot;&gt;</devicename>")) << info;
    EXPECT_NE(std::string::npos, call("/get_status").find("<devicename>&lt;Hall &amp;")) << "status";
}

// A setter whose change cannot be saved (full or read-only /box) says so: "ok" would be a change
// that is gone at the next start.
TEST_F(device_pages_test, setters_answer_failed_when_the_settings_cannot_be_saved)
{
    struct setter_case {
        const char *page;
        http_params params;
    } cases[] = {
        {"/set_net", {{"dns0", "192.168.1.53"}}},
        {"/set_wifi", {{"wifi_enable", "1"}}},
        {"/set_serial", {{"serial_port", "4002"}}},
        {"/set_frp", {{"server_port", "7001"}}},
        {"/set_sys", {{"udp_ttl", "32"}}},
        {"/set_pwd", {{"pwd_old", "kestr"}, {"pwd_new", "n3w"}}},
        {"/setrebootplan", {{"enable", "1"}, {"time", "200"}}},
        {"/set_deviceinfo", {{"devicename", "unit-7"}}},
    };
    serial_mod = "none";   // the serial page restarts the port: nothing to start here
    config_paths full = paths;
    full.box = dir.path + "/no-such-folder/box.ini";
    config_set_paths(full);
    for (auto &c : cases) {
        std::string out = call(c.page, c.params);
        EXPECT_NE(std::string::npos, out.find(">failed</return>")) << c.page << ": " << out;
    }
    // the login stays what the answer says
    EXPECT_EQ("kestr", html_password);

    config_set_paths(paths);
    for (auto &c : cases) {
        std::string out = call(c.page, c.params);
        EXPECT_NE(std::string::npos, out.find("<return>ok</return>")) << c.page << ": " << out;
    }
    EXPECT_EQ("n3w", html_password);
    std::string saved = read_file(paths.box);
    for (const char *line : {"dns0=192.168.1.53\n", "serial_port=4002\n", "frp_proxy_server_port=7001\n",
                             "udp_ttl=32\n", "html_password=n3w\n", "schedule_restart_time=200\n",
                             "devicename=unit-7\n"})
        EXPECT_NE(std::string::npos, saved.find(line)) << line;
}

TEST_F(device_pages_test, texts_of_progress_runtime_and_fixed_pages)
{
    EXPECT_EQ("0000-00-01 01:01:01", runtime_text(90061));   // one day, one hour, one minute, one second
    EXPECT_EQ("0000-00-01 02:00:00", runtime_text(26 * 3600));
    EXPECT_EQ("0001-01-00 00:00:00", runtime_text((365 + 31) * 86400));
    for (auto &c : std::map<int, std::string>{{0, "0"}, {-1, "-1"}, {5, "0.05"}, {50, "0.50"}, {100, "1"}})
        EXPECT_EQ(c.second, upload_progress_text(c.first));
    set_upload_progress("pg", 42);
    http_response r = ask("/up_progress", {{"id", "pg"}});
    EXPECT_EQ("0.42", r.body);
    EXPECT_EQ("text/html", r.content_type);
    EXPECT_EQ("0", call("/up_progress", {{"id", "never"}}));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><discover ndi=\"-1\"></discover>", call("/ndifind"));

    wndnum = 1;
    adv_cfg.rtp_multicast = 1;
    input_cfg[0].outputs[0].targets.whip_publish_server = "whip.example/x";
    std::string status = call("/get_status");
    for (const char *part : {"<status><build>", "<alive>0</alive>", "<fps>0</fps>", "<venc id='0'>\r\n",
                             "<multicast_url>rtp://@", "<whip_publish_url>https://whip.example/x</whip_publish_url>",
                             "<log note=\"this device working status\">http://ip/log</log>", "</s0></status>"})
        EXPECT_NE(std::string::npos, status.find(part)) << part;
    EXPECT_NE(std::string::npos, call("/get_version").find("<version>\r\n4.9.3</version>\r\n"));
    EXPECT_NE(std::string::npos, call("/get_hardware").find("<module>KZ4.4.9.3</module>"));
}

TEST_F(device_pages_test, reboot_reset_and_usb_list)
{
    net_cfg.ip = "192.168.1.169";
    net_cfg.dhcp_enable = 0;
    std::string out = call("/reboot");
    EXPECT_NE(std::string::npos, out.find("<return><status>ok</status><redirection>192.168.1.169</redirection></return>"));
    EXPECT_FALSE(no_hostile_command("reboot -f -d 3"));

    write_file(box + "box.ini", "devicename=mine\n");
    write_file(box + "logo1.bmp", "x");
    write_file(box + "keep.txt", "x");
    write_file(tmp + "box.ini", "ip=10.9.8.7\n");
    commands.clear();
    out = call("/reset");
    EXPECT_NE(std::string::npos, out.find("<status>ok</status>"));
    EXPECT_NE(0, access((box + "logo1.bmp").c_str(), F_OK));
    EXPECT_EQ(0, access((box + "keep.txt").c_str(), F_OK));
    EXPECT_FALSE(no_hostile_command("cp " + tmp + "box.ini " + box + "box.ini"));
    EXPECT_FALSE(no_hostile_command("reboot -f -d 3"));

    mkdir((tmp + "usb").c_str(), 0755);
    write_file(tmp + "usb/b&c.ts", "x");
    write_file(tmp + "usb/a.mkv", "x");
    write_file(tmp + "usb/c.txt", "x");
    EXPECT_EQ("<?xml version=\"1.0\"?><files><item>/usb/*.*</item><item>/usb/a.mkv</item>"
              "<item>/usb/b&amp;c.ts</item></files>",
              call("/findfiles"));
}

TEST_F(device_pages_test, network_setters_store_exactly_the_good_values)
{
    net_cfg.ip = "192.168.1.169";
    net_cfg.gw = "192.168.1.1";
    http_port = 8000;
    adv_cfg.rtsp_port = 8554;
    bool rtmp_was_reserved = is_port_reserved(1935);
    reserve_port(1935);
    struct value_case {
        const char *page, *name, *value;
        bool stored;
        std::string *field;
    } cases[] = {
        {"/set_net", "ip", "10.0.0.5", true, &net_cfg.ip},
        {"/set_net", "ip", "192.168.1.300", false, &net_cfg.ip},
        {"/set_net", "ip", "1.2.3.4;reboot", false, &net_cfg.ip},
        {"/set_net", "gateway", "$(reboot)", false, &net_cfg.gw},
        {"/set_net", "dns0", "8.8.8.8\nhtml_password=x", false, &dns_cfg.dns0},
        {"/set_net", "mac", "00:11:22:33:44:55", true, &net_cfg.mac},
        {"/set_net", "mac", "00:11:22:33:44:5`", false, &net_cfg.mac},
        {"/set_net", "ntp_server", "pool.ntp.org", true, &ntp_cfg.ntp_server},
        {"/set_net", "ntp_server", "-oProxyCommand=x", false, &ntp_cfg.ntp_server},
        {"/set_net", "ntp_server", "a b;reboot", false, &ntp_cfg.ntp_server},
        {"/set_net", "ip1", "10.1.0.2", true, &eth_cfg[1].ip},
        {"/set_net", "ip1", "10.1.0.2 && reboot", false, &eth_cfg[1].ip},
        {"/set_serial", "serial_mod", "client", true, &serial_mod},
        {"/set_serial", "serial_mod", "client;reboot", false, &serial_mod},
        {"/set_serial", "serial_ip", "192.168.1.1", true, &serial_ip},
        {"/set_serial", "serial_ip", "`reboot`", false, &serial_ip},
        {"/set_serial", "serial_port", "4001", true, &serial_port},
        {"/set_serial", "serial_port", "4001 -x", false, &serial_port},
        {"/set_serial", "serial_baud", "115200", true, &serial_baud},
        {"/set_serial", "serial_addr", "01", true, &serial_addr},
        {"/set_serial", "serial_addr", "01#reboot", false, &serial_addr},
        {"/set_frp", "server_addr", "frp.example.com", true, &frp_cfg.server.frp_proxy_server_addr},
        {"/set_frp", "server_addr", "x\r\n[evil]", false, &frp_cfg.server.frp_proxy_server_addr},
        {"/set_frp", "server_port", "7000", true, &frp_cfg.server.frp_proxy_server_port},
        {"/set_frp", "server_port", "70000", false, &frp_cfg.server.frp_proxy_server_port},
        {"/set_frp", "server_token", "t0ken", true, &frp_cfg.server.frp_proxy_server_token},
        {"/set_frp", "server_token", "t k\nx", false, &frp_cfg.server.frp_proxy_server_token},
        {"/set_frp", "chn_type0", "tcp", true, &frp_cfg.channels[0].type},
        {"/set_frp", "chn_type0", "tcp]\n[x", false, &frp_cfg.channels[0].type},
        {"/set_frp", "local_port1", "22", true, &frp_cfg.channels[1].local_port},
        {"/set_frp", "local_port1", "22;id", false, &frp_cfg.channels[1].local_port},
    };
    for (auto &c : cases) {
        std::string before = *c.field;
        commands.clear();
        std::string out = call(c.page, {{c.name, c.value}});
        EXPECT_EQ(c.stored ? std::string(c.value) : before, *c.field) << c.page << " " << c.name << "=" << c.value;
        EXPECT_EQ(c.stored, out.find("refused") == std::string::npos) << c.name << "=" << c.value << ": " << out;
        std::string saved = read_file(paths.box);
        if (!c.stored) {
            EXPECT_EQ(std::string::npos, saved.find(c.value)) << c.value;
            for (const char *bad : {";reboot", "$(reboot)", "`reboot`", "&& reboot", "#reboot", ";id"})
                if (std::string(c.value).find(bad) != std::string::npos)
                    EXPECT_TRUE(no_hostile_command(bad)) << c.value;
        }
        EXPECT_EQ(std::string::npos, out.find('\n', out.find("<return"))) << "answer " << out;
    }

    // A MAC typed with other separators is stored with colons: the network set-up, the LAN and
    // WS-Discovery answers and the ONVIF serial number read that form only.
    for (const char *typed : {"0a-1B-2c-3D-4e-5F", "0a/1B/2c/3D/4e/5F", "0a 1B 2c 3D 4e 5F", "0a-1B:2c/3D 4e\t5F"}) {
        net_cfg.mac = "00:00:00:00:00:01";
        EXPECT_NE(std::string::npos, call("/set_net", {{"mac", typed}}).find("<return>ok</return>")) << typed;
        EXPECT_EQ("0a:1B:2c:3D:4e:5F", net_cfg.mac) << typed;
        EXPECT_TRUE(is_mac_text(net_cfg.mac));
        EXPECT_NE(std::string::npos, read_file(paths.box).find("\nmac=0a:1B:2c:3D:4e:5F\n")) << typed;
    }
    net_cfg.mac = "00:11:22:33:44:55";

    // Whole-request refusals: nothing of the request is stored.
    struct failed_case {
        const char *why;
        http_params params;
    } failed[] = {
        {"ipv6 mode 3", {{"ipv6_mode", "3"}, {"ip", "10.0.0.9"}}},
        {"ipv6 prefix 129", {{"ipv6_mode", "2"}, {"ipv6_prefix_len", "129"}, {"ip", "10.0.0.9"}}},
        {"http port of RTSP", {{"http_port", "554"}, {"ip", "10.0.0.9"}}},
        {"http port equal to rtsp_port", {{"http_port", "8554"}, {"ip", "10.0.0.9"}}},
        {"http port out of range", {{"http_port", "70000"}, {"ip", "10.0.0.9"}}},
        {"http port 0", {{"http_port", "0x"}, {"ip", "10.0.0.9"}}},
        {"http port of the local RTMP server", {{"http_port", "1935"}, {"ip", "10.0.0.9"}}},
        {"route out of range", {{"route", "7"}, {"ip", "10.0.0.9"}}},
    };
    for (auto &f : failed) {
        std::string out = call("/set_net", f.params);
        EXPECT_NE(std::string::npos, out.find("failed</return>")) << f.why << ": " << out;
        EXPECT_EQ("10.0.0.5", net_cfg.ip) << f.why;
        EXPECT_EQ(8000, http_port) << f.why;
        EXPECT_EQ(0, route) << f.why;
    }
    EXPECT_NE(std::string::npos, call("/set_net", {{"http_port", "8080"}, {"route", "2"}}).find(">ok<"));
    EXPECT_EQ(8080, http_port);
    EXPECT_EQ(2, route);

    // Extra address: invalid mask switches it off.
    call("/set_net", {{"exip_enable0", "1"}, {"exip_ip0", "10.2.0.1"}, {"exip_mask0", "abc"}});
    EXPECT_EQ(0, net_cfg.exip[0].enable);
    EXPECT_EQ("0.0.0.0", net_cfg.exip[0].ip);

    // The clock: only a plausible time is set.
    commands.clear();
    EXPECT_NE(std::string::npos, call("/set_time", {{"sync_time", "1000"}}).find(">ok<"));
    EXPECT_TRUE(commands.empty());

    std::string sys = call("/get_sys");
    EXPECT_NE(std::string::npos, sys.find("<sys>\r\n<rtp_multicast>"));
    std::string frp = call("/get_frp");
    EXPECT_NE(std::string::npos, frp.find("<frp v=\"frp_0.38.0\">\r\n<showfrp>"));
    EXPECT_EQ(std::string::npos, frp.find("t0ken"));   // the token is not shown
    EXPECT_NE(std::string::npos, frp.find("<chn_type0>tcp</chn_type0>"));
    call("/set_frp", {{"server_token", "********"}});
    EXPECT_EQ("t0ken", frp_cfg.server.frp_proxy_server_token);
    if (!rtmp_was_reserved)
        release_port(1935);
}

} // namespace
