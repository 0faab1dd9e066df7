// network_test.cpp - the wired network, DNS, time zone, NTP and reboot-plan decisions, the DHCP
// lease poller and the connectivity watchdog, with every device command caught as its argument
// vector (nothing reaches the host's interfaces, routes or resolver).
#include "config.h"
#include "net_manager.h"
#include "network.h"
#include "ping_status.h"
#include "shell.h"
#include "test_util.h"
#include "weblog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using args = std::vector<std::string>;

// The commands the code ran, and what the fake tools answer.
struct fake_tools {
    // Tests that run a poller or watchdog thread record from that thread while the test body
    // reads, so access to the recorded commands goes through this lock once threads are running.
    std::mutex lock;
    std::vector<args> ran;
    std::set<std::string> failing;        // first two words ("ip route") that fail
    std::set<std::string> answering;      // ping targets that answer
    // Pid for the next background command that succeeds. Foreground commands and failures leave it
    // alone, so the first daemon gets 4242 and the second 4243 whatever ran between them.
    int next_pid = 4242;
};
// The exec hook is a plain function and cannot carry a fixture, so it finds the current test's
// fake through this pointer. It must be set while the hook is installed.
fake_tools *tools;

// Stands in for running a command. It notes the argument vector first, so failed commands are
// recorded too, then answers 0 for success, a made-up pid for a background start, or 256, the wait
// status of a process that exited with code 1.
int record(const std::vector<std::string> &argv, bool background)
{
    std::lock_guard<std::mutex> g(tools->lock);
    tools->ran.push_back(argv);
    if (argv[0] == "ping")
        return tools->answering.count(argv[1]) ? 0 : 256;
    // Failure can be set for a whole tool or for its first two words. With "route add" in the set,
    // "route del" still succeeds, which the route fallback test needs.
    std::string two = argv[0] + (argv.size() > 1 ? " " + argv[1] : "");
    if (tools->failing.count(two) || tools->failing.count(argv[0]))
        return 256;
    return background ? tools->next_pid++ : 0;
}

std::string joined(const args &a)
{
    return argv_text(a);
}

struct network_fixture : testing::Test {
    test_util::temp_dir dir{"mg_network"};
    fake_tools fake;
    network_paths saved;
    net_config saved_net;
    net_config saved_eth[3];
    dns_config saved_dns;
    ntp_config saved_ntp;
    wifi_config saved_wifi;
    int32_t saved_route;

    void SetUp() override
    {
        tools = &fake;
        set_device_exec_hook(record);
        saved = network_get_paths();
        network_paths p;
        p.resolv = dir.path + "/resolv.conf";
        p.proc_route = dir.path + "/route";
        p.proc_ipv6_route = dir.path + "/ipv6_route";
        p.ipv6_conf = dir.path + "/conf/";
        p.mac_pause_ms = 0;
        network_set_paths(p);
        weblog_set_path((dir.path + "/log").c_str());
        std::filesystem::create_directories(dir.path + "/conf/eth0");
        set_proc_route("");
        saved_net = net_cfg;
        for (int i = 0; i < 3; i++)
            saved_eth[i] = eth_cfg[i];
        saved_dns = dns_cfg;
        saved_ntp = ntp_cfg;
        saved_wifi = wifi_cfg;
        saved_route = route;
        reset_settings();
    }
    void reset_settings()
    {
        {
            std::lock_guard<std::mutex> g(fake.lock);
            fake.ran.clear();
        }
        test_util::write_file(dir.path + "/resolv.conf", "");
        net_cfg = net_config();
        net_cfg.ip = "192.168.1.169";
        net_cfg.mask = "255.255.255.0";
        net_cfg.gw = "192.168.1.1";
        net_cfg.mac = "00:00:00:00:00:00";
        for (int i = 0; i < 3; i++)
            eth_cfg[i] = net_config();
        dns_cfg.dns0 = "192.168.1.1";
        dns_cfg.dns1 = "";
        wifi_cfg = wifi_config();
        route = 0;
    }
    void TearDown() override
    {
        set_device_exec_hook(nullptr);
        network_set_paths(saved);
        net_cfg = saved_net;
        for (int i = 0; i < 3; i++)
            eth_cfg[i] = saved_eth[i];
        dns_cfg = saved_dns;
        ntp_cfg = saved_ntp;
        wifi_cfg = saved_wifi;
        route = saved_route;
        tools = nullptr;
        weblog_set_path("/tmp/web/log");
    }
    // Lines of the status log holding the text.
    size_t logged(const std::string &text)
    {
        std::istringstream log(test_util::read_file(dir.path + "/log"));
        size_t n = 0;
        for (std::string line; std::getline(log, line);)
            n += line.find(text) != std::string::npos;
        return n;
    }

    // /proc/net/route with one default route (gateway in network order, as the kernel writes it).
    void set_proc_route(const std::string &default_via_dev)
    {
        std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
        if (!default_via_dev.empty())
            text += default_via_dev + "\n";
        test_util::write_file(dir.path + "/route", text);
    }

    // Returns a copy made under the lock, so a caller can walk it while another thread is still
    // recording commands.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(fake.lock);
        std::vector<std::string> out;
        for (const args &a : fake.ran)
            out.push_back(joined(a));
        return out;
    }
    bool ran(const std::string &line)
    {
        for (const std::string &l : lines())
            if (l == line)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(fake.lock);
        fake.ran.clear();
    }
};

// 192.168.1.1 in /proc/net/route's byte order
const char *const route_via_1_1 = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0";

} // namespace

// The expected list is compared whole, so the order counts as well: main address, extra address,
// VLAN creation, VLAN address, then the default route, which can be set only once its interface is
// up.
TEST_F(network_fixture, static_settings_give_address_route_extra_address_dns_and_vlans)
{
    net_cfg.exip[0] = {1, "10.9.0.5", "255.255.0.0"};
    eth_cfg[1].eth_enable = 1;
    eth_cfg[1].vlanid = 20;
    eth_cfg[1].ip = "192.168.20.5";
    eth_cfg[1].mask = "255.255.255.0";
    eth_cfg[1].gw = "192.168.20.1";
    route = 2;
    dns_cfg.dns1 = "8.8.8.8";
    // The gateway column is hex with the lowest byte last: 0101A8C0 read from the right is C0 A8
    // 01 01, or 192.168.1.1. That equals net_cfg.gw, which is why no eth0 route command is
    // expected.
    set_proc_route(route_via_1_1);

    apply_network();
    std::vector<std::string> expect = {
        "ifconfig eth0 192.168.1.169 netmask 255.255.255.0",
        "ifconfig eth0:0 10.9.0.5 netmask 255.255.0.0",
        "vconfig add eth0 20",
        "ifconfig eth0.20 192.168.20.5 netmask 255.255.255.0 up",
        "ip route replace default via 192.168.20.1 dev eth0.20",
    };
    // the eth0 route is already there: "unchanged", so no command for it
    EXPECT_EQ(expect, lines());
    EXPECT_EQ("nameserver 192.168.1.1\nnameserver 8.8.8.8\n", test_util::read_file(dir.path + "/resolv.conf"));
}

TEST_F(network_fixture, guessed_gateway_is_used_but_the_setting_keeps_asking_for_a_guess)
{
    net_config s = net_cfg;
    s.gw = "0.0.0.0";
    apply_static_ipv4(s, "lo");    // lo holds 127.0.0.1 on every machine
    EXPECT_TRUE(ran("ip route replace default via 127.0.0.1 dev lo"));

    // The guess must not be written back into the setting. If it were, a later change of address
    // would keep using the old guess as though it had been configured.
    net_cfg.gw = "0.0.0.0";
    apply_network();
    EXPECT_EQ("0.0.0.0", net_cfg.gw);
}

TEST_F(network_fixture, no_address_gives_the_broadcast_route_only)
{
    net_config s = net_cfg;
    s.gw = "0.0.0.0";
    apply_static_ipv4(s, "mgnone0");    // an interface that does not exist has no address
    EXPECT_TRUE(ran("route add -net 255.255.255.255 netmask 255.255.255.255 dev mgnone0 metric 1"));
    for (const std::string &l : lines())
        EXPECT_EQ(std::string::npos, l.find("default")) << l;
}

TEST_F(network_fixture, default_route_replace_falls_back_to_delete_and_add_then_restores)
{
    set_proc_route(route_via_1_1);
    // The table already names this gateway and device, so the call succeeds without a command and
    // a working route is not disturbed.
    EXPECT_EQ(0, replace_default_route("192.168.1.1", "eth0"));
    EXPECT_TRUE(lines().empty());

    fake.failing = {"ip route"};
    EXPECT_EQ(0, replace_default_route("192.168.1.254", "eth0"));
    EXPECT_EQ((std::vector<std::string>{"ip route replace default via 192.168.1.254 dev eth0",
                                        "route del default gw 192.168.1.1 dev eth0",
                                        "route add default gw 192.168.1.254 dev eth0"}),
              lines());

    clear();
    // Now the add fails as well. The fake refuses each "route add", including the one that
    // restores the old route, so the test checks that the restore is attempted and that the call
    // still reports failure.
    fake.failing = {"ip route", "route add"};
    EXPECT_NE(0, replace_default_route("192.168.1.254", "eth0"));
    std::vector<std::string> l = lines();
    ASSERT_EQ(4u, l.size());
    EXPECT_EQ("route add default gw 192.168.1.1 dev eth0", l[3]);    // the previous route back
}

// Every value that reaches a command, in every hostile form: none reaches a command or a file.
TEST_F(network_fixture, hostile_values_never_reach_a_command_or_the_resolver)
{
    // The forms cover different readers of a value: shell metacharacters and quotes, a space that
    // would split an argument, a newline that would start another resolver line, and "-f", which a
    // tool could take for an option.
    const char *const hostile[] = {"1.2.3.4;touch /tmp/x", "$(reboot)", "`reboot`", "1.2.3.4'", "1.2.3.4\"",
                                   "1.2.3.4 5.6.7.8", "1.2.3.4\nreboot", "1.2.3.4&", "-f", "1.2.3.4|id"};
    for (const char *bad : hostile) {
        SCOPED_TRACE(bad);
        // Twelve is the number of entries in target below; the two must change together, or a
        // field goes untested or the index runs past the array.
        for (int field = 0; field < 12; field++) {
            reset_settings();
            std::string *target[] = {&net_cfg.ip,     &net_cfg.mask,     &net_cfg.gw,       &net_cfg.mac,
                                     &dns_cfg.dns0,   &dns_cfg.dns1,     &eth_cfg[0].ip,    &eth_cfg[0].mask,
                                     &eth_cfg[0].gw,  &ntp_cfg.ntp_server, &net_cfg.ipv6.ip,
                                     &net_cfg.ipv6.gw};
            // The VLAN, its route, NTP and manual IPv6 are all switched on with good values, so
            // each field has a way to reach a command and only the one overwritten afterwards is
            // bad. With a feature off, its fields would pass without being tested.
            eth_cfg[0].eth_enable = 1;
            eth_cfg[0].vlanid = 30;
            eth_cfg[0].ip = "192.168.30.2";
            eth_cfg[0].mask = "255.255.255.0";
            eth_cfg[0].gw = "192.168.30.1";
            route = 1;
            ntp_cfg.ntp_enable = 1;
            ntp_cfg.ntp_server = "pool.ntp.org";
            net_cfg.ipv6 = {2, 64, "2001:db8::5", "2001:db8::1"};
            *target[field] = bad;
            apply_network();
            start_ntp();
            for (const std::string &l : lines())
                EXPECT_EQ(std::string::npos, l.find(bad)) << "field " << field << ": " << l;
            EXPECT_EQ(std::string::npos, test_util::read_file(dir.path + "/resolv.conf").find(bad));
            // Forgets the daemon this round may have started; otherwise the next start_ntp() would
            // begin by killing it.
            kill_ntpd();
        }
    }
}

// The operator reads the status log, not the console: a refused value is there, once per period
// however often the connectivity watchdog applies the settings again.
TEST_F(network_fixture, refusals_reach_the_status_log_once_each)
{
    // values of this test only: the limits are process-wide
    net_cfg.mac = "00-11-22-33-44-56";
    ntp_cfg.ntp_enable = 1;
    ntp_cfg.ntp_server = "a b;reboot";
    for (int pass = 0; pass < 5; pass++) {
        apply_network();
        start_ntp();
        apply_ipv6({2, 129, "2001:db8::5", "2001:db8::1"}, "eth7");
    }
    EXPECT_EQ(1u, logged("  mac refused: not a valid value: 00-11-22-33-44-56"));
    EXPECT_EQ(1u, logged("  invalid IPv6 configuration for eth7"));
    EXPECT_EQ(1u, logged("  ntp_server refused: not a valid value: a b;reboot"));
    EXPECT_TRUE(lines().size() > 5u) << "the good values were applied";
}

TEST_F(network_fixture, out_of_range_vlan_ids_and_interface_names_are_refused)
{
    // Usable VLAN ids run from 1 to 4094. The values 0 and 4095 sit just outside either end, and
    // the other two are a negative and a far too large number.
    for (int32_t id : {0, -1, 4095, 100000}) {
        clear();
        eth_cfg[2] = net_config();
        eth_cfg[2].eth_enable = 1;
        eth_cfg[2].vlanid = id;
        eth_cfg[2].ip = "192.168.40.2";
        eth_cfg[2].mask = "255.255.255.0";
        apply_network();
        for (const std::string &l : lines())
            EXPECT_EQ(std::string::npos, l.find("vconfig")) << id;
    }
    clear();
    // Interface names become command arguments and part of a pid file name, so a bad one is
    // refused before anything runs. The good name afterwards shows that it was the name and not
    // the setup that stopped the call.
    EXPECT_EQ(-1, start_udhcpc("eth0;reboot"));
    EXPECT_EQ(-1, apply_static_ipv4(net_cfg, "eth0 x"));
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(0, start_udhcpc("eth0"));
    EXPECT_TRUE(ran("udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0"));
}

TEST_F(network_fixture, ipv6_modes_write_the_switches_and_a_bad_prefix_adds_nothing)
{
    auto sw = [&](const char *key) { return test_util::read_file(dir.path + "/conf/eth0/" + key); };
    // The switch files start empty, so the values read back later can only have come from
    // apply_ipv6().
    for (const char *k : {"disable_ipv6", "autoconf", "accept_ra", "addr_gen_mode"})
        test_util::write_file(dir.path + "/conf/eth0/" + k, "");
    ipv6_config v6;
    // Mode 1 is automatic configuration. Writing 2 to accept_ra makes the kernel take router
    // advertisements even while it forwards packets; 1 would ignore them in that case.
    v6.mode = 1;
    apply_ipv6(v6, "eth0");
    EXPECT_EQ("0", sw("disable_ipv6"));
    EXPECT_EQ("2", sw("accept_ra"));

    // Mode 2 is manual: autoconf goes to 0, and the address with its prefix length and the gateway
    // are added by command.
    v6 = {2, 64, "2001:db8::5", "2001:db8::1"};
    apply_ipv6(v6, "eth0");
    EXPECT_EQ("0", sw("autoconf"));
    EXPECT_TRUE(ran("ifconfig eth0 add 2001:db8::5/64"));
    EXPECT_TRUE(ran("route -A inet6 add default gw 2001:db8::1 dev eth0"));

    clear();
    // An IPv6 address has 128 bits, so 129 is the first length that cannot exist. The call fails
    // as a whole: not even the valid gateway is added.
    v6.prefix_len = 129;
    EXPECT_EQ(-1, apply_ipv6(v6, "eth0"));
    EXPECT_EQ("0", sw("disable_ipv6"));    // switched on, then stopped
    EXPECT_TRUE(lines().empty());

    v6 = {0, 0, "", ""};
    apply_ipv6(v6, "eth0");
    EXPECT_EQ("1", sw("disable_ipv6"));
}

TEST_F(network_fixture, empty_dns0_leaves_the_resolver_alone)
{
    test_util::write_file(dir.path + "/resolv.conf", "nameserver 9.9.9.9\n");
    // An empty first server counts as nothing to write and returns 0, even though the second is
    // valid. The file's old content must survive, or name lookups would stop working.
    EXPECT_EQ(0, write_resolv_conf("", "8.8.8.8"));
    EXPECT_EQ("nameserver 9.9.9.9\n", test_util::read_file(dir.path + "/resolv.conf"));
    EXPECT_EQ(0, write_resolv_conf("2001:db8::53", ""));
    EXPECT_EQ("nameserver 2001:db8::53\n", test_util::read_file(dir.path + "/resolv.conf"));
}

TEST_F(network_fixture, time_zone_follows_the_posix_sign_and_refuses_nonsense)
{
    // POSIX counts hours west of Greenwich as positive, so the sign is turned round: zone 8, eight
    // hours ahead, becomes UTC-8:00, and zone -5 becomes UTC+5:00.
    struct { int32_t zone; const char *tz; } cases[] = {{8, "UTC-8:00"}, {-5, "UTC+5:00"}, {0, "UTC-0:00"},
                                                        {14, "UTC-14:00"}, {-12, "UTC+12:00"}};
    for (auto &c : cases) {
        ntp_cfg.ntp_zone = c.zone;
        EXPECT_EQ(0, set_time_zone());
        EXPECT_STREQ(c.tz, getenv("TZ"));
    }
    // Accepted zones run from -12 to 14; 15 and -13 are the first values outside. A refused zone
    // leaves TZ as it was, here UTC+12:00 from the last good case.
    for (int32_t bad : {100, 15, -13}) {
        ntp_cfg.ntp_zone = bad;
        EXPECT_EQ(-1, set_time_zone());
        EXPECT_STREQ("UTC+12:00", getenv("TZ"));
    }
    // TZ belongs to the whole process, so it is put back for the tests that run later, and tzset()
    // makes the C library take it up.
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST_F(network_fixture, ntp_daemon_started_with_the_server_and_only_that_one_is_killed)
{
    ntp_cfg.ntp_enable = 1;
    ntp_cfg.ntp_server = "ntp.example.org";
    EXPECT_EQ(0, kill_ntpd());      // nothing started yet: nothing killed
    EXPECT_TRUE(lines().empty());
    start_ntp();
    // A second start replaces the first daemon: it kills the pid kept from the first start, 4242,
    // and then launches again, so two daemons never adjust the clock together.
    start_ntp();
    EXPECT_EQ((std::vector<std::string>{"ntpd -n -p ntp.example.org", "kill -9 4242", "ntpd -n -p ntp.example.org"}),
              lines());
    kill_ntpd();
    // The kill in between ran in the foreground and used up no pid, so the second daemon is 4243.
    EXPECT_TRUE(ran("kill -9 4243"));
    setenv("TZ", "UTC", 1);
    tzset();
}

// A process the program did not start, even one named ntpd, is never killed.
TEST(device_child_kill, leaves_a_process_it_did_not_start)
{
    pid_t stranger = fork();
    if (stranger == 0) {
        execlp("sleep", "sleep", "30", (char *)nullptr);
        // Reached only if exec fails. _exit() ends the child at once, without running the test
        // program's exit handlers a second time.
        _exit(127);
    }
    ASSERT_GT(stranger, 0);
    // The process is a real child of this one, but it was forked directly and not through the
    // program's own launcher, so its pid is unknown there and the kill is refused.
    EXPECT_EQ(-1, device_child_kill(stranger));
    EXPECT_EQ(0, kill(stranger, 0));
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
}

TEST(reboot_plan, fires_once_in_its_minute_and_not_again_after_coming_back)
{
    // The plan is a minute of the local day, so the zone is fixed to keep the cases the same on
    // any host.
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t day = 1797638400;    // 2026-12-18 00:00:00 UTC
    // Plan 180 means 180 minutes after midnight, 03:00.
    const time_t at3 = day + 180 * 60;
    // The rows depend on their order, because the function remembers its last firing. The second
    // row differs from the first by one second and gives 0 only because the first has fired. The
    // "plan off" row falls on 03:00 of a later day, so nothing but the cleared enable flag holds
    // it back.
    struct {
        time_t now, started;
        uint32_t enable, plan;
        int due;
        const char *why;
    } cases[] = {
        {at3 + 10, at3 - 3600, 1, 180, 1, "03:00:10, up for an hour"},
        {at3 + 11, at3 - 3600, 1, 180, 0, "the same minute again"},
        {at3 + 30, at3 + 12, 1, 180, 0, "back up within that minute"},
        {at3 - 30, at3 - 3600, 1, 180, 0, "02:59"},
        {at3 + 60, at3 - 3600, 1, 180, 0, "03:01"},
        {at3 + 86400 + 1, at3 - 3600, 1, 180, 1, "the next day"},
        {at3 + 2 * 86400, at3 - 3600, 0, 180, 0, "plan off"},
        {1483243200 + 180 * 60, 1483243200, 1, 180, 0, "a 2017 clock"},
        {day + 5, day - 3600, 1, 0, 1, "minute 0"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.due, reboot_plan_due(c.now, c.started, c.enable, c.plan)) << c.why;
}

// ---- the lease poller ------------------------------------------------------------------------

namespace {

// Adds the lease files a DHCP client script would leave, one per value, in the directory handed to
// net_manager. The manager puts the file name straight after that path, hence the trailing slash
// in the tests.
struct lease_fixture : network_fixture {
    std::string lease(const char *suffix) { return dir.path + "/eth0_dhcp_" + suffix; }
    // Writes a lease file with a new modification time even when the text is the same.
    void write_lease(const char *suffix, const std::string &text)
    {
        test_util::write_file(lease(suffix), text);
        struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        static long bump = 0;
        // Two quick writes can get the same file time. The counter outlives the call and moves
        // each write one second on, from 1700000001 upwards, so the poller sees a change without
        // the test having to sleep.
        times[1].tv_sec = 1700000000 + ++bump;
        times[1].tv_nsec = 0;
        times[0] = times[1];
        utimensat(AT_FDCWD, lease(suffix).c_str(), times, 0);
    }
    // The dns text is written as given because it can hold several servers, one per line. The
    // other values get a newline here, which the poller has to strip before they reach a command.
    void write_full(const std::string &ip, const std::string &route_gw, const std::string &dns)
    {
        write_lease("mask", "255.255.255.0\n");
        write_lease("route", route_gw + "\n");
        write_lease("dns", dns);
        write_lease("ip", ip + "\n");
    }
    std::string resolv() { return test_util::read_file(dir.path + "/resolv.conf"); }
};

} // namespace

TEST_F(lease_fixture, a_lease_applies_address_dns_and_route_once)
{
    net_cfg.dhcp_enable = 1;
    net_manager m(dir.path + "/");
    EXPECT_EQ(0, m.poll());    // no lease yet
    write_full("10.0.0.7", "10.0.0.1", "10.0.0.53\n10.0.0.54\n");
    EXPECT_EQ(1, m.poll());
    EXPECT_EQ((std::vector<std::string>{"ifconfig eth0 10.0.0.7 netmask 255.255.255.0",
                                        "ip route replace default via 10.0.0.1 dev eth0"}),
              lines());
    EXPECT_EQ("nameserver 10.0.0.53\nnameserver 10.0.0.54\n", resolv());
    EXPECT_EQ("10.0.0.1", m.get_gateway());    // proc file empty: the one applied last
    EXPECT_EQ("10.0.0.7", m.get_eth0_dhcp_ip());

    clear();
    EXPECT_EQ(0, m.poll());
    write_full("10.0.0.7", "10.0.0.1", "10.0.0.53\n10.0.0.54\n");    // same texts, new times
    // New file times alone are not a change: the values are compared with those applied last, so a
    // plain renewal does not disturb the interface.
    EXPECT_EQ(0, m.poll());
    EXPECT_TRUE(lines().empty());

    // A forced update applies the same lease once more and is then used up, so the poll after it
    // returns 0 again.
    m.force_update();
    EXPECT_EQ(1, m.poll());
    EXPECT_EQ(0, m.poll());
}

TEST_F(lease_fixture, a_renewal_that_changes_only_dns_or_only_the_route_is_applied)
{
    net_cfg.dhcp_enable = 1;
    net_manager m(dir.path + "/");
    write_full("10.0.0.7", "10.0.0.1", "10.0.0.53\n");
    ASSERT_EQ(1, m.poll());
    clear();

    write_full("10.0.0.7", "10.0.0.1", "10.0.0.99\n");
    EXPECT_EQ(1, m.poll());
    EXPECT_EQ("nameserver 10.0.0.99\n", resolv());
    // Setting the address again could drop open connections and routes, so a renewal touches only
    // what differs. The list is not cleared before the route renewal below, so the last check
    // covers both renewals.
    EXPECT_FALSE(ran("ifconfig eth0 10.0.0.7 netmask 255.255.255.0"));

    write_full("10.0.0.7", "10.0.0.254", "10.0.0.99\n");
    EXPECT_EQ(1, m.poll());
    EXPECT_TRUE(ran("ip route replace default via 10.0.0.254 dev eth0"));
    EXPECT_FALSE(ran("ifconfig eth0 10.0.0.7 netmask 255.255.255.0"));
}

TEST_F(lease_fixture, hostile_lease_values_are_not_applied)
{
    net_cfg.dhcp_enable = 1;
    net_manager m(dir.path + "/");
    test_util::write_file(dir.path + "/resolv.conf", "nameserver 192.168.1.1\n");
    // None of the three values is a valid address, so the lease leads to no command at all.
    write_full("10.0.0.7;reboot", "$(reboot)", "options ndots:9\n`id`\n");
    m.poll();
    EXPECT_TRUE(lines().empty());
    // no valid server: the working resolver stays instead of an empty file
    EXPECT_EQ("nameserver 192.168.1.1\n", resolv());
}

TEST_F(lease_fixture, without_dhcp_the_settings_give_dns_and_gateway_comes_from_proc_first)
{
    net_manager m(dir.path + "/");
    EXPECT_EQ("", m.get_gateway());
    m.force_update();
    EXPECT_EQ(1, m.poll());
    EXPECT_EQ("nameserver 192.168.1.1\n", resolv());    // dns1 empty: no empty line
    EXPECT_TRUE(ran("ip route replace default via 192.168.1.1 dev eth0"));
    set_proc_route("eth0\t00000000\t0202A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0");
    EXPECT_EQ("192.168.2.2", m.get_gateway());
}

// The watchdog and the pages read what the poller writes: no torn strings (run under ASan/TSan).
TEST_F(lease_fixture, gateway_and_lease_reads_from_other_threads_while_polling)
{
    net_cfg.dhcp_enable = 1;
    net_manager m(dir.path + "/");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string g = m.get_gateway();
            // Empty is allowed because the reader may run before the first lease is applied. Any
            // later value starts with "10.0.", so a half-written string would show up here.
            EXPECT_TRUE(g.empty() || g.compare(0, 5, "10.0.") == 0) << g;
        }
    });
    for (int i = 0; i < 200; i++) {
        write_full("10.0.0.7", "10.0." + std::to_string(i % 7) + ".1" + std::string(i % 3 * 20, ' '), "10.0.0.53\n");
        m.poll();
    }
    stop = true;
    reader.join();
}

// ---- the connectivity watchdog ---------------------------------------------------------------

TEST_F(network_fixture, connectivity_states_from_what_answers)
{
    // A lower state means a farther reach: 1 when a public name answers, 2 when only a public
    // address does, which points at name resolution, 3 for the gateway alone and 4 for nothing. In
    // the last row the gateway would answer, but with no route its address is unknown and it is
    // not tried.
    struct {
        std::set<std::string> answering;
        const char *gateway_route;
        int state;
    } cases[] = {
        {{"www.apache.org"}, route_via_1_1, 1},
        {{"114.114.114.114"}, route_via_1_1, 2},
        {{"192.168.1.1"}, route_via_1_1, 3},
        {{}, route_via_1_1, 4},
        {{"192.168.1.1"}, "", 4},    // no gateway known
    };
    for (auto &c : cases) {
        fake.answering = c.answering;
        set_proc_route(c.gateway_route);
        ping_status p;
        // Before the first check the state is -1, so a reader can tell "not known yet" from any
        // real result.
        EXPECT_EQ(-1, p.get());
        EXPECT_EQ(c.state, p.check_connectivity());
    }
    EXPECT_TRUE(ran("ping www.intel.com -4 -c 2 -W 2"));
}

TEST_F(network_fixture, three_unreachable_rounds_reconfigure_once_until_the_gateway_answers)
{
    set_proc_route(route_via_1_1);
    ping_status p;
    ping_status::timing fast{5, 0, 0};
    auto rounds = [&] {
        std::lock_guard<std::mutex> g(fake.lock);
        int n = 0;
        for (const args &a : fake.ran)
            n += a[0] == "ping" && a[1] == "192.168.1.1";
        return n;
    };
    auto wait_rounds = [&](int n) { test_util::wait_until([&] { return rounds() >= n; }); };
    ASSERT_EQ(0, p.start(fast));
    wait_rounds(6);
    EXPECT_EQ(4, p.get());
    EXPECT_EQ(1, p.reconfigurations());
    EXPECT_TRUE(ran("ifconfig eth0 192.168.1.169 netmask 255.255.255.0"));    // apply_network

    {
        std::lock_guard<std::mutex> g(fake.lock);
        fake.answering = {"192.168.1.1"};
    }
    int seen = rounds();
    wait_rounds(seen + 2);
    EXPECT_EQ(3, p.get());
    {
        std::lock_guard<std::mutex> g(fake.lock);
        fake.answering.clear();
    }
    wait_rounds(rounds() + 5);
    p.stop();
    EXPECT_EQ(2, p.reconfigurations());
}

TEST_F(network_fixture, with_dhcp_the_reconfiguration_only_forces_the_lease_poll)
{
    set_proc_route(route_via_1_1);
    net_cfg.dhcp_enable = 1;
    ping_status p;
    ASSERT_EQ(0, p.start({5, 0, 0}));
    test_util::wait_until([&] { return p.reconfigurations() >= 1; });
    p.stop();
    EXPECT_EQ(1, p.reconfigurations());
    for (const std::string &l : lines())
        EXPECT_EQ(std::string::npos, l.find("ifconfig")) << l;
    // the shared poller's next pass re-applies (its lease files on this machine are not read)
    net_cfg.dhcp_enable = 0;
    EXPECT_EQ(1, net_manager_poll());
}

TEST_F(network_fixture, ipv6_status_gateway_from_the_route_table)
{
    const std::string zeros(32, '0');
    auto line = [&](const std::string &dest, const char *len, const std::string &hop, const char *dev) {
        return dest + " " + len + " " + zeros + " 00 " + hop + " 00000400 00000001 00000000 00000003 " + dev +
               "\n";
    };
    // The kernel writes the next hop as 32 hex digits without colons; this one shortens to
    // 2001:db8::1.
    std::string hop = "20010db8000000000000000000000001";
    // Three rows must be passed over before the right one: a route to a single network (prefix
    // length 40 in hex, 64), a default route without a next hop, and a default route on another
    // interface.
    test_util::write_file(dir.path + "/ipv6_route", line("20010db8000000000000000000000000", "40", zeros, "eth0") +
                                                        line(zeros, "00", zeros, "eth0") +
                                                        line(zeros, "00", hop, "eth1") +
                                                        line(zeros, "00", hop, "eth0"));
    ipv6_status st;
    get_ipv6_status("eth0", st);
    EXPECT_EQ("2001:db8::1", st.gateway);
    // The same object is used again, so a lookup that finds nothing must clear the gateway left
    // from the call before.
    get_ipv6_status("eth2", st);
    EXPECT_EQ("", st.gateway);
    // Two letters that are not hex digits replace two digits, so the field keeps its 32 characters
    // and a check of its length alone would let it through.
    test_util::write_file(dir.path + "/ipv6_route", line(zeros, "00", "2001zz" + hop.substr(6), "eth0"));
    get_ipv6_status("eth0", st);
    EXPECT_EQ("", st.gateway);
    get_ipv6_status("lo", st);
    EXPECT_EQ("", st.global);    // ::1 is never the global address
}

namespace {
std::atomic<int> inside{0};
std::atomic<int> overlaps{0};
// Detects commands that run at the same time. fetch_add() returns the count before the call, so
// anything but 0 means another thread is inside. The sleep widens that window, and it lies outside
// record(), whose own lock would otherwise make the callers take turns and hide an overlap.
int slow_record(const std::vector<std::string> &argv, bool background)
{
    if (inside.fetch_add(1) != 0)
        overlaps++;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    inside.fetch_sub(1);
    return record(argv, background);
}
} // namespace

// The watchdog thread, a page and the main loop may all change routes: their commands never mix.
TEST_F(lease_fixture, network_changes_from_several_threads_do_not_interleave)
{
    set_device_exec_hook(slow_record);
    net_cfg.dhcp_enable = 1;
    net_manager m(dir.path + "/");
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        for (int i = 0; !stop.load(); i++) {
            write_full("10.0.0." + std::to_string(i % 200 + 2), "10.0.0.1", "10.0.0.53\n");
            m.poll();
        }
    });
    std::thread other([&] {
        for (int i = 0; i < 20; i++)
            apply_network();
    });
    for (int i = 0; i < 20; i++)
        apply_network();
    // The poller is stopped only after both apply_network() loops are done, so it competes with
    // them to the end.
    other.join();
    stop = true;
    poller.join();
    set_device_exec_hook(record);
    EXPECT_EQ(0, overlaps.load());
}
