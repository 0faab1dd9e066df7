// wdg_test.cpp - watchdog steps over the fake kit, and the reboot command texts in order.
#include "wdg.h"

#include "fake_kit.h"
#include "shell.h"
#include "test_util.h"
#include "weblog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct wdg_fixture : testing::Test {
    soc::fake_kit kit;
    void SetUp() override { soc::set_kit(&kit); }
    void TearDown() override { soc::set_kit(nullptr); }
};

struct command {
    std::string text;
    bool background;
    bool operator==(const command &o) const { return text == o.text && background == o.background; }
};
std::ostream &operator<<(std::ostream &os, const command &c)
{
    return os << '"' << c.text << '"' << (c.background ? " &" : "");
}

std::vector<command> commands;
int reboot_result = 0;

int record(const char *cmd, bool background)
{
    commands.push_back({cmd, background});
    return background ? reboot_result : 0;
}

// Every command goes to the recorder: nothing here may reach the host's reboot or killall.
struct reboot_fixture : testing::Test {
    void SetUp() override
    {
        commands.clear();
        reboot_result = 0;
        set_device_command_hook(record);
    }
    void TearDown() override { set_device_command_hook(nullptr); }
};

const std::vector<command> wifi_then_sync = {
    {"killall hostapd", false}, {"killall wpa_supplicant", false}, {"sync", false}, {"ls /", false}};

} // namespace

TEST_F(wdg_fixture, open_initialises_sets_60_s_and_enables)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, wdg_open());
    EXPECT_EQ("wdg_open\n", testing::internal::GetCapturedStdout());
    auto calls = kit.calls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("wdg_init", calls[0].name);
    EXPECT_EQ("wdg_set_timeout", calls[1].name);
    EXPECT_EQ(std::vector<uint64_t>({0, 60000}), calls[1].args);
    EXPECT_EQ("wdg_enable", calls[2].name);
    EXPECT_EQ(std::vector<uint64_t>({0}), calls[2].args);
}

TEST_F(wdg_fixture, open_stops_at_the_first_failing_step)
{
    struct { const char *step; const char *line; std::vector<std::string> calls; } cases[] = {
        {"wdg_init", "src/wdg: 17 ErrorCode=0x80510003\n", {"wdg_init"}},
        {"wdg_set_timeout", "src/wdg: 25 ErrorCode=0x80510003\n", {"wdg_init", "wdg_set_timeout"}},
        {"wdg_enable", "src/wdg: 32 ErrorCode=0x80510003\n", {"wdg_init", "wdg_set_timeout", "wdg_enable"}},
    };
    test_util::temp_dir dir{"wdg_test"};
    std::string log = dir.path + "/log.txt";
    weblog_set_path(log.c_str());
    for (const auto &c : cases) {
        kit.clear();
        kit.fail(c.step, soc::err_io);
        unlink(log.c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, wdg_open()) << c.step;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.line, out.substr(0, out.find('\n') + 1));
        EXPECT_EQ(c.calls, kit.call_names());
        // the operator reads the status log, not the console
        EXPECT_NE(std::string::npos, test_util::read_file(log).find("watchdog not started"));
        kit.fail(c.step, 0);
    }
}

TEST_F(wdg_fixture, feed_clears_watchdog_0_and_reports_each_failure)
{
    EXPECT_EQ(0u, wdg_feed());
    kit.fail("wdg_clear", soc::err_not_init);
    for (int i = 0; i < 2; i++) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(soc::err_not_init, wdg_feed());
        EXPECT_EQ("src/wdg: 51 ErrorCode=0x80510001\n", testing::internal::GetCapturedStdout());
    }
    auto calls = kit.calls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(std::vector<uint64_t>({0}), calls[0].args);
}

TEST_F(reboot_fixture, reboot_now_stops_wifi_syncs_and_reboots)
{
    reboot_now();
    std::vector<command> want = wifi_then_sync;
    want.push_back({"reboot -f", false});
    EXPECT_EQ(want, commands);
}

TEST_F(reboot_fixture, reboot_delayed_starts_the_reboot_in_the_background_and_reports_it)
{
    EXPECT_EQ(0, reboot_delayed());
    std::vector<command> want = wifi_then_sync;
    want.push_back({"reboot -f -d 5", true});
    EXPECT_EQ(want, commands);

    reboot_result = 127 << 8;    // e.g. no reboot tool
    EXPECT_NE(0, reboot_delayed());
}

// Run only by the end-to-end test inside a devbox (MG_DEVBOX_REBOOT=1): the real commands reach
// the device's reboot tool, which restarts the program there.
TEST(devbox_reboot, reboot_delayed_reaches_the_reboot_tool)
{
    const char *asked = getenv("MG_DEVBOX_REBOOT");
    if (!asked || strcmp(asked, "1") != 0 || access("/run/devbox/name", F_OK) != 0)
        GTEST_SKIP() << "only inside a devbox, asked by the end-to-end test";
    EXPECT_EQ(0, reboot_delayed());
}
