// fb_plane.cpp - the overlay plane as an anonymous shared-memory mapping, as the framebuffer
// driver would map its video memory.
#include "fb_plane.h"
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace soc {

namespace {
std::mutex plane_lock;
uint32_t *plane_pixels = nullptr;
size_t plane_bytes = 0;
uint32_t plane_w = 0, plane_h = 0;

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
    unmap_locked();
    int fd = memfd_create("fb0", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    size_t len = (size_t)width * height * 4;
    void *p = MAP_FAILED;
    if (ftruncate(fd, (off_t)len) == 0)
        p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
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

bool fb_plane_read(std::vector<uint32_t> *pixels, uint32_t *width, uint32_t *height)
{
    std::lock_guard<std::mutex> g(plane_lock);
    if (!plane_pixels)
        return false;
    pixels->assign(plane_pixels, plane_pixels + (size_t)plane_w * plane_h);
    *width = plane_w;
    *height = plane_h;
    return true;
}

} // namespace soc
