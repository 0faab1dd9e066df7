// qvb_format.cpp - the private stream's little-endian frame and fragment headers.
#include "qvb_format.h"

namespace {

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

} // namespace

void qvb_write_header(const qvb_frame_header &h, uint8_t out[16])
{
    put32(out, h.length);
    out[4] = h.version;
    out[5] = h.type;
    out[6] = h.channel;
    out[7] = h.flag;
    put32(out + 8, (uint32_t)((uint64_t)h.pts & 0xffffffffu));
    put32(out + 12, (uint32_t)((uint64_t)h.pts >> 32));
}

qvb_frame_header qvb_read_header(const uint8_t in[16])
{
    qvb_frame_header h;
    h.length = get32(in);
    h.version = in[4];
    h.type = in[5];
    h.channel = in[6];
    h.flag = in[7];
    h.pts = (int64_t)((uint64_t)get32(in + 8) | (uint64_t)get32(in + 12) << 32);
    return h;
}

void jqv_write_header(const jqv_fragment_header &h, uint8_t out[24])
{
    qvb_write_header(h.frame, out);
    put32(out + 16, h.count);
    put32(out + 20, h.index);
}

jqv_fragment_header jqv_read_header(const uint8_t in[24])
{
    jqv_fragment_header h;
    h.frame = qvb_read_header(in);
    h.count = get32(in + 16);
    h.index = get32(in + 20);
    return h;
}

bool qvb_type_playable(uint8_t type)
{
    return type == qvb_type_h264 || type == qvb_type_h265 || type == qvb_type_g711a || type == qvb_type_aac;
}

uint32_t qvb_package_size(uint32_t setting)
{
    if (setting == 0)
        return 1400;
    if (setting < qvb_min_package_size)
        return qvb_min_package_size;
    return setting > qvb_max_package_size ? qvb_max_package_size : setting;
}
