// wifi_manager_test.cpp - the daemons' files from the settings (and the values refused), the scan
// list XML and its history, and the station thread against a scripted wpa_cli.
#include "config.h"
#include "fake_runner.h"
#include "test_util.h"
#include "weblog.h"
#include "wifi_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace {

// Fixture for the cases that need settings. The wifi code reads its settings, file paths and
// timing from process-wide state, so SetUp puts known values there and TearDown puts the defaults
// back. Each case gets a new temporary directory, so text found in a file was written by that
// case. Constructing the fake_runner member is enough to catch the commands; its list starts empty
// with each case.
class wifi : public ::testing::Test {
protected:
    test_util::temp_dir dir{"mg_wifi"};
    fake_runner runner;
    std::string hostapd, supplicant;
    void SetUp() override
    {
        hostapd = dir.path + "/hostapd.conf";
        supplicant = dir.path + "/wpa_supplicant.conf";
        wifi_set_file_paths(hostapd.c_str(), supplicant.c_str());
        weblog_set_path((dir.path + "/log").c_str());
        wifi_reset_state();
        // Held until SetUp returns. The cases below take the same lock around their own changes to
        // wifi_cfg, in a block that ends before the code under test is called.
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        wifi_cfg = wifi_config();
        wifi_cfg.wifi_enable = 1;
        wifi_cfg.dev_exist = 1;
        wifi_cfg.ifname = "wlan0";
        wifi_cfg.hostap = {"g", "Vantoro", "47205913"};
        wifi_cfg.wifi_hostap_channel = 6;
        // Profile 0 is the one the station cases join. Its address and netmask come back in the
        // ifconfig command that the thread case expects, and the last value leaves DHCP off until
        // a case turns it on.
        wifi_cfg.ap[0] = {"home", "secret12", "192.168.0.169", "255.255.255.0", "192.168.0.1", 0};
    }
    void TearDown() override
    {
        // Stopped first: the lines after it change paths and timing, and the runner member is
        // destroyed after TearDown, so a thread still running would work on state that is being
        // taken away.
        stop_wifi_station_thread();
        wifi_set_file_paths("/tmp/hostapd.conf", "/tmp/wpa_supplicant.conf");
        // A default-constructed timing restores the normal pauses after the thread case has cut
        // them to a few milliseconds.
        wifi_set_station_timing(wifi_station_timing());
        weblog_set_path("/tmp/web/log");
    }
};

// Compared byte for byte, so a change in the order of the lines fails too. Both the profile table
// and the start case use it.
const char *const wpa_block =
    "ctrl_interface=/var/run/wpa_supplicant\n"
    "network={\n"
    "ssid=\"home\"\n"
    "key_mgmt=WPA-PSK\n"
    "proto=WPA RSN\n"
    "pairwise=CCMP TKIP\n"
    "group=CCMP TKIP WEP104 WEP40\n"
    "psk=\"12345678\"\n"
    "}\n";

} // namespace

// A short pass phrase is refused, never turned into an open network; an empty name never joins
// whatever open network is near.
TEST_F(wifi, station_profiles_written_or_refused)
{
    // One character more than the 63 a WPA pass phrase may have. The table keeps a pointer into
    // this string, so it has to outlive the rows.
    const std::string too_long(64, 'a');
    // A row with result -1 also expects an empty text. The refused names hold a quote or a line
    // break: written as they are, "ho\"me" would end the quoted value early, and "home\nnetwork={"
    // would open a second block in the file.
    struct row {
        const char *ssid, *psk;
        int result;
        const char *text;
    } rows[] = {
        {"home", "12345678", 0, wpa_block},
        {"home", "", 0, "ctrl_interface=/var/run/wpa_supplicant\nnetwork={\nssid=\"home\"\nkey_mgmt=NONE\n}\n"},
        {"home", "1234567", -1, ""},
        {"", "12345678", -1, ""},
        {"", "", -1, ""},
        {"ho\"me", "12345678", -1, ""},
        {"home\nnetwork={", "12345678", -1, ""},
        {"home", "1234567\n8", -1, ""},
        {"home", too_long.c_str(), -1, ""},
    };
    for (const row &r : rows) {
        // New for each row, so the empty text expected of a refused profile can't be a leftover of
        // the row before.
        std::string text;
        EXPECT_EQ(r.result, wifi_station_conf(r.ssid, r.psk, text)) << r.ssid << " / " << r.psk;
        EXPECT_EQ(r.text, text) << r.ssid << " / " << r.psk;
    }
}

TEST_F(wifi, station_start_writes_the_file_and_starts_the_supplicant)
{
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        wifi_cfg.ap[0].psk = "12345678";
    }
    ASSERT_EQ(0, start_wifi_station());
    EXPECT_EQ(wpa_block, test_util::read_file(supplicant));
    struct stat st;
    ASSERT_EQ(0, stat(supplicant.c_str(), &st));
    // The mask drops the file type bits that st_mode also carries and leaves the permissions: read
    // and write for the owner, nothing for others.
    EXPECT_EQ(0600u, st.st_mode & 0777);   // it holds the pass phrase
    EXPECT_EQ(std::vector<std::string>{"ifconfig wlan0 up"}, runner.of("ifconfig"));
    // The command keeps its fixed /tmp path although the fixture sent the file elsewhere; the
    // redirected path decides where the text is written, not what the daemon is told.
    EXPECT_EQ(std::vector<std::string>{"./wpa_supplicant -Dwext -iwlan0 -c/tmp/wpa_supplicant.conf -d -B"},
              runner.of("./wpa_supplicant"));
}

TEST_F(wifi, refused_profile_starts_nothing)
{
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        // Seven characters, one short of the minimum of eight, so the profile is refused before a
        // file or a command comes of it.
        wifi_cfg.ap[0].psk = "1234567";
    }
    start_wifi_manager();
    EXPECT_TRUE(runner.of("./wpa_supplicant").empty());
    EXPECT_FALSE(wifi_station_thread_running());
    EXPECT_EQ("", test_util::read_file(supplicant));
    // the operator learns why from the status log
    EXPECT_NE(std::string::npos, test_util::read_file(dir.path + "/log").find("  start_wifi_station: network refused"));
}

TEST_F(wifi, access_point_fills_the_template_and_starts_the_daemons)
{
    // The file is its own template: the values replace the %% marks in place and the result
    // overwrites it. A second fill needs the template written again.
    test_util::write_file(hostapd, "interface=wlan0\nssid=%%ssid%%\nhw_mode=%%hw_mode%%\n"
                                   "channel=%%channel%%\nwpa_passphrase=%%password%%\n");
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        wifi_cfg.wifi_ap_mode = 1;
        // The & and the angle brackets must reach the daemon's file unchanged. Escaping belongs to
        // the scan list's XML, not here.
        wifi_cfg.hostap = {"a", "Lobby & <Hall>", "verysecret"};
        wifi_cfg.wifi_hostap_channel = 36;
    }
    start_wifi_manager();
    EXPECT_EQ("interface=wlan0\nssid=Lobby & <Hall>\nhw_mode=a\nchannel=36\nwpa_passphrase=verysecret\n",
              test_util::read_file(hostapd));
    // Program names in call order, with " &" added to those run in the background. This pins the
    // sequence: the access point first, then the interface address, then the DHCP server.
    std::vector<std::string> all;
    for (const auto &c : runner.calls)
        all.push_back(c.argv[0] + (c.background ? " &" : ""));
    EXPECT_EQ((std::vector<std::string>{"./hostapd", "ifconfig", "udhcpd &"}), all);
    EXPECT_EQ(std::vector<std::string>{"./hostapd -B hostapd.conf"}, runner.of("./hostapd"));
    EXPECT_EQ(std::vector<std::string>{"ifconfig wlan0 192.168.8.8"}, runner.of("ifconfig"));
    EXPECT_EQ(std::vector<std::string>{"udhcpd -fS /tmp/udhcpd.conf"}, runner.of("udhcpd"));
}

TEST_F(wifi, access_point_values_refused)
{
    const std::string tmpl = "ssid=%%ssid%%\nwpa_passphrase=%%password%%\n";
    struct row {
        const char *essid, *psk;
        int channel;
    } rows[] = {{"ap", "1234567", 6}, {"", "12345678", 6}, {"ap\nwpa=0", "12345678", 6},
                {"ap", "12345678", 0}, {"ap", "12345678", 300}};
    // The template is written anew for each row, and a refusal must leave it untouched: a
    // half-filled file would have lost the marks that the next attempt needs.
    for (const row &r : rows) {
        test_util::write_file(hostapd, tmpl);
        {
            std::lock_guard<std::recursive_mutex> g(config_mutex);
            wifi_cfg.hostap.essid = r.essid;
            wifi_cfg.hostap.psk = r.psk;
            wifi_cfg.wifi_hostap_channel = r.channel;
        }
        EXPECT_EQ(-1, write_hostapd_conf()) << r.essid;
        EXPECT_EQ(tmpl, test_util::read_file(hostapd));
    }
    // The last row's channel 300 is still in wifi_cfg, so the start meets a refused value and must
    // not run a single command.
    start_wifi_ap();
    EXPECT_EQ(0u, runner.count());
}

TEST(wifi_scan, list_escapes_names_and_skips_hidden_networks)
{
    std::vector<std::string> lines = {
        "00:11:22:33:44:55\t2412\t-40\t[WPA2-PSK-CCMP][ESS]\thome",
        "00:11:22:33:44:66\t2437\t-70\t[ESS]\t",                     // hidden: no number used
        "bad line without tabs but long enough",
        "00:11:22:33:44:77\t5180\t-55\t[ESS]\t<b>&\"Cafe's\"",
        "",
        "00:11:22:33:44:88\t2462\t-60\t[ESS]\tafter the end",
    };
    // Ids count the entries written, not the lines read: the hidden network and the malformed line
    // use none, so the third good-looking line gets id 1. The empty line ends the list, which is
    // why the network after it is missing.
    EXPECT_EQ("<wifi>\r\n"
              "<ap id=\"0\">\r\n<mac>00:11:22:33:44:55</mac>\r\n<frequency>2412</frequency>\r\n"
              "<level>-40</level>\r\n<ssid>home</ssid>\r\n</ap>\r\n"
              "<ap id=\"1\">\r\n<mac>00:11:22:33:44:77</mac>\r\n<frequency>5180</frequency>\r\n"
              "<level>-55</level>\r\n<ssid>&lt;b&gt;&amp;&quot;Cafe&apos;s&quot;</ssid>\r\n</ap>\r\n"
              "</wifi>\r\n",
              wifi_scan_xml(lines));
}

// The scan page's list is the one wifi_scan_r made of the supplicant's answer, header dropped.
TEST(wifi_scan, scan_r_stores_the_list_the_page_answers)
{
    fake_runner runner;
    // The key picks the command this text answers.
    runner.outputs["scan_r"] = {"bssid / frequency / signal level / flags / ssid\n"
                                "00:11:22:33:44:55\t2412\t-40\t[ESS]\thome\n"};
    wifi_scan_r();
    EXPECT_EQ("<wifi>\r\n<ap id=\"0\">\r\n<mac>00:11:22:33:44:55</mac>\r\n<frequency>2412</frequency>\r\n"
              "<level>-40</level>\r\n<ssid>home</ssid>\r\n</ap>\r\n</wifi>\r\n",
              get_wifi_scan_list());
}

TEST(wifi_scan, history_keeps_the_six_newest)
{
    // These cases share one history in the process, so the empty list can be checked just when no
    // earlier case has stored anything.
    if (wifi_scan_history_size() == 0) {
        EXPECT_EQ("<wifi>\r\n</wifi>\r\n", get_wifi_scan_list());
    }
    // Seven lists, one more than the history holds: the size stays at 6 and the newest, "list 6",
    // is the one answered.
    for (int i = 0; i < 7; i++)
        store_wifi_scan_list("list " + std::to_string(i));
    EXPECT_EQ(6u, wifi_scan_history_size());
    EXPECT_EQ("list 6", get_wifi_scan_list());
}

TEST(wifi_find_value, value_up_to_the_line_end)
{
    std::string v = "kept";
    // The key starts with the line break so that it can't match inside "bssid=". Searching for
    // plain "ssid=" would hit the first line and give "aa".
    EXPECT_TRUE(find_value("bssid=aa\nssid=home\nx=1\n", "\nssid=", v));
    EXPECT_EQ("home", v);
    v = "kept";
    EXPECT_FALSE(find_value("wpa_state=COMPLETED", "wpa_state=", v));   // no line end after it
    EXPECT_FALSE(find_value("a=1\n", "b=", v));
    // Neither failed search touched the caller's string.
    EXPECT_EQ("kept", v);
}

// Not connected for four rounds, then COMPLETED: the address is applied once, the DHCP client
// starts once, and the thread ends.
TEST_F(wifi, station_thread_connects_in_the_fifth_round)
{
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        wifi_cfg.ap[0].dhcp_enable = 1;
    }
    const std::string idle = "bssid=00:11:22:33:44:55\nwpa_state=SCANNING\n";
    // One answer per status call, in this order: four without a joined network, then the completed
    // one that ends the thread in round five.
    runner.outputs["status"] = {idle, idle, idle, idle,
                                "bssid=00:11:22:33:44:55\nssid=home\nwpa_state=COMPLETED\nip_address=1.2.3.4\n"};
    runner.outputs["scan_r"] = {"bssid / frequency / signal level / flags / ssid\n"
                                "00:11:22:33:44:55\t2412\t-40\t[ESS]\thome\n"};
    // Set before the thread starts, so that five rounds pass in milliseconds.
    wifi_station_timing t;
    t.before_scan_ms = t.before_results_ms = t.short_pause_ms = 1;
    t.long_pause_ms = 5;
    wifi_set_station_timing(t);
    start_wifi_station_thread();
    test_util::wait_until([] { return !wifi_station_thread_running(); });
    EXPECT_FALSE(wifi_station_thread_running());
    // Three commands a round make 15 calls, and 15 / 3 = 5; a sixth round would show as 6.
    EXPECT_EQ(5u, runner.of("./wpa_cli").size() / 3);   // scan, scan_r, status per round
    EXPECT_EQ(std::vector<std::string>{"ifconfig wlan0 192.168.0.169 netmask 255.255.255.0"}, runner.of("ifconfig"));
    // the network setup's DHCP client, once
    EXPECT_EQ(std::vector<std::string>{"udhcpc -i wlan0 -s /tmp/udhcpc.script -p /tmp/pid_wlan0"}, runner.of("udhcpc"));
    EXPECT_NE(std::string::npos, get_wifi_scan_list().find("<ssid>home</ssid>"));

    // reconnecting to another name and back does not start a second DHCP client
    wifi_apply_ip("home");
    EXPECT_EQ(1u, runner.of("udhcpc").size());
}

TEST_F(wifi, status_reads_the_joined_network)
{
    runner.outputs["status"] = {"bssid=00:11:22:33:44:55\nssid=home\nip_address=10.0.0.7\nwpa_state=COMPLETED\n"};
    // The second query is found by the bssid, which the code has to take from the first answer;
    // frequency and level come from here.
    runner.outputs["00:11:22:33:44:55"] = {"id=0\nfreq=2412\nlevel=-41\n"};
    std::string state, ssid, ip, freq, level;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        wifi_cfg.ifname = "lo";   // an interface that exists here
    }
    get_wifi_status(state, ssid, ip, freq, level);
    EXPECT_EQ("COMPLETED", state);
    EXPECT_EQ("home", ssid);
    EXPECT_EQ("10.0.0.7", ip);
    EXPECT_EQ("2412", freq);
    EXPECT_EQ("-41", level);
}
