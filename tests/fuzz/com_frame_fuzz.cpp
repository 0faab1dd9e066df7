// com_frame_fuzz.cpp - the serial control port's frame check and command parser on line bytes.
#include "com_manager.h"
#include <cstddef>
#include <cstdint>
#include <string>

static bool plain(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body;
    if (com_check_frame(data, size, body) != 0)
        return 0;
    com_command c = com_parse_command(body, "1");
    // what the parser lets through becomes settings lines, overlay text and command arguments
    switch (c.kind) {
    case com_command::seturl:
        if (!plain(c.url) || c.cache_ms < 100 || c.cache_ms > 1000 || c.audio < 0 || c.audio > 1 || c.index < 0)
            __builtin_trap();
        break;
    case com_command::setosd:
        if (c.item < 0 || c.item > 3 || !plain(c.txt))
            __builtin_trap();
        for (int i = 0; i < 8; i++)
            if (c.has_num[i] && (c.num[i] < 0 || c.num[i] > 0xFFFFFF))
                __builtin_trap();
        break;
    case com_command::reboot_later:
        if (c.delay_s < 0 || c.delay_s > 86400)
            __builtin_trap();
        break;
    default:
        break;
    }
    if (c.kind != com_command::ignore && c.head.compare(0, 3, "$1#") != 0)
        __builtin_trap();
    return 0;
}
