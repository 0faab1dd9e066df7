// reader_options_fuzz.cpp - the reader's own options cut off an input URL a user typed.
#include "tiny_stream_reader.h"
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string url((const char *)data, size);
    const std::string given = url;
    int64_t audio = 0, video = 0;
    reader_cut_options(url, &audio, &video);
    // Either untouched, or cut at the last "?"; delays within their bound.
    if (url != given && url != given.substr(0, given.rfind('?')))
        __builtin_trap();
    const int64_t bound = 1000000000000LL;
    if (audio < -bound || audio > bound || video < -bound || video > bound)
        __builtin_trap();
    return 0;
}
