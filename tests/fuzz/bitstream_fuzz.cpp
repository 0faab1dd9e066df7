// bitstream_fuzz.cpp - parameter sets, ADTS headers, NAL scans and base64 of hostile input.
#include "bitstream.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exact-size copies so that any read past the input is caught.
    std::vector<uint8_t> nal(data, data + size);
    int length = (int)size;

    h264_sps_info h264;
    h264_parse_sps(nal.data(), length, &h264);
    int w = 0, h = 0;
    h264_sps_size(nal.data(), length, &w, &h);
    h265_sps_record h265;
    h265_parse_sps(nal.data(), length, &h265);
    h265_sps_size(nal.data(), length, &w, &h);

    nal_video_info info;
    info.scan(nal.data(), length);
    int codec = 0;
    info.get(&w, &h, &codec);

    adts_header adts;
    parse_adts_header(nal.data(), length, &adts);

    std::string text((const char *)data, size);
    uint32_t n = 0;
    delete[] base64_decode(text.c_str(), &n, true);
    return 0;
}
