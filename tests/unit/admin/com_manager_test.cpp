// com_manager_test.cpp - the serial control frames (check, parse, refusals, clamps), the commands'
// effects through a pty, the port set-up failures, and the bridge's command lines.
#include "com_manager.h"
#include "config.h"
#include "fake_runner.h"
#include "test_util.h"
#include "weblog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace {

// Descriptors of this process open on the path.
int fds_on(const std::string &path)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        // readlink fails for "." and "..", which the length test skips, and it adds no terminating
        // zero, so the string is built from the length.
        if (len > 0 && std::string(target, len) == path)
            n++;
    }
    closedir(d);
    return n;
}

std::string check(const std::string &frame)
{
    // A preset text, so a frame that is accepted without the body being written shows up as
    // "unchanged".
    std::string body = "unchanged";
    return com_check_frame((const uint8_t *)frame.data(), frame.size(), body) == 0 ? body : "invalid";
}

} // namespace

TEST(com_frame, check)
{
    EXPECT_EQ("1#reboot#0", check("$1#reboot#0*"));
    EXPECT_EQ("invalid", check("1#reboot#0"));
    EXPECT_EQ("invalid", check("$1#reboot#0"));
    EXPECT_EQ("invalid", check("$*"));
    EXPECT_EQ("x", check("$x*"));
}

TEST(com_frame, commands_parsed_refused_and_clamped)
{
    using k = com_command;
    // Each body is what com_check_frame leaves after stripping the marks, and the unit is "1", so
    // the row starting with 2 is ignored rather than refused.
    struct row {
        const char *body;
        com_command::kind_t kind;
    } rows[] = {
        {"1#seturl#0,rtsp://10.0.0.5/s,1,300,0", k::seturl},
        {"1#seturl#1,rtsp://10.0.0.5/s,1,300,0", k::refuse},
        {"1#seturl#x,rtsp://10.0.0.5/s,1,300,0", k::seturl},   // a window id that is no number is 0
        {"1#seturl#0,,,,", k::seturl},
        {"1#seturl#0,rtsp://a/b", k::refuse},
        {"1#seturl#0,rtsp://a/b\nfrp_proxy_server_enable=1,1,300,0", k::refuse},
        {"1#seturl#0,rtsp://a/b,yes,300,0", k::refuse},
        {"2#reboot#5", k::ignore},
        {"1#reboot#0", k::reboot_now},
        {"1#reboot#10", k::reboot_later},
        {"1#reboot#10; rm -rf /", k::refuse},
        {"1#reboot#", k::refuse},
        {"1#setosd#2,1,0,10,20,100,36,255,0,Hello", k::setosd},
        {"1#setosd#4,1,0,10,20,100,36,255,0,Hello", k::refuse},
        {"1#setosd#-1,1,0,10,20,100,36,255,0,Hello", k::refuse},
        {"1#setosd#2,1,0,10,20,100,36,255,0,Hel\rlo", k::refuse},
        {"1#setosd#2,1,0,10,20,100,36,255,0", k::refuse},
        {"1#other#x", k::ignore},
        {"1#reboot", k::ignore},
        {"", k::ignore},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.kind, com_parse_command(r.body, "1").kind) << r.body;

    // The cache time is held to 100..1000: 50 becomes 100 here and 5000 becomes 1000 below, while
    // the index 7 passes as it is.
    com_command c = com_parse_command("1#seturl#0,rtsp://10.0.0.5/s,1,50,7", "1");
    EXPECT_EQ("$1#seturl", c.head);
    EXPECT_EQ(100, c.cache_ms);
    EXPECT_EQ(7, c.index);
    EXPECT_EQ(1000, com_parse_command("1#seturl#0,u,1,5000,0", "1").cache_ms);
    // The value does not fit in 32 bits, so it has to end at the lower bound and not wrap to some
    // number in range.
    EXPECT_EQ(100, com_parse_command("1#seturl#0,u,1,-99999999999999,0", "1").cache_ms);
    // Blank fields still make a seturl, but has_url tells that no address was given.
    EXPECT_FALSE(com_parse_command("1#seturl#0,,,,", "1").has_url);

    // After item 3 the eight numbers are clamped one by one: 7 to 1, 9 to 3, -5 to 0, 99999 to
    // 4320, 999 to 255, 0 to 1, 99999999 to 0xFFFFFF and -1 to 0.
    c = com_parse_command("1#setosd#3,7,9,-5,99999,999,0,99999999,-1,Hi", "1");
    ASSERT_EQ(k::setosd, c.kind);
    EXPECT_EQ((std::vector<int>{1, 3, 0, 4320, 255, 1, 0xFFFFFF, 0}), std::vector<int>(c.num, c.num + 8));
    EXPECT_EQ(86400, com_parse_command("1#reboot#99999999", "1").delay_s);
}

class serial : public ::testing::Test {
protected:
    test_util::temp_dir dir{"mg_serial"};
    fake_runner runner;
    int master = -1, slave = -1;
    std::string device;
    void SetUp() override
    {
        char name[64];
        ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
        device = name;
        config_paths p;
        p.factory = dir.path + "/factory.ini";
        p.box = dir.path + "/box.ini";
        config_set_paths(p);
        default_config();
        serial_set_process_probe(fake_runner::no_process);
        weblog_set_path(log_path().c_str());
    }
    void TearDown() override
    {
        stop_com_manager();
        close(master);
        close(slave);
        config_set_paths(config_paths());
        serial_set_process_probe(nullptr);
        weblog_set_path("/tmp/web/log");
    }
    std::string log_path() { return dir.path + "/log"; }
    std::string status_log() { return test_util::read_file(log_path()); }
    size_t log_lines(const std::string &text)
    {
        std::string log = status_log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }
    // Polls until done() (a hang limit, not a timing).
    bool wait_until(const std::function<bool()> &done, int limit_ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Sends a frame and returns its answer (read up to its closing '*'; the limit is a hang).
    std::string exchange(const std::string &frame, int wait_ms = test_util::hang_ms)
    {
        EXPECT_EQ((ssize_t)frame.size(), write(master, frame.data(), frame.size()));
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < end) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                char buf[256];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, n);
                if (!got.empty() && got.back() == '*')
                    break;
            }
        }
        return got;
    }
};

TEST_F(serial, frames_on_the_line_get_their_answers)
{
    test_util::stdout_capture printed;
    // Sends a frame that gets no answer and waits until the worker has dealt with it (its line
    // printed), so the next frame cannot share its receive window; what came back meanwhile.
    auto unanswered = [&](const std::string &frame, const std::string &line) {
        size_t from = printed.text().size();
        EXPECT_EQ((ssize_t)frame.size(), write(master, frame.data(), frame.size()));
        EXPECT_NE(std::string::npos, printed.wait_for(line, from)) << frame;
        std::string got;
        char buf[256];
        struct pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        return got;
    };
    ASSERT_EQ(0, start_com_manager("1", device, 9600));
    EXPECT_EQ(1, start_com_manager("1", device, 9600));

    EXPECT_EQ("$1#setosd#0*", exchange("$1#setosd#2,1,0,10,20,100,36,255,0,Hello*"));
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        EXPECT_EQ("Hello", osd_cfg[2].txt);
        EXPECT_EQ(36, osd_cfg[2].font_size);
        EXPECT_EQ(10, osd_cfg[2].x);
    }
    EXPECT_NE(std::string::npos, test_util::read_file(dir.path + "/box.ini").find("osd2_txt=Hello\n"));

    EXPECT_EQ("$1#setosd#1*", exchange("$1#setosd#4,1,0,10,20,100,36,255,0,Hello*"));
    EXPECT_EQ("$1#setosd#1*", exchange("$1#setosd#1,1,0,10,20,100,36,255,0,a\nosd1_bmp=x*"));
    // the overlay text has the overlay page's bound
    EXPECT_EQ("$1#setosd#0*", exchange("$1#setosd#3,1,0,10,20,100,36,255,0," + std::string(512, 'L') + "*"));
    EXPECT_EQ("$1#setosd#1*", exchange("$1#setosd#3,1,0,10,20,100,36,255,0," + std::string(513, 'M') + "*"));
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        EXPECT_EQ(std::string(512, 'L'), osd_cfg[3].txt);
    }
    // frames for another station, or not a frame at all: no answer
    EXPECT_EQ("", unanswered("$2#reboot#5*", "do_width_data str=2#reboot#5\n"));
    EXPECT_EQ("", unanswered("1#seturl#0,rtsp://cam:s3cret@10.0.0.5/s\r\nforged line,1,300,0",
                             "com_manager do_work check failed 1#seturl#0"));
    std::string console = printed.text();
    // refusals reach the status log, once each, without the credentials or the line break
    EXPECT_EQ(1u, log_lines("com_manager do_work check failed 1#seturl#0,rtsp://cam:***@10.0.0.5/s\\x0d\\x0aforged"));
    EXPECT_EQ(1u, log_lines("com_manager frame refused 1#setosd#4,1,0,10,20,100,36,255,0,Hello"));
    EXPECT_EQ(1u, log_lines("com_manager frame refused 1#setosd#1,1,0,10,20,100,36,255,0,a\\x0aosd1_bmp=x"));
    EXPECT_EQ(std::string::npos, (console + status_log()).find("s3cret"));
    EXPECT_EQ(0u, log_lines("reboot#5"));   // a frame for another station is no refusal

    // the reboot syncs the disks first, which a busy machine can make slow
    EXPECT_EQ("$1#reboot#0*", exchange("$1#reboot#10*"));
    EXPECT_EQ(std::vector<std::string>{"reboot -f -d 10"}, runner.of("reboot"));
    EXPECT_EQ("", unanswered("$1#reboot#0*", "do_width_data str=1#reboot#0\n"));
    test_util::wait_until([&] { return runner.of("reboot").size() >= 2; });    // behind its sync
    EXPECT_EQ((std::vector<std::string>{"reboot -f -d 10", "reboot -f"}), runner.of("reboot"));
    // an answer to a frame above that should have none would have shown in a later exchange;
    // the last one is looked for here
    struct pollfd p = {master, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 300));
    EXPECT_EQ(0u, runner.of("sh").size());
}

TEST_F(serial, refused_port_settings_leave_nothing_open)
{
    int before = fds_on(device);
    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 5; pass++) {   // the supervision loop tries again on every pass
        EXPECT_EQ(-1, start_com_manager("1", device, 14400));
        EXPECT_EQ(-1, start_com_manager("1", dir.path + "/missing", 9600));
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("set_com_speed 14400 failed"));
    EXPECT_NE(std::string::npos, out.find("open_com " + dir.path + "/missing failed"));
    // each failure once in the status log the operator reads (and on the console), not per pass
    EXPECT_EQ(1u, log_lines("  set_com_speed 14400 failed\r\n"));
    EXPECT_EQ(1u, log_lines("  open_com " + dir.path + "/missing failed\r\n"));
    EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n')) << out;
    EXPECT_FALSE(com_manager_running());
    EXPECT_EQ(before, fds_on(device));   // the test's own end only
}

TEST_F(serial, bridge_command_lines_and_no_success_after_a_failure)
{
    struct row {
        const char *mode;
        std::vector<std::string> argv;
    } rows[] = {
        {"server", {"./remserial", "-d", "-p", "5150", "-s", "9600 raw", "/dev/ttyAMA1"}},
        {"client", {"./remserial", "-d", "-r", "192.168.1.168", "-p", "5150", "-s", "9600 raw", "/dev/ttyAMA1"}},
    };
    for (const row &r : rows) {
        runner.calls.clear();
        stop_serial();
        {
            std::lock_guard<std::recursive_mutex> g(config_mutex);
            serial_mod = r.mode;
        }
        testing::internal::CaptureStdout();
        start_serial();
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(1u, runner.calls.size()) << r.mode;
        EXPECT_EQ(r.argv, runner.calls[0].argv);
        EXPECT_TRUE(runner.calls[0].background);
        EXPECT_NE(std::string::npos, out.find("succeed")) << out;
    }

    struct bad {
        const char *mode, *ip, *baud;
        const char *message;
    } bads[] = {
        {"bridge", "192.168.1.168", "9600", "serial mod bridge not support"},
        {"client", "1.2.3.4;reboot", "9600", "refused"},
        {"server", "192.168.1.168", "9600 -x", "refused"},
    };
    for (const bad &b : bads) {
        runner.calls.clear();
        stop_serial();
        {
            std::lock_guard<std::recursive_mutex> g(config_mutex);
            serial_mod = b.mode;
            serial_ip = b.ip;
            serial_baud = b.baud;
        }
        testing::internal::CaptureStdout();
        start_serial();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(0u, runner.calls.size()) << b.mode;
        EXPECT_NE(std::string::npos, out.find(b.message)) << out;
        EXPECT_EQ(std::string::npos, out.find("succeed")) << out;
    }

    // a bridge that cannot start is reported as failed, and not retried on the next pass
    stop_serial();
    runner.calls.clear();
    runner.exits["./remserial"] = 256;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        serial_mod = "server";
        serial_baud = "9600";
    }
    testing::internal::CaptureStdout();
    start_serial();
    start_serial();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1u, runner.calls.size());
    EXPECT_NE(std::string::npos, out.find("failed")) << out;
    EXPECT_EQ(std::string::npos, out.find("succeed")) << out;
    stop_serial();
}

TEST_F(serial, a_stop_waiting_for_a_busy_command_leaves_the_loop_passes_free)
{
    ASSERT_EQ(0, start_com_manager("1", device, 9600));
    // the worker is busy in a command that takes long (a reboot behind its sync, a switch)
    runner.hold("reboot");
    const std::string frame = "$1#reboot#10*";
    ASSERT_EQ((ssize_t)frame.size(), write(master, frame.data(), frame.size()));
    ASSERT_TRUE(wait_until([&] { return runner.of("reboot").size() == 1; })) << "the command started";

    std::atomic<bool> stopped{false}, passed{false};
    std::thread page([&] {   // the serial page's stop
        stop_serial();
        stopped = true;
    });
    ASSERT_TRUE(wait_until([] { return !com_manager_running(); })) << "the stop under way";
    std::thread loop([&] {   // a pass of the supervision loop meanwhile
        start_serial();
        passed = true;
    });
    EXPECT_TRUE(wait_until([&] { return passed.load(); })) << "the loop pass waited for the worker";
    EXPECT_FALSE(stopped.load());
    EXPECT_TRUE(runner.of("./remserial").empty()) << "nothing started on the port while it is in use";

    runner.release("reboot");
    page.join();
    loop.join();
    EXPECT_TRUE(stopped.load());
    // once stopped, the next pass starts the mode of the settings
    start_serial();
    EXPECT_EQ(1u, runner.of("./remserial").size());
    stop_serial();
}
