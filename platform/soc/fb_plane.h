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
// How the plane mixes: off makes it opaque; with pixel alpha each pixel's alpha byte counts,
// scaled by the global alpha; without, the global alpha alone.
void fb_plane_set_alpha(bool enable, bool pixel_alpha, uint8_t global_alpha);
// A copy of the plane for the compositor, alpha bytes as they mix; false when none is open.
bool fb_plane_read(std::vector<uint32_t> *pixels, uint32_t *width, uint32_t *height);

} // namespace soc
