// fb.h - the framebuffer surface of the overlay: opened at the overlay's size with per-pixel
// alpha, filled from a whole ARGB1555 picture as ARGB8888.
#pragma once
#include <cstddef>
#include <cstdint>

int fb_open(int width, int height);
// 0, or -1 when not open.
int fb_close();
// Converts byte_count / 2 ARGB1555 pixels into the mapping from its start, never past its end;
// 0, or -1 when not open.
int fb_blit(const uint8_t *pixels, size_t byte_count);

uint32_t argb1555_to_8888(uint16_t pixel);
uint16_t argb8888_to_1555(uint32_t pixel);
