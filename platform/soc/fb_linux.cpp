// fb_linux.cpp - the framebuffer seam over the device's /dev/fb0.
#include "fb_device.h"
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace soc {

namespace {

// The SoC framebuffer driver's "set alpha" request.
const unsigned long fbioput_alpha = _IOW('F', 0x5D, fb_alpha);

// Passes the seam's calls to the kernel driver through one descriptor, turning each reported
// failure into -1 or nullptr. The descriptor is -1 while closed, so an ioctl or mmap made before
// open fails in the kernel.
class linux_fb_device : public fb_device {
public:
    int open() override
    {
        fd = ::open("/dev/fb0", O_RDWR | O_CLOEXEC);
        return fd < 0 ? -1 : 0;
    }
    void close() override
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int get_var(fb_var_screeninfo *var) override { return ioctl(fd, FBIOGET_VSCREENINFO, var) ? -1 : 0; }
    int put_var(const fb_var_screeninfo &var) override
    {
        // FBIOPUT_VSCREENINFO writes the values the driver settled on back into its argument, so
        // it gets a copy; callers learn the result through get_var.
        fb_var_screeninfo v = var;
        return ioctl(fd, FBIOPUT_VSCREENINFO, &v) ? -1 : 0;
    }
    int get_fix(fb_fix_screeninfo *fix) override { return ioctl(fd, FBIOGET_FSCREENINFO, fix) ? -1 : 0; }
    void *map(size_t len) override
    {
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // mmap reports failure as MAP_FAILED, which is not a null pointer, so it is translated
        // here.
        return p == MAP_FAILED ? nullptr : p;
    }
    void unmap(void *addr, size_t len) override { munmap(addr, len); }
    int set_alpha(const fb_alpha &alpha) override
    {
        fb_alpha a = alpha;
        return ioctl(fd, fbioput_alpha, &a) ? -1 : 0;
    }

private:
    int fd = -1;
};

} // namespace

fb_device &linux_fb()
{
    static linux_fb_device dev;
    return dev;
}

} // namespace soc
