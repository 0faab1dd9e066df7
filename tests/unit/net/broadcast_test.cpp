// broadcast_test.cpp - the LAN discovery datagrams: the reply's exact bytes, which set requests
// name this unit, and the addresses a set request may not give it.
#include "broadcast.h"
#include "config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

broadcast_unit unit()
{
    broadcast_unit u;
    u.device_number = 0x1234;
    u.ip = ip_to_u32("192.168.1.169");
    u.mask = ip_to_u32("255.255.255.0");
    u.gw = ip_to_u32("192.168.1.1");
    u.http_port = 8000;
    const uint8_t mac[6] = {0x00, 0x08, 0x09, 0x1a, 0x1b, 0x1c};
    memcpy(u.mac, mac, 6);
    return u;
}

void put(std::vector<uint8_t> &m, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        m[off + i] = (uint8_t)(v >> (8 * i));
}

std::vector<uint8_t> set_request(const char *ip, const char *mask, const char *gw)
{
    broadcast_unit u = unit();
    std::vector<uint8_t> m(184, 0);
    put(m, 0, 102);
    put(m, 4, u.device_number);
    put(m, 12, u.ip);
    put(m, 16, u.mask);
    put(m, 24, ip_to_u32(ip));
    put(m, 28, ip_to_u32(mask));
    put(m, 32, ip_to_u32(gw));
    memcpy(&m[44], u.mac, 6);
    return m;
}

int parse(const std::vector<uint8_t> &m, broadcast_new_address &n)
{
    uint8_t reply[184];
    return broadcast_parse(m.data(), m.size(), unit(), reply, n);
}

} // namespace

TEST(broadcast, search_reply_has_the_exact_layout)
{
    std::vector<uint8_t> search(184, 0xEE);    // the fields a search does not use are not read
    put(search, 0, 100);
    uint8_t reply[184];
    broadcast_new_address n;
    ASSERT_EQ(broadcast_answer, broadcast_parse(search.data(), search.size(), unit(), reply, n));
    std::vector<uint8_t> expect(184, 0);
    const uint8_t head[] = {101, 0, 0, 0, 0x34, 0x12, 0, 0, 0x4C, 0x04, 0, 0, 0xA9, 0x01, 0xA8, 0xC0,
                            0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0xA8, 0xC0};
    memcpy(expect.data(), head, sizeof head);
    const uint8_t port[] = {0x40, 0x1F, 0, 0};
    memcpy(&expect[36], port, 4);
    memcpy(&expect[44], unit().mac, 6);
    EXPECT_EQ(expect, std::vector<uint8_t>(reply, reply + 184));
}

TEST(broadcast, only_whole_datagrams_of_known_types_are_handled)
{
    broadcast_new_address n;
    for (size_t len : {0, 4, 183, 185, 4096}) {
        std::vector<uint8_t> m(len, 0);
        if (len >= 4)
            put(m, 0, 100);
        EXPECT_EQ(broadcast_ignore, parse(m, n)) << len;
    }
    std::vector<uint8_t> other(184, 0);
    put(other, 0, 101);    // a reply of another unit
    EXPECT_EQ(broadcast_ignore, parse(other, n));
}

TEST(broadcast, set_request_must_name_this_unit_and_change_something)
{
    broadcast_new_address n;
    std::vector<uint8_t> ok = set_request("192.168.5.20", "255.255.255.0", "192.168.5.1");
    ASSERT_EQ(broadcast_readdress, parse(ok, n));
    EXPECT_EQ("192.168.5.20", u32_to_ip(n.ip));
    EXPECT_EQ("255.255.255.0", u32_to_ip(n.mask));
    EXPECT_EQ("192.168.5.1", u32_to_ip(n.gw));

    for (size_t off : {4, 12, 16, 44, 49}) {
        std::vector<uint8_t> wrong = ok;
        wrong[off] ^= 1;
        EXPECT_EQ(broadcast_ignore, parse(wrong, n)) << "byte " << off;
    }
    EXPECT_EQ(broadcast_ignore, parse(set_request("192.168.1.169", "255.255.255.0", "192.168.1.1"), n));
    // 0.0.0.0 as gateway keeps its meaning: guess one
    EXPECT_EQ(broadcast_readdress, parse(set_request("10.1.2.3", "255.0.0.0", "0.0.0.0"), n));
}

TEST(broadcast, addresses_that_cannot_work_are_refused)
{
    struct { const char *ip, *mask, *gw, *why; } bad[] = {
        {"0.0.0.0", "255.255.255.0", "0.0.0.0", "no address"},
        {"255.255.255.255", "255.255.255.0", "0.0.0.0", "the broadcast address"},
        {"192.168.5.255", "255.255.255.0", "192.168.5.1", "the subnet's broadcast"},
        {"192.168.5.0", "255.255.255.0", "192.168.5.1", "the subnet itself"},
        {"192.168.5.20", "255.0.255.0", "192.168.5.1", "non-contiguous mask"},
        {"192.168.5.20", "0.0.0.0", "192.168.5.1", "empty mask"},
        {"192.168.5.20", "255.255.255.255", "192.168.5.20", "host mask"},
        {"192.168.5.20", "255.255.255.0", "192.168.6.1", "gateway outside the subnet"},
        {"192.168.5.20", "255.255.255.0", "192.168.5.20", "gateway is the unit itself"},
        {"127.0.0.5", "255.0.0.0", "127.0.0.1", "loopback"},
        {"239.1.1.1", "255.255.255.0", "0.0.0.0", "multicast"},
    };
    broadcast_new_address n;
    for (auto &b : bad)
        EXPECT_EQ(broadcast_ignore, parse(set_request(b.ip, b.mask, b.gw), n)) << b.why;
}

TEST(broadcast, replies_go_only_to_unicast_senders)
{
    EXPECT_TRUE(broadcast_sender_ok(ip_to_u32("192.168.1.50"), 5000));
    EXPECT_FALSE(broadcast_sender_ok(ip_to_u32("192.168.1.50"), 0));
    for (const char *a : {"0.0.0.0", "255.255.255.255", "239.255.255.250", "224.0.0.1", "127.0.0.1"})
        EXPECT_FALSE(broadcast_sender_ok(ip_to_u32(a), 5000)) << a;
}

TEST(broadcast, dotted_quads_and_settings)
{
    EXPECT_EQ(0xC0A801A9u, ip_to_u32("192.168.1.169"));
    EXPECT_EQ(0u, ip_to_u32("junk"));
    EXPECT_EQ("10.0.0.255", u32_to_ip(0x0A0000FF));

    std::lock_guard<std::recursive_mutex> g(config_mutex);
    net_config saved = net_cfg;
    net_cfg.mac = "00:08:09:1A:1B:1C";
    net_cfg.ip = "192.168.1.169";
    broadcast_unit u = broadcast_unit_from_settings();
    EXPECT_EQ(0, memcmp(u.mac, unit().mac, 6));
    EXPECT_EQ(unit().ip, u.ip);
    net_cfg.mac = "not a mac";
    u = broadcast_unit_from_settings();
    const uint8_t zero[6] = {0};
    EXPECT_EQ(0, memcmp(u.mac, zero, 6));
    net_cfg = saved;
}

TEST(broadcast, set_requests_only_from_the_units_own_subnets)
{
    std::vector<broadcast_net> nets = {{ip_to_u32("10.20.0.5"), ip_to_u32("255.255.0.0")}};
    struct sender_case {
        const char *from;
        bool local;
    } cases[] = {
        {"192.168.1.50", true},    // the settings' subnet
        {"192.168.1.254", true},
        {"10.20.99.1", true},      // an interface's subnet (a DHCP lease, a VLAN)
        {"10.9.9.9", false},       // through the gateway
        {"192.168.2.50", false},
        {"192.168.1.169", false},  // the unit's own address: a forged source
    };
    for (auto &c : cases)
        EXPECT_EQ(c.local, broadcast_sender_local(ip_to_u32(c.from), unit(), nets)) << c.from;
    broadcast_unit none = unit();
    none.mask = 0;   // no subnet at all is no licence for everyone
    EXPECT_FALSE(broadcast_sender_local(ip_to_u32("10.9.9.9"), none, {}));
}
