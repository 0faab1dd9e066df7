// fbwnd.h - the on-screen overlay: address lines, four user items (text, clock, scrolling text,
// picture), the no-signal picture and the sound level bars, redrawn whole every 200 ms onto the
// framebuffer above the video.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "vexa_buffer.h"

// Opens the framebuffer at the size (above 1920 x 1080: 1920 x 1080) and starts the redraw thread.
int fbwnd_open(int width, int height);
// Stops the redraw thread and closes the framebuffer.
int fbwnd_close();
// Draws the whole overlay once: -1 (nothing drawn) without the font file, else 0.
int fbwnd_update(int force);

// A 24-bit canvas (blue, green, red, rows top-down) and its ARGB1555 copy.
class osd_canvas {
public:
    vexa::shared_buffer rgb;
    vexa::shared_buffer argb;
    int width = 0, height = 0;

    // Both buffers at the size, rgb all key colour.
    void init(int w, int h);
    // A w x h picture with its top-left corner at (x, y), cut at the right and bottom edges;
    // nothing when (x, y) lies outside.
    void blit(int x, int y, int w, int h, const uint8_t *pixels);
    void blit(int x, int y, const vexa::shared_buffer &picture);
    // rgb to argb with the key transparent; rgb is released.
    void to16();
};

void bgr24_to_argb1555_key(const uint8_t *pixels, int width, int height, uint8_t *out, uint32_t key);

// What the overlay reads besides the settings; tests point it elsewhere. Setting them forgets the
// no-signal image, so the next pass builds it again.
struct osd_sources {
    std::string lost_bmp = "/tmp/lost.bmp";
    std::string eth0_lease = "/tmp/eth0_dhcp_ip";
    std::string wlan0_lease = "/tmp/wlan0_dhcp_ip";
    // Window state and sound level as the player answers them (0, or -1 without an open input).
    int (*window_playing)(int wnd, int *playing) = nullptr;
    int (*window_level)(int wnd, int *level) = nullptr;
};
void fbwnd_set_sources(const osd_sources &sources);
// The overlay lock (recursive): tests hold it to keep the redraw thread out between their passes.
std::recursive_mutex &fbwnd_lock();
// The text a clock item last showed (the settings text is left as the user set it).
std::string fbwnd_clock_text(int item);
