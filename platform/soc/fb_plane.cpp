// fb_plane.cpp - the overlay plane as an anonymous shared-memory mapping, as the framebuffer
// driver would map its video memory, and the soft framebuffer driver over it.
#include "fb_device.h"
#include "fb_plane.h"
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace soc {

namespace {
// Keeps one process-wide plane of pixels and offers it in two ways: the fb_plane functions open,
// mix and copy it, and a soft framebuffer device maps it on behalf of its caller. A caller opens
// the device, may change the mode, then maps; the pixels it draws reach the compositor through
// fb_plane_read. plane_lock guards the plane's address, size and alpha settings, while the device
// has its own lock, taken before plane_lock. get_fb hands out the soft device until set_fb
// installs another.
std::mutex plane_lock;
uint32_t *plane_pixels = nullptr;
size_t plane_bytes = 0;
uint32_t plane_w = 0, plane_h = 0;
bool plane_alpha_on = true, plane_pixel_alpha = true;
uint8_t plane_global_alpha = 255;

// The caller holds plane_lock. Pointer and size are cleared together, so a second call does
// nothing and fb_plane_read sees no plane.
void unmap_locked()
{
    if (plane_pixels)
        munmap(plane_pixels, plane_bytes);
    plane_pixels = nullptr;
    plane_bytes = 0;
    plane_w = plane_h = 0;
}
} // namespace

uint32_t *fb_plane_open(uint32_t width, uint32_t height, size_t *bytes)
{
    if (width == 0 || height == 0 || width > 4096 || height > 4096)
        return nullptr;
    std::lock_guard<std::mutex> g(plane_lock);
    // The old plane goes before the new one is made: a failure below leaves no plane at all,
    // whereas a size refused above leaves the old one in place.
    unmap_locked();
    int fd = memfd_create("fb0", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    size_t len = (size_t)width * height * 4;
    void *p = MAP_FAILED;
    // Growing an empty memfd fills it with zeros, so the plane starts cleared; 1920 x 1080 takes
    // 8294400 bytes.
    if (ftruncate(fd, (off_t)len) == 0)
        p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the memory alive without the descriptor.
    close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    plane_pixels = (uint32_t *)p;
    plane_bytes = len;
    plane_w = width;
    plane_h = height;
    if (bytes)
        *bytes = len;
    return plane_pixels;
}

void fb_plane_close()
{
    std::lock_guard<std::mutex> g(plane_lock);
    unmap_locked();
}

void fb_plane_set_alpha(bool enable, bool pixel_alpha, uint8_t global_alpha)
{
    std::lock_guard<std::mutex> g(plane_lock);
    plane_alpha_on = enable;
    plane_pixel_alpha = pixel_alpha;
    plane_global_alpha = global_alpha;
}

bool fb_plane_read(std::vector<uint32_t> *pixels, uint32_t *width, uint32_t *height)
{
    std::lock_guard<std::mutex> g(plane_lock);
    if (!plane_pixels)
        return false;
    pixels->assign(plane_pixels, plane_pixels + (size_t)plane_w * plane_h);
    *width = plane_w;
    *height = plane_h;
    // At these settings the mix would give back each pixel's own alpha, so the copy is already
    // right.
    if (plane_alpha_on && plane_pixel_alpha && plane_global_alpha == 255)
        return true;
    for (uint32_t &px : *pixels) {
        // Alpha off forces 255; pixel alpha is scaled, so 128 under a global alpha of 128 gives
        // 16384 / 255 = 64; otherwise the global value replaces the pixel's byte.
        uint32_t a = !plane_alpha_on ? 255
                     : plane_pixel_alpha ? (px >> 24) * plane_global_alpha / 255
                                         : plane_global_alpha;
        px = (px & 0xFFFFFF) | (a << 24);
    }
    return true;
}

namespace {

// A driver fixed at 32 bits per pixel (ARGB8888) whose video memory is the plane.
class soft_fb_device : public fb_device {
public:
    soft_fb_device()
    {
        memset(&var, 0, sizeof var);
        set_size(1920, 1080);
    }
    int open() override
    {
        std::lock_guard<std::mutex> g(lock);
        if (is_open)
            return -1; // one opener, as the overlay is
        is_open = true;
        return 0;
    }
    void close() override
    {
        std::lock_guard<std::mutex> g(lock);
        is_open = false;
    }
    int get_var(fb_var_screeninfo *v) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (!is_open)
            return -1;
        *v = var;
        return 0;
    }
    int put_var(const fb_var_screeninfo &v) override
    {
        std::lock_guard<std::mutex> g(lock);
        // A mode change is refused while mapped, since the plane was sized from the virtual size.
        // Depth and colour layout in v are ignored, as the driver has one format.
        if (!is_open || v.xres == 0 || v.yres == 0 || v.xres > 4096 || v.yres > 4096 ||
            v.xres_virtual < v.xres || v.yres_virtual < v.yres || v.xres_virtual > 4096 ||
            v.yres_virtual > 4096 || mapped)
            return -1;
        // set_size makes the virtual size equal the visible one, so the requested virtual size
        // must be stored after it.
        set_size(v.xres, v.yres);
        var.xres_virtual = v.xres_virtual;
        var.yres_virtual = v.yres_virtual;
        return 0;
    }
    int get_fix(fb_fix_screeninfo *f) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (!is_open)
            return -1;
        memset(f, 0, sizeof *f);
        strncpy(f->id, "soft fb0", sizeof f->id - 1);
        f->smem_len = var.xres_virtual * var.yres_virtual * 4;
        f->type = FB_TYPE_PACKED_PIXELS;
        f->visual = FB_VISUAL_TRUECOLOR;
        f->line_length = var.xres_virtual * 4;
        return 0;
    }
    void *map(size_t len) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (!is_open || mapped || len == 0 || len > (size_t)var.xres_virtual * var.yres_virtual * 4)
            return nullptr;
        void *p = fb_plane_open(var.xres_virtual, var.yres_virtual, nullptr);
        mapped = p != nullptr;
        return p;
    }
    void unmap(void *addr, size_t len) override
    {
        std::lock_guard<std::mutex> g(lock);
        // addr and len are not used: the whole plane is closed, even if the device was closed
        // before.
        if (mapped)
            fb_plane_close();
        mapped = false;
    }
    int set_alpha(const fb_alpha &a) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (!is_open)
            return -1;
        fb_plane_set_alpha(a.alpha_enable != 0, a.alpha_channel != 0, a.global_alpha);
        return 0;
    }

private:
    void set_size(uint32_t w, uint32_t h)
    {
        var.xres = var.xres_virtual = w;
        var.yres = var.yres_virtual = h;
        var.bits_per_pixel = 32;
        var.transp = {24, 8, 0};
        var.red = {16, 8, 0};
        var.green = {8, 8, 0};
        var.blue = {0, 8, 0};
    }

    std::mutex lock;
    fb_var_screeninfo var;
    bool is_open = false;
    bool mapped = false;
};

fb_device *current_fb = nullptr;

} // namespace

fb_device &soft_fb()
{
    static soft_fb_device dev;
    return dev;
}

fb_device &get_fb()
{
    return current_fb ? *current_fb : soft_fb();
}

void set_fb(fb_device *dev)
{
    // The pointer is kept, not owned; nullptr brings back the soft plane.
    current_fb = dev;
}

} // namespace soc
