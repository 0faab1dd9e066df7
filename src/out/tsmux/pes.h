// pes.h - elementary-stream formats and the cutting of one access unit into PES packets.
#pragma once

#include "tsmux/block.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t tsm_fourcc(const char (&c)[5])
{
    return (uint32_t)(uint8_t)c[0] | (uint32_t)(uint8_t)c[1] << 8 | (uint32_t)(uint8_t)c[2] << 16 |
           (uint32_t)(uint8_t)c[3] << 24;
}

enum { es_video = 1, es_audio = 2, es_subtitle = 3 };

struct es_format {
    int category = 0;
    uint32_t codec = 0;
    int id = -1;
    std::string language;
    std::vector<std::string> extra_languages;
    int sample_rate = 0;
    int channels = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> extra;
};

constexpr int pes_payload_max = 65500;
constexpr int pes_header_max = 50;
// The access unit delimiter put in front of H.264 pictures: primary_pic_type 7 (any slice type)
// followed by the RBSP stop bit, which every decoder accepts.
extern const uint8_t h264_aud[6];

// Writes a PES header into hdr (pes_header_max bytes) for a payload of payload_size bytes; pts
// and dts are 90 kHz values, negative for absent. Returns the header's length.
int pes_write_header(uint8_t *hdr, int64_t pts, int64_t dts, const es_format *fmt, int stream_id,
                     bool mpeg2, bool alignment, int header_size, size_t payload_size);

// Turns the access unit b into PES packets appended to out; b is consumed. 0, or -1 when memory
// ran out (the access unit is dropped).
int es_to_pes(block_chain *out, tsm_block *b, const es_format *fmt, int stream_id, bool mpeg2,
              bool alignment, int header_size, int max_pes_size);
