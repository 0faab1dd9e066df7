// frp_client_test.cpp - the client's configuration file, the checks on the binary that replace a
// world-writable chmod, one start for racing callers, and the restart back-off.
#include "config.h"
#include "fake_runner.h"
#include "frp_client.h"
#include "restart_backoff.h"
#include "test_util.h"
#include "weblog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

frp_config example()
{
    frp_config c;
    c.server = {1, "10.0.0.1", "7000", "s3cret"};
    c.channels[0] = {"tcp", "127.0.0.1", "80", "6080"};
    return c;
}

class frp : public ::testing::Test {
protected:
    test_util::temp_dir dir{"mg_frp"};
    fake_runner runner;
    std::string binary, ini;
    void SetUp() override
    {
        binary = dir.path + "/frpc";
        ini = dir.path + "/frpc.ini";
        test_util::write_file(binary, "#!/bin/sh\n");
        chmod(binary.c_str(), 0755);
        frpc_set_paths(binary.c_str(), ini.c_str());
        frpc_set_first_pause_ms(1000);
        frpc_set_process_probe(fake_runner::no_process);
        weblog_set_path((dir.path + "/log").c_str());
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        frp_cfg = example();
        devicename = "3798-12";
    }
    void TearDown() override
    {
        frpc_set_paths("/tmp/frpc", "/tmp/frpc.ini");
        frpc_set_process_probe(nullptr);
        weblog_set_path("/tmp/web/log");
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        frp_cfg = frp_config();
    }
};

} // namespace

TEST(frpc_ini, example_bytes)
{
    std::string text;
    ASSERT_EQ(0, frpc_ini_text(example(), "3798-12", text));
    EXPECT_EQ("[common]\r\nserver_addr = 10.0.0.1\r\nserver_port = 7000\r\ntoken = s3cret\r\n"
              "[3798-12_80]\r\ntype = tcp\r\nlocal_ip = 127.0.0.1\r\nlocal_port = 80\r\nremote_port = 6080\r\n",
              text);
}

TEST(frpc_ini, incomplete_or_malformed_values)
{
    frp_config c = example();
    c.channels[1] = {"tcp", "127.0.0.1", "554", ""};                  // no remote port: left out
    c.channels[2] = {"tcp", "127.0.0.1\r\n[evil]", "8000", "6081"};   // a planted section: left out
    c.channels[3] = {"http", "192.168.1.169", "8000", "6082"};
    std::string text;
    ASSERT_EQ(0, frpc_ini_text(c, "dev", text));
    EXPECT_EQ(std::string::npos, text.find("_554]"));
    EXPECT_EQ(std::string::npos, text.find("evil"));
    EXPECT_NE(std::string::npos, text.find("[dev_8000]\r\ntype = http\r\nlocal_ip = 192.168.1.169\r\n"));

    for (auto bad : {&frp_server_config::frp_proxy_server_addr, &frp_server_config::frp_proxy_server_port,
                     &frp_server_config::frp_proxy_server_token}) {
        frp_config b = example();
        b.server.*bad += "\nserver_addr = 6.6.6.6";
        EXPECT_EQ(-1, frpc_ini_text(b, "dev", text));
    }
}

TEST_F(frp, starts_with_a_private_file_and_a_narrowed_binary)
{
    chmod(binary.c_str(), 0644);   // an upload without its execute bit
    start_frpc();
    EXPECT_EQ(std::vector<std::string>{binary + " -c " + ini}, runner.of(binary));
    ASSERT_EQ(1u, runner.calls.size());
    EXPECT_TRUE(runner.calls[0].background);
    struct stat st;
    ASSERT_EQ(0, stat(binary.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(ini.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);   // the token is in it
    EXPECT_NE(std::string::npos, test_util::read_file(ini).find("token = s3cret\r\n"));
}

TEST_F(frp, nothing_runs_that_others_may_change_or_when_disabled)
{
    chmod(binary.c_str(), 0777);
    start_frpc();
    EXPECT_EQ(0u, runner.count());
    // the status log says why the client does not run
    EXPECT_NE(std::string::npos, test_util::read_file(dir.path + "/log").find("  start frpc: " + binary +
                                                                             " is not a regular file of this user"));

    std::string link = dir.path + "/link";
    chmod(binary.c_str(), 0755);
    ASSERT_EQ(0, symlink(binary.c_str(), link.c_str()));
    frpc_set_paths(link.c_str(), ini.c_str());
    frpc_set_first_pause_ms(0);
    start_frpc();
    EXPECT_EQ(0u, runner.count());

    frpc_set_paths(binary.c_str(), ini.c_str());
    frpc_set_first_pause_ms(0);
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        frp_cfg.server.frp_proxy_server_enable = 2;
    }
    start_frpc();
    EXPECT_EQ(0u, runner.count());
}

// The loop and the frp page may call at once: one start, and none again before the pause ends.
TEST_F(frp, racing_callers_start_once)
{
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; i++)
        callers.emplace_back([] { start_frpc(); });
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(1u, runner.of(binary).size());
    start_frpc();   // gone (nothing really runs here), but the pause holds it back
    EXPECT_EQ(1u, runner.of(binary).size());
    stop_frpc();    // a wanted stop: the next start is at once
    start_frpc();
    EXPECT_EQ(2u, runner.of(binary).size());
}

TEST(restart_backoff, doubles_while_it_keeps_dying_and_recovers)
{
    restart_backoff b(1000, 8000, 30000);
    int64_t t = 0;
    EXPECT_TRUE(b.due(t));
    b.started(t);
    // dies at once, again and again: 1, 2, 4, 8, 8 s
    for (int64_t pause : {1000, 2000, 4000, 8000, 8000}) {
        t += 200;
        EXPECT_FALSE(b.due(t));
        EXPECT_FALSE(b.due(t + pause - 1));
        t += pause;
        EXPECT_TRUE(b.due(t));
        b.started(t);
    }
    // stayed up for a minute: the next pause is short again
    t += 60000;
    EXPECT_FALSE(b.due(t));
    EXPECT_TRUE(b.due(t + 1000));
}
