// bitstream.cpp - Annex-B walk, SPS readers, ADTS header and base64. Every reader is bounded by
// its input: reads past the end give zero bits and sizes are range-checked before use.
#include "bitstream.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Larger pictures than this are refused rather than computed, so no size can overflow an int.
const int64_t max_picture_side = 16384;

// MSB-first reader over an unescaped H.264 RBSP.
struct bit_reader {
    const uint8_t *data;
    size_t length;
    size_t pos = 0; // in bits
    bool overrun = false;

    bit_reader(const uint8_t *d, size_t n) : data(d), length(n) {}

    uint32_t read(int n)
    {
        if (n <= 0)
            return 0;
        if (pos + (size_t)n > length * 8) {
            pos = length * 8;
            overrun = true;
            return 0;
        }
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos)
            v = (v << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }

    // Saturates at UINT32_MAX for the one code (32 leading zeros) that does not fit.
    uint32_t ue()
    {
        int zeros = 0;
        while (zeros < 32) {
            if (pos >= length * 8) {
                overrun = true;
                break;
            }
            if (read(1))
                break;
            ++zeros;
        }
        uint64_t v = ((uint64_t)1 << zeros) + read(zeros) - 1;
        return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    }

    int64_t se()
    {
        uint64_t k = ue();
        return (k & 1) ? (int64_t)((k + 1) / 2) : -(int64_t)(k / 2);
    }
};

// MSB-first reader over an escaped H.265 NAL unit; drops emulation-prevention bytes as it goes.
struct hevc_reader {
    const uint8_t *data;
    size_t length;
    size_t byte_pos = 0;
    int bits_left = 0;
    uint8_t cur = 0;
    int zero_bytes = 0;
    bool overrun = false;

    hevc_reader(const uint8_t *d, size_t n) : data(d), length(n) {}

    bool load()
    {
        while (byte_pos < length) {
            uint8_t b = data[byte_pos++];
            if (zero_bytes >= 2 && b == 0x03) {
                zero_bytes = 0;
                continue;
            }
            zero_bytes = b == 0 ? zero_bytes + 1 : 0;
            cur = b;
            bits_left = 8;
            return true;
        }
        overrun = true;
        return false;
    }

    uint32_t read(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (!bits_left && !load())
                return 0;
            --bits_left;
            v = (v << 1) | ((cur >> bits_left) & 1);
        }
        return v;
    }

    void skip(int n)
    {
        while (n > 0) {
            int step = n > 32 ? 32 : n;
            read(step);
            n -= step;
        }
    }

    uint32_t ue()
    {
        int zeros = 0;
        while (zeros < 32) {
            if (!bits_left && !load())
                break;
            if (read(1))
                break;
            ++zeros;
        }
        uint64_t v = ((uint64_t)1 << zeros) + read(zeros) - 1;
        return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    }
};

bool is_high_profile(uint32_t p)
{
    switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

void skip_scaling_list(bit_reader &br, int size)
{
    int64_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int64_t delta = br.se();
            next = ((last + delta) % 256 + 256) % 256;
        }
        if (next != 0)
            last = next;
    }
}

void parse_vui(bit_reader &br, h264_sps_info *info)
{
    if (br.read(1)) { // aspect_ratio_info_present_flag
        if (br.read(8) == 255) {
            br.read(16);
            br.read(16);
        }
    }
    if (br.read(1)) // overscan_info_present_flag
        br.read(1);
    if (br.read(1)) { // video_signal_type_present_flag
        br.read(3);
        br.read(1);
        if (br.read(1)) {
            br.read(8);
            br.read(8);
            br.read(8);
        }
    }
    if (br.read(1)) { // chroma_loc_info_present_flag
        br.ue();
        br.ue();
    }
    if (br.read(1)) { // timing_info_present_flag
        uint32_t units = br.read(32);
        uint32_t scale = br.read(32);
        uint32_t fixed = br.read(1);
        if (br.overrun || units == 0)
            return;
        uint32_t fps = scale / units;
        if (fixed)
            fps >>= 1;
        info->fps = fps > INT32_MAX ? INT32_MAX : (int)fps;
    }
}

// Reads the SPS fields up to frame_mbs_only_flag. full = with cropping and VUI.
int parse_h264_sps(const uint8_t *nal, int length, h264_sps_info *out, bool full)
{
    if (!nal || length <= 0 || !out)
        return 0;
    std::vector<uint8_t> rbsp(nal, nal + length);
    int n = length;
    remove_emulation_bytes(rbsp.data(), &n);
    bit_reader br(rbsp.data(), (size_t)n);

    br.read(1);
    br.read(2);
    if (br.read(5) != 7)
        return 0;
    h264_sps_info info = *out;
    uint32_t profile = br.read(8);
    info.profile_idc = (int)profile;
    br.read(8); // constraint flags and reserved bits
    info.level_idc = (int)br.read(8);
    br.ue(); // seq_parameter_set_id
    uint32_t chroma_format_idc = 1;
    if (is_high_profile(profile)) {
        chroma_format_idc = br.ue();
        if (chroma_format_idc > 3)
            return 0;
        if (chroma_format_idc == 3)
            br.read(1);
        br.ue();
        br.ue();
        br.read(1);
        if (br.read(1)) {
            int lists = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !br.overrun; ++i)
                if (br.read(1))
                    skip_scaling_list(br, i < 6 ? 16 : 64);
        }
    }
    br.ue(); // log2_max_frame_num_minus4
    uint32_t poc_type = br.ue();
    if (poc_type == 0) {
        br.ue();
    } else if (poc_type == 1) {
        br.read(1);
        br.se();
        br.se();
        uint32_t cycle = br.ue();
        // the standard allows 0..255; a larger count is a crafted unit, not a long loop
        if (cycle > 255)
            return 0;
        for (uint32_t i = 0; i < cycle && !br.overrun; ++i)
            br.se();
    }
    br.ue(); // max_num_ref_frames
    br.read(1);
    int64_t mbs_w = (int64_t)br.ue() + 1;
    int64_t map_h = (int64_t)br.ue() + 1;
    int frame_mbs_only = (int)br.read(1);
    if (br.overrun)
        return 0;
    int64_t width = mbs_w * 16;
    int64_t height = map_h * 16 * (full ? 2 - frame_mbs_only : 1);
    if (width > max_picture_side || height > max_picture_side)
        return 0;
    if (full) {
        if (!frame_mbs_only)
            br.read(1);
        br.read(1);
        if (br.read(1)) {
            int64_t left = br.ue(), right = br.ue(), top = br.ue(), bottom = br.ue();
            int64_t crop_x = 1, crop_y = 2 - frame_mbs_only;
            if (chroma_format_idc == 1) {
                crop_x = 2;
                crop_y = 2 * (2 - frame_mbs_only);
            } else if (chroma_format_idc == 2) {
                crop_x = 2;
            }
            int64_t cw = (left + right) * crop_x, ch = (top + bottom) * crop_y;
            if (br.overrun || cw >= width || ch >= height)
                return 0;
            width -= cw;
            height -= ch;
        }
        if (br.overrun)
            return 0;
        if (br.read(1))
            parse_vui(br, &info);
    }
    info.width = (int)width;
    info.height = (int)height;
    *out = info;
    return 1;
}

} // namespace

const uint8_t *find_start_code(const uint8_t *begin, const uint8_t *end)
{
    if (!begin || !end || end - begin < 3)
        return end;
    for (const uint8_t *p = begin; p + 2 < end; ++p) {
        if (p[2] > 1) {
            p += 2; // no start code can end at p[2]
            continue;
        }
        if (p[0] == 0 && p[1] == 0 && p[2] == 1)
            return p;
    }
    return end;
}

const uint8_t *find_nal_start(const uint8_t *begin, const uint8_t *end)
{
    const uint8_t *p = find_start_code(begin, end);
    if (p > begin && p < end && p[-1] == 0)
        return p - 1;
    return p;
}

nal_walker::nal_walker(const uint8_t *begin, const uint8_t *end) : p_(find_nal_start(begin, end)), end_(end) {}

int nal_walker::next(const uint8_t **nal, size_t *len)
{
    while (p_ && p_ < end_) {
        while (p_ < end_ && *p_ == 0)
            ++p_;
        if (p_ < end_)
            ++p_; // the 0x01 of the start code
        const uint8_t *next = find_nal_start(p_, end_);
        const uint8_t *unit = p_;
        p_ = next;
        if (next > unit) {
            *nal = unit;
            *len = (size_t)(next - unit);
            return 1;
        }
    }
    return 0;
}

void remove_emulation_bytes(uint8_t *buffer, int *length)
{
    if (!buffer || !length || *length <= 0)
        return;
    int zeros = 0, out = 0;
    for (int i = 0; i < *length; ++i) {
        uint8_t b = buffer[i];
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        buffer[out++] = b;
    }
    *length = out;
}

int h264_parse_sps(const uint8_t *nal, int length, h264_sps_info *info)
{
    return parse_h264_sps(nal, length, info, true);
}

int h264_sps_size(const uint8_t *nal, int length, int *width, int *height)
{
    h264_sps_info info;
    if (!width || !height || !parse_h264_sps(nal, length, &info, false))
        return 0;
    *width = info.width;
    *height = info.height;
    return 1;
}

int h265_parse_sps(const uint8_t *nal, int length, h265_sps_record *out)
{
    if (!nal || !out || length < 20)
        return 0;
    hevc_reader br(nal + 2, (size_t)length - 2);
    h265_sps_record r;
    r.vps_id = (int)br.read(4);
    r.max_sub_layers_minus1 = (int)br.read(3);
    if (r.max_sub_layers_minus1 >= 7)
        return 0;
    r.temporal_id_nesting = (int)br.read(1);

    r.profile_space = (int)br.read(2);
    r.tier_flag = (int)br.read(1);
    r.profile_idc = (int)br.read(5);
    br.skip(32 + 4 + 44);
    r.level_idc = (int)br.read(8);
    int sub = r.max_sub_layers_minus1;
    bool profile_present[8] = {}, level_present[8] = {};
    for (int i = 0; i < sub; ++i) {
        profile_present[i] = br.read(1);
        level_present[i] = br.read(1);
    }
    if (sub > 0)
        for (int i = sub; i < 8; ++i)
            br.read(2);
    for (int i = 0; i < sub; ++i) {
        if (profile_present[i])
            br.skip(88);
        if (level_present[i])
            br.read(8);
    }

    uint32_t sps_id = br.ue();
    if (sps_id > 15)
        return 0;
    r.sps_id = (int)sps_id;
    uint32_t chroma = br.ue();
    if (chroma > 3)
        return 0;
    r.chroma_format_idc = (int)chroma;
    if (chroma == 3)
        r.separate_colour_plane = (int)br.read(1);
    uint32_t w = br.ue(), h = br.ue();
    if (w == 0 || h == 0 || w > max_picture_side || h > max_picture_side)
        return 0;
    r.width = (int)w;
    r.height = (int)h;
    if (br.read(1)) {
        // read but not applied: the size reported is the coded size
        uint32_t o[4];
        for (auto &v : o)
            v = br.ue();
        r.conf_win_left = (int)(o[0] > INT32_MAX ? INT32_MAX : o[0]);
        r.conf_win_right = (int)(o[1] > INT32_MAX ? INT32_MAX : o[1]);
        r.conf_win_top = (int)(o[2] > INT32_MAX ? INT32_MAX : o[2]);
        r.conf_win_bottom = (int)(o[3] > INT32_MAX ? INT32_MAX : o[3]);
    }
    uint32_t luma = br.ue(), chroma_depth = br.ue();
    if (br.overrun || luma > 8 || chroma_depth > 8)
        return 0;
    r.bit_depth_luma_minus8 = (int)luma;
    r.bit_depth_chroma_minus8 = (int)chroma_depth;
    if (luma != chroma_depth)
        return 0;
    *out = r;
    return 1;
}

int h265_sps_size(const uint8_t *nal, int length, int *width, int *height)
{
    h265_sps_record r;
    if (!width || !height || !h265_parse_sps(nal, length, &r))
        return 0;
    *width = r.width;
    *height = r.height;
    return 1;
}

void nal_video_info::clear()
{
    width_ = height_ = codec_ = 0;
}

void nal_video_info::scan(const uint8_t *data, int length)
{
    if (!data || length <= 0)
        return;
    nal_walker walk(data, data + length);
    const uint8_t *nal;
    size_t len;
    while (walk.next(&nal, &len)) {
        int ilen = len > INT32_MAX ? INT32_MAX : (int)len;
        if ((nal[0] & 0x1f) == 7) {
            codec_ = 96;
            h264_sps_info info;
            if (h264_parse_sps(nal, ilen, &info)) {
                width_ = info.width;
                height_ = info.height;
            }
            return;
        }
        if ((nal[0] >> 1) == 33) {
            codec_ = 265;
            int w, h;
            if (h265_sps_size(nal, ilen, &w, &h)) {
                width_ = w;
                height_ = h;
            }
        }
    }
}

void nal_video_info::get(int *width, int *height, int *codec) const
{
    if (width)
        *width = width_;
    if (height)
        *height = height_;
    if (codec)
        *codec = codec_;
}

int parse_adts_header(const uint8_t *d, int length, adts_header *h)
{
    if (!h)
        return 0;
    memset(h, 0, sizeof *h);
    if (!d || length <= 6 || d[0] != 0xFF || d[1] < 0xF0)
        return 0;
    h->id = (d[1] >> 3) & 1;
    h->layer = (d[1] >> 1) & 3;
    h->protection_absent = d[1] & 1;
    h->profile = (d[2] >> 6) & 3;
    h->sampling_frequency_index = (d[2] >> 2) & 0xF;
    h->private_bit = (d[2] >> 1) & 1;
    h->channel_configuration = ((d[2] & 1) << 2) | ((d[3] >> 6) & 3);
    h->original_copy = (d[3] >> 5) & 1;
    h->home = (d[3] >> 4) & 1;
    h->copyright_identification_bit = (d[3] >> 3) & 1;
    h->copyright_identification_start = (d[3] >> 2) & 1;
    h->aac_frame_length = ((d[3] & 3) << 11) | (d[4] << 3) | (d[5] >> 5);
    h->adts_buffer_fullness = ((d[5] & 0x1F) << 6) | (d[6] >> 2);
    h->number_of_raw_data_blocks = d[6] & 3;
    return h->layer == 0 && h->aac_frame_length > 6 && length >= h->aac_frame_length;
}

namespace {

uint8_t b64_table[256];
std::once_flag b64_once;

void b64_build()
{
    memset(b64_table, 128, sizeof b64_table);
    for (int i = 0; i < 26; ++i) {
        b64_table['A' + i] = (uint8_t)i;
        b64_table['a' + i] = (uint8_t)(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        b64_table['0' + i] = (uint8_t)(52 + i);
    b64_table[(uint8_t)'+'] = 62;
    b64_table[(uint8_t)'/'] = 63;
    b64_table[(uint8_t)'='] = 0;
}

const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

void base64_init()
{
    std::call_once(b64_once, b64_build);
}

uint8_t *base64_decode(const char *text, uint32_t *length, bool strip_trailing_zeros)
{
    base64_init();
    size_t n = text ? strlen(text) : 0;
    std::vector<uint8_t> out;
    out.reserve(n / 4 * 3);
    // i + 3 < n: a text shorter than one group decodes to nothing instead of reading past its end
    for (size_t i = 0; i + 3 < n; i += 4) {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            uint8_t c = b64_table[(uint8_t)text[i + k]];
            v = (v << 6) | (c == 128 ? 0 : c);
        }
        out.push_back((uint8_t)(v >> 16));
        out.push_back((uint8_t)(v >> 8));
        out.push_back((uint8_t)v);
    }
    if (strip_trailing_zeros)
        while (!out.empty() && out.back() == 0)
            out.pop_back();
    uint8_t *res = new uint8_t[out.size() + 1];
    if (!out.empty())
        memcpy(res, out.data(), out.size());
    res[out.size()] = 0;
    if (length)
        *length = (uint32_t)out.size();
    return res;
}

char *base64_encode(const uint8_t *bytes, uint32_t length)
{
    if (!bytes)
        length = 0;
    size_t groups = ((size_t)length + 2) / 3;
    char *res = new char[groups * 4 + 1];
    char *o = res;
    for (uint32_t i = 0; i < length; i += 3) {
        uint32_t rest = length - i;
        uint32_t v = (uint32_t)bytes[i] << 16;
        if (rest > 1)
            v |= (uint32_t)bytes[i + 1] << 8;
        if (rest > 2)
            v |= bytes[i + 2];
        *o++ = b64_alphabet[(v >> 18) & 63];
        *o++ = b64_alphabet[(v >> 12) & 63];
        *o++ = rest > 1 ? b64_alphabet[(v >> 6) & 63] : '=';
        *o++ = rest > 2 ? b64_alphabet[v & 63] : '=';
    }
    *o = 0;
    return res;
}

