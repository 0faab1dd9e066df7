// bmp.h - 24-bit uncompressed Windows bitmaps for the overlay and the picture uploads: checked,
// then loaded as 3-byte pixels (blue, green, red), rows top-down, without padding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vexa_buffer.h"

// Pictures larger than the largest overlay are refused.
const int bmp_width_max = 1920;
const int bmp_height_max = 1080;
// Largest file taken: the largest picture's padded rows, plus room before them for any info
// header and colour table (writers put 54 to a few hundred bytes there) and for trailing bytes.
const size_t bmp_file_max = ((size_t)bmp_width_max * 3 + 3) / 4 * 4 * bmp_height_max + 65536;

// 1 when the bytes hold a whole 24-bit uncompressed bitmap of 1..1920 x 1..1080 pixels (stored
// bottom-up) whose pixel rows lie within the bytes, and no more than bmp_file_max bytes, storing
// its size; else 0 after a message.
int bmp_check(const uint8_t *bytes, size_t len, int *width, int *height);

// Reads the size of the bitmap at path into width and height (either may be null); with pixels,
// also its pixel rows. pixels holds *width x *height x 3 bytes, the size an earlier call gave: a
// file whose size no longer matches is refused. 0, or -1 for a file bmp_check would refuse.
int bmp_load(uint8_t *pixels, int *width, int *height, const char *path);

// The picture of a name as given, else "/box/" + name; out keeps width and height 0 when
// neither loads.
void osd_load_bmp(vexa::shared_buffer &out, const std::string &name);
