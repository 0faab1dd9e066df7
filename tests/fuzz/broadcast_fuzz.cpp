// broadcast_fuzz.cpp - the LAN discovery datagram parser on any bytes: it answers only whole
// search datagrams, and readdresses only with a set request that names the unit and whose values
// can work.
#include "broadcast.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    broadcast_unit unit;
    unit.device_number = 0x1234;
    unit.ip = 0xC0A801A9;
    unit.mask = 0xFFFFFF00;
    unit.gw = 0xC0A80101;
    unit.http_port = 8000;
    const uint8_t mac[6] = {0, 8, 9, 0x1a, 0x1b, 0x1c};
    memcpy(unit.mac, mac, 6);
    // the first bytes may also pick the unit's identity, so the set path is reached
    if (size >= 184 && data[183] & 1) {
        memcpy(&unit.device_number, data + 4, 4);
        memcpy(&unit.ip, data + 12, 4);
        memcpy(&unit.mask, data + 16, 4);
        memcpy(unit.mac, data + 44, 6);
    }
    uint8_t reply[184];
    memset(reply, 0xAA, sizeof reply);
    broadcast_new_address n;
    int action = broadcast_parse(data, size, unit, reply, n);
    if (action != broadcast_ignore && size != 184)
        __builtin_trap();
    if (action == broadcast_answer && (data[0] != 100 || reply[0] != 101 || reply[183] != 0))
        __builtin_trap();
    if (action == broadcast_readdress && !broadcast_address_workable(n.ip, n.mask, n.gw))
        __builtin_trap();
    return 0;
}
