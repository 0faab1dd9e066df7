// fb_plane.h - the overlay plane: the framebuffer memory on a PC (shared memory), which the soft
// SoC blends on top of the HDMI output. Pixels are ARGB8888, rows top-down, no padding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace soc {

// Maps a zeroed plane of width x height pixels, replacing an earlier one; nullptr for a size of 0
// or above 4096 x 4096, or when no memory can be had. The memory stays valid until fb_plane_close.
uint32_t *fb_plane_open(uint32_t width, uint32_t height, size_t *bytes);
void fb_plane_close();
// A copy of the plane for the compositor; false when none is open.
bool fb_plane_read(std::vector<uint32_t> *pixels, uint32_t *width, uint32_t *height);

} // namespace soc
