// weblog_test.cpp - status log lines, roll-over, masking, MD5 and register mapping.
#include "weblog.h"
#include "test_util.h"
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

using test_util::read_file;
using test_util::temp_dir;

TEST(weblog, line_is_stamp_two_blanks_text_crlf_and_percent_is_kept)
{
    temp_dir dir{"weblog_test"};
    std::string log = dir.path + "/log";
    weblog_set_path(log.c_str());
    weblog_write("open uri wnd:%d url:%s", 0, "http://h/a%s%d");
    std::string text = read_file(log);
    EXPECT_NE(text.find("GMT  open uri wnd:0 url:http://h/a%s%d\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(weblog, long_message_is_cut_to_2046_characters)
{
    temp_dir dir{"weblog_test"};
    std::string log = dir.path + "/log";
    weblog_set_path(log.c_str());
    weblog_write("%s", std::string(3000, 'x').c_str());
    std::string text = read_file(log);
    size_t start = text.find("  ") + 2;
    EXPECT_EQ(text.size() - start - 2, 2046u);
}

TEST(weblog, file_of_exactly_8_mib_is_appended_one_byte_more_starts_anew)
{
    temp_dir dir{"weblog_test"};
    std::string log = dir.path + "/log";
    weblog_set_path(log.c_str());
    for (long size : {8388608L, 8388609L}) {
        {
            std::ofstream f(log, std::ios::binary | std::ios::trunc);
            f << std::string(size, 'a');
        }
        weblog_write("next");
        std::string text = read_file(log);
        if (size == 8388608L)
            EXPECT_GT(text.size(), 8388608u);
        else
            EXPECT_LT(text.size(), 100u);
    }
}

TEST(weblog, credentials_in_urls_are_masked)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"rtsp://admin:secret@10.0.0.2:554/live", "rtsp://admin:***@10.0.0.2:554/live"},
        {"url:rtmp://u:p@h/app and srt://h:9000", "url:rtmp://u:***@h/app and srt://h:9000"},
        {"http://host/path@x", "http://host/path@x"},
        {"http://user@host/", "http://user@host/"},
        {"plain text", "plain text"},
        {"a http://x:y@h b https://p:q@r/", "a http://x:***@h b https://p:***@r/"},
    };
    for (auto &c : cases)
        EXPECT_EQ(mask_url_credentials(c.in), c.out) << c.in;
}

TEST(weblog, every_secret_form_is_masked)
{
    struct {
        const char *in, *out;
    } cases[] = {
        {"rtsp://u:pa/ss@h/x", "rtsp://u:***@h/x"},
        {"rtsp://u:p@ss@h/x y", "rtsp://u:***@h/x y"},
        {"rtsp://u:a/b@c@h:554/x", "rtsp://u:***@h:554/x"},
        {"srt://h:9000?mode=caller&passphrase=abc123456789&latency=200",
         "srt://h:9000?mode=caller&passphrase=***&latency=200"},
        {"http://h/x?user=kestr&pass=kestr", "http://h/x?user=kestr&pass=***"},
        {"udp://h:1?password=a/b@c&x=1", "udp://h:1?password=***&x=1"},
        {"GET /set_pwd?pwd_old=a&pwd_new=b", "GET /set_pwd?pwd_old=***&pwd_new=***"},
        {"token=t1 key=k2 srt_key=k3 html_password=p4", "token=*** key=*** srt_key=*** html_password=***"},
        {"wifi_hostap_psk=47205913;server_token=zz", "wifi_hostap_psk=***;server_token=***"},
        {"rtmp://h/live/KEY123", "rtmp://h/live/***"},
        {"rtmp://u:p@h:1935/app/KEY?x=1 next", "rtmp://u:***@h:1935/app/***?x=1 next"},
        {"rtmps://h/app/k/more", "rtmps://h/app/***"},
        {"rtmp://h/app", "rtmp://h/app"},
        {"bypass=1 compass=2", "bypass=1 compass=2"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
        EXPECT_EQ(mask_secrets(c.out), c.out) << c.out;
    }

    temp_dir dir{"weblog_test"};
    std::string log = dir.path + "/log";
    weblog_set_path(log.c_str());
    weblog_write("open uri url:%s", "rtsp://admin:secret@h/0");
    EXPECT_EQ(read_file(log).find("secret"), std::string::npos);
}

TEST(md5_hex, rfc1321_suite)
{
    struct {
        const char *in, *hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : cases)
        EXPECT_EQ(md5_hex(c.in), c.hex) << c.in;
}

TEST(get_if_mac, missing_interface_gives_zero_bytes)
{
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(get_if_mac(mac, "nosuchif0"), 0);
    for (uint8_t b : mac)
        EXPECT_EQ(b, 0);
    uint8_t ip[4] = {9, 9, 9, 9};
    EXPECT_EQ(get_if_ip(ip, "nosuchif0"), 0);
    EXPECT_EQ(ip[0], 9);
    EXPECT_EQ(get_if_ip(ip, "lo"), 1);
    EXPECT_EQ(ip[0], 127);
}

TEST(get_if_mac, long_interface_name_is_cut_not_overrun)
{
    uint8_t mac[6];
    EXPECT_EQ(get_if_mac(mac, "an-interface-name-far-longer-than-ifnamsiz"), 0);
}

TEST(memmap, shared_pages_and_removal_order)
{
    temp_dir dir{"weblog_test"};
    std::string dev = dir.path + "/mem";
    {
        std::ofstream f(dev, std::ios::binary);
        f << std::string(5 * 4096, '\0');
    }
    memmap_set_device(dev.c_str());
    EXPECT_EQ(memmap(0x1000, 0), nullptr);

    uint8_t *a = (uint8_t *)memmap(0x1010, 4);
    uint8_t *b = (uint8_t *)memmap(0x1020, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a + 0x10);
    uint8_t *c = (uint8_t *)memmap(0x3000, 8);
    uint8_t *d = (uint8_t *)memmap(0x4000, 8);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    *a = 0x5a;
    EXPECT_EQ(memunmap(a), 0);
    EXPECT_EQ(b[-0x10], 0x5a); // still mapped: one use left
    EXPECT_EQ(memunmap(b), 0);
    c[0] = 1;
    d[0] = 2;
    EXPECT_EQ(memunmap(d), 0);
    EXPECT_EQ(memunmap(c), 0);
    EXPECT_EQ(memunmap(c), -1);
    memmap_set_device("/dev/mem");
}
