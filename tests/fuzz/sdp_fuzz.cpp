// sdp_fuzz.cpp - the media lines kept from a muxer's session description, and the DESCRIBE answer
// built around them.
#include "rtsp_sdp.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    if (size < 1)
        return 0;
    int stream = data[0] % 4 - 1;   // one out of range on either side
    std::string text((const char *)data + 1, size - 1);
    std::string kept = sdp_keep_media_lines(text);
    // Whole lines only, each one the text had.
    if (!kept.empty() && kept.compare(kept.size() - 2, 2, "\r\n") != 0)
        __builtin_trap();
    if (kept.size() > text.size())
        __builtin_trap();
    push_sdp(stream, data[0] & 4, data[0] & 8, text);
    std::string sdp = rtsp_build_sdp(stream);
    if (sdp.compare(0, 5, "v=0\r\n") != 0 || sdp.size() < 4 || sdp.compare(sdp.size() - 4, 4, "\r\n\r\n") != 0)
        __builtin_trap();
    return 0;
}
