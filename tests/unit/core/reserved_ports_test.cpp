// reserved_ports_test.cpp - the reserved-port list: once per port, in insertion order.
#include "reserved_ports.h"

#include <gtest/gtest.h>

// Reserves, looks up and releases ports through a registry that keeps its contents between calls,
// so both ports are released before the test ends.
TEST(reserve_port, a_port_is_held_once)
{
    EXPECT_EQ(1, reserve_port(61001));
    EXPECT_EQ(0, reserve_port(61001));
    EXPECT_EQ(1, reserve_port(61002));
    EXPECT_TRUE(is_port_reserved(61001));
    auto ports = get_port_registry().tcp.snapshot();
    EXPECT_EQ(1, std::count(ports.begin(), ports.end(), 61001));
    auto first = std::find(ports.begin(), ports.end(), 61001);
    // A second entry for 61001 would sit here instead of 61002.
    EXPECT_EQ(61002, *(first + 1));

    EXPECT_EQ(1, release_port(61001));
    EXPECT_EQ(0, release_port(61001));
    EXPECT_FALSE(is_port_reserved(61001));
    EXPECT_TRUE(get_port_registry().other.snapshot().empty());
    release_port(61002);
}
