// fb_linux.cpp - the framebuffer seam over the device's /dev/fb0.
#include "fb_device.h"
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace soc {

// The SoC framebuffer driver's "set alpha" request.
const unsigned long fb_ioctl_put_alpha = _IOW('F', 0x5D, fb_alpha);

namespace {

// ioctl is declared with variable arguments, so its address does not fit fb_ioctl_fn; this wrapper
// gives it the fixed three-argument form.
int system_ioctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}

class linux_fb_device : public fb_device {
public:
    linux_fb_device(const char *path, fb_ioctl_fn fn) : path(path), request(fn ? fn : system_ioctl) {}
    ~linux_fb_device() override { close(); }

    int open() override
    {
        // A second open first gives up the earlier descriptor, which would otherwise leak.
        close();
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        return fd < 0 ? -1 : 0;
    }
    void close() override
    {
        if (fd >= 0)
            ::close(fd);
        // With -1 stored, a repeated close, such as the destructor's after an explicit one, does
        // nothing.
        fd = -1;
    }
    int get_var(fb_var_screeninfo *var) override { return request(fd, FBIOGET_VSCREENINFO, var) ? -1 : 0; }
    int put_var(const fb_var_screeninfo &var) override
    {
        // The request takes a writable record and the kernel may store the values it settled on,
        // so a copy goes in; a caller that needs them calls get_var afterwards.
        fb_var_screeninfo v = var;
        return request(fd, FBIOPUT_VSCREENINFO, &v) ? -1 : 0;
    }
    int get_fix(fb_fix_screeninfo *fix) override { return request(fd, FBIOGET_FSCREENINFO, fix) ? -1 : 0; }
    void *map(size_t len) override
    {
        // MAP_SHARED makes stores reach the framebuffer itself. The mapping outlives close(), so
        // it has to be ended by unmap with the same length.
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    void unmap(void *addr, size_t len) override { munmap(addr, len); }
    int set_alpha(const fb_alpha &alpha) override
    {
        fb_alpha a = alpha;
        return request(fd, fb_ioctl_put_alpha, &a) ? -1 : 0;
    }

private:
    const std::string path;
    const fb_ioctl_fn request;
    int fd = -1;
};

} // namespace

fb_device &linux_fb()
{
    static linux_fb_device dev("/dev/fb0", nullptr);
    return dev;
}

std::unique_ptr<fb_device> make_linux_fb(const char *path, fb_ioctl_fn ioctl_fn)
{
    return std::unique_ptr<fb_device>(new linux_fb_device(path, ioctl_fn));
}

bool use_linux_fb(bool in_devbox, const char *fb_path)
{
    // A null path counts as no framebuffer and is tested before access sees it.
    return !in_devbox && fb_path && access(fb_path, F_OK) == 0;
}

} // namespace soc
