// bitstream.h - small stateless parsers of what the inputs receive: Annex-B NAL walk, H.264/H.265
// SPS size readers, the ADTS header, the base64 codec of Basic authentication, and hexadecimal
// byte pairs.
#pragma once
#include <cstddef>
#include <cstdint>

// First 00 00 01 at or after begin, or end when there is none. Never reads at or past end.
const uint8_t *find_start_code(const uint8_t *begin, const uint8_t *end);
// Like find_start_code, but on the first 00 of a four-byte start code 00 00 00 01.
const uint8_t *find_nal_start(const uint8_t *begin, const uint8_t *end);

// Walks the NAL units of an Annex-B buffer; each unit starts at its header byte.
class nal_walker {
public:
    nal_walker(const uint8_t *begin, const uint8_t *end);
    // 1 and the next unit [*nal, *nal + *len), or 0 at the end.
    int next(const uint8_t **nal, size_t *len);

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// Removes in place every 0x03 that follows two 0x00 bytes; lowers *length by one for each.
void remove_emulation_bytes(uint8_t *buffer, int *length);

struct h264_sps_info {
    int profile_idc = 0;
    int level_idc = 0;
    int width = 0;
    int height = 0;
    int fps = 0;
};

// 1 when the NAL unit (starting at its header byte) is an H.264 SPS and was read, else 0 with
// *info untouched.
int h264_parse_sps(const uint8_t *nal, int length, h264_sps_info *info);
// Coded size from the macroblock counts only (no field or cropping handling).
int h264_sps_size(const uint8_t *nal, int length, int *width, int *height);

struct h265_sps_record {
    int vps_id = 0;
    int max_sub_layers_minus1 = 0;
    int temporal_id_nesting = 0;
    int profile_space = 0;
    int tier_flag = 0;
    int profile_idc = 0;
    int level_idc = 0;
    int sps_id = 0;
    int chroma_format_idc = 0;
    int separate_colour_plane = 0;
    int width = 0;
    int height = 0;
    int conf_win_left = 0, conf_win_right = 0, conf_win_top = 0, conf_win_bottom = 0;
    int bit_depth_luma_minus8 = 0;
    int bit_depth_chroma_minus8 = 0;
};

// 1 when the SPS was read up to the bit depths and the luma and chroma depths are equal.
int h265_parse_sps(const uint8_t *nal, int length, h265_sps_record *rec);
// 1 and the coded size when h265_parse_sps succeeds, else 0 and nothing stored.
int h265_sps_size(const uint8_t *nal, int length, int *width, int *height);

// Finds the codec (96 H.264, 265 H.265) and the picture size in a buffer of Annex-B data.
class nal_video_info {
public:
    void clear();
    void scan(const uint8_t *data, int length);
    void get(int *width, int *height, int *codec) const;

private:
    int width_ = 0;
    int height_ = 0;
    int codec_ = 0;
};

struct adts_header {
    int id;
    int layer;
    int protection_absent;
    int profile;
    int sampling_frequency_index;
    int private_bit;
    int channel_configuration;
    int original_copy;
    int home;
    int copyright_identification_bit;
    int copyright_identification_start;
    int aac_frame_length;
    int adts_buffer_fullness;
    int number_of_raw_data_blocks;
};

// 1 when data holds a valid ADTS header and the whole frame, else 0; *h is zeroed first.
int parse_adts_header(const uint8_t *data, int length, adts_header *h);

void base64_init();
// A new[] array the caller delete[]s, never null; *length its size. Only whole groups of four
// characters are decoded; strip_trailing_zeros removes trailing zero bytes (what padding made).
uint8_t *base64_decode(const char *text, uint32_t *length, bool strip_trailing_zeros);
// A new[] zero-terminated text with "=" padding.
char *base64_encode(const uint8_t *bytes, uint32_t length);

