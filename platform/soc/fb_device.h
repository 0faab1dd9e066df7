// fb_device.h - the framebuffer driver seam: the Linux framebuffer calls the overlay makes, plus the
// SoC driver's per-pixel alpha control. The device uses /dev/fb0; a PC uses the soft plane.
#pragma once
#include <cstddef>
#include <cstdint>
#include <linux/fb.h>
#include <memory>

namespace soc {

// The driver's alpha control record (12 bytes): alpha on, pixel alpha channel on, the alpha for
// pixels whose alpha bit is 0 and 1, and the global alpha.
struct fb_alpha {
    uint32_t alpha_enable = 0;
    uint32_t alpha_channel = 0;
    uint8_t alpha0 = 0, alpha1 = 0, global_alpha = 0, reserved = 0;
};
static_assert(sizeof(fb_alpha) == 12, "the driver takes a 12-byte alpha record");

class fb_device {
public:
    virtual ~fb_device() {}
    // Each returns 0, or -1 on failure.
    virtual int open() = 0;
    virtual void close() = 0;
    virtual int get_var(fb_var_screeninfo *var) = 0;
    virtual int put_var(const fb_var_screeninfo &var) = 0;
    virtual int get_fix(fb_fix_screeninfo *fix) = 0;
    virtual void *map(size_t len) = 0; // nullptr on failure
    virtual void unmap(void *addr, size_t len) = 0;
    virtual int set_alpha(const fb_alpha &alpha) = 0;
};

// "/dev/fb0" through its ioctls and mmap.
fb_device &linux_fb();
// The same over another node, its requests through ioctl_fn (nullptr: ioctl(2)): tests drive it
// over a file standing in for the driver's memory, the driver's answers faked.
using fb_ioctl_fn = int (*)(int fd, unsigned long request, void *arg);
std::unique_ptr<fb_device> make_linux_fb(const char *path, fb_ioctl_fn ioctl_fn = nullptr);
// The driver's per-pixel alpha request.
extern const unsigned long fb_ioctl_put_alpha;
// Whether this run draws on the device's framebuffer rather than the soft plane: when fb_path
// exists and the program runs outside a devbox. A devbox's HDMI is the soft SoC's, and its
// /dev/fb0 a plain file.
bool use_linux_fb(bool in_devbox, const char *fb_path = "/dev/fb0");
// The soft plane of fb_plane.h, answering as a 32-bit ARGB8888 driver would.
fb_device &soft_fb();

// The process's framebuffer: the program installs one at start; the soft plane until then.
fb_device &get_fb();
void set_fb(fb_device *dev);

} // namespace soc
