// fb.cpp - the framebuffer surface over the fb seam (/dev/fb0 on the device, the soft plane on a PC).
#include "fb.h"
#include "soc/fb_device.h"
#include <cstdio>
#include <cstring>

namespace {
bool fb_is_open = false;
void *fb_mem = nullptr;
size_t fb_mem_len = 0;
fb_var_screeninfo vinfo = [] {
    fb_var_screeninfo v;
    memset(&v, 0, sizeof v);
    v.xres = v.xres_virtual = 1920;
    v.yres = v.yres_virtual = 1080;
    return v;
}();

void print_finfo(const fb_fix_screeninfo &f)
{
    printf("Printing finfo:\n");
    printf("tsmem_start = %p\n", (void *)f.smem_start);
    printf("tsmem_len = %d\n", (int)f.smem_len);
    printf("ttype = %d\n", (int)f.type);
    printf("ttype_aux = %d\n", (int)f.type_aux);
    printf("tvisual = %d\n", (int)f.visual);
    printf("txpanstep = %d\n", (int)f.xpanstep);
    printf("typanstep = %d\n", (int)f.ypanstep);
    printf("tywrapstep = %d\n", (int)f.ywrapstep);
    printf("tline_length = %d\n", (int)f.line_length);
    printf("tmmio_start = %p\n", (void *)f.mmio_start);
    printf("tmmio_len = %d\n", (int)f.mmio_len);
    printf("taccel = %d\n", (int)f.accel);
}

void print_vinfo(const fb_var_screeninfo &v)
{
    printf("Printing vinfo:\n");
    printf("txres: %d\n", (int)v.xres);
    printf("tyres: %d\n", (int)v.yres);
    printf("txres_virtual: %d\n", (int)v.xres_virtual);
    printf("tyres_virtual: %d\n", (int)v.yres_virtual);
    printf("txoffset: %d\n", (int)v.xoffset);
    printf("tyoffset: %d\n", (int)v.yoffset);
    printf("tbits_per_pixel: %d\n", (int)v.bits_per_pixel);
    printf("tgrayscale: %d\n", (int)v.grayscale);
    printf("tred: %d/%d\n", (int)v.red.length, (int)v.red.offset);
    printf("tgreen: %d/%d\n", (int)v.green.length, (int)v.green.offset);
    printf("tblue: %d/%d\n", (int)v.blue.length, (int)v.blue.offset);
    printf("ttransp: %d/%d\n", (int)v.transp.length, (int)v.transp.offset);
    printf("tnonstd: %d\n", (int)v.nonstd);
    printf("tactivate: %d\n", (int)v.activate);
    printf("theight: %d\n", (int)v.height);
    printf("twidth: %d\n", (int)v.width);
    printf("taccel_flags: %d\n", (int)v.accel_flags);
    printf("tpixclock: %d\n", (int)v.pixclock);
    printf("tleft_margin: %d\n", (int)v.left_margin);
    printf("tright_margin: %d\n", (int)v.right_margin);
    printf("tupper_margin: %d\n", (int)v.upper_margin);
    printf("tlower_margin: %d\n", (int)v.lower_margin);
    printf("thsync_len: %d\n", (int)v.hsync_len);
    printf("tvsync_len: %d\n", (int)v.vsync_len);
    printf("tsync: %d\n", (int)v.sync);
    printf("tvmode: %d\n", (int)v.vmode);
}

void release(soc::fb_device &dev)
{
    if (fb_mem)
        dev.unmap(fb_mem, fb_mem_len);
    fb_mem = nullptr;
    fb_mem_len = 0;
    dev.close();
    fb_is_open = false;
}

int fail_open(soc::fb_device &dev)
{
    release(dev);
    fflush(stdout);
    return -1;
}
} // namespace

int fb_open(int width, int height)
{
    soc::fb_device &dev = soc::get_fb();
    if (fb_is_open)
        fb_close();
    if (width <= 0 || height <= 0 || dev.open() != 0) {
        printf("open fb0 failed!\n");
        fflush(stdout);
        return -1;
    }
    fb_is_open = true;
    if (dev.get_var(&vinfo) != 0)
        printf("FBIOPUT_VSCREENINFO failed\n");
    vinfo.xres = vinfo.xres_virtual = (uint32_t)width;
    vinfo.yres = vinfo.yres_virtual = (uint32_t)height;
    if (dev.put_var(vinfo) != 0)
        printf("FBIOPUT_VSCREENINFO failed\n");

    fb_fix_screeninfo finfo;
    memset(&finfo, 0, sizeof finfo);
    if (dev.get_fix(&finfo) != 0)
        printf("FBIOGET_FSCREENINFO failed\n");
    if (dev.get_fix(&finfo) != 0)
        printf("FBIOSET_FSCREENINFO failed\n");
    print_finfo(finfo);

    size_t need = (size_t)vinfo.xres_virtual * vinfo.yres_virtual * (vinfo.bits_per_pixel / 8);
    if (finfo.smem_len == 0 || finfo.smem_len < need || !(fb_mem = dev.map(finfo.smem_len))) {
        printf("Unable to memory map the video hardware\n");
        return fail_open(dev);
    }
    fb_mem_len = finfo.smem_len;

    if (dev.get_var(&vinfo) != 0) {
        printf("FBIOGET_VSCREENINFO failed\n");
        return fail_open(dev);
    }
    print_vinfo(vinfo);
    // fb_blit writes four bytes a pixel.
    if (vinfo.bits_per_pixel != 32) {
        printf("Unable to memory map the video hardware\n");
        return fail_open(dev);
    }

    soc::fb_alpha alpha;
    alpha.alpha_enable = 1;
    alpha.alpha_channel = 1;
    alpha.alpha0 = 255;
    alpha.alpha1 = 255;
    alpha.global_alpha = 255;
    if (dev.set_alpha(alpha) != 0) {
        printf("Couldn't set alpha\n");
        return fail_open(dev);
    }
    memset(fb_mem, 0, fb_mem_len);
    fflush(stdout);
    return 0;
}

int fb_close()
{
    if (!fb_is_open)
        return -1;
    release(soc::get_fb());
    return 0;
}

int fb_blit(const uint8_t *pixels, size_t byte_count)
{
    if (!fb_is_open || !fb_mem)
        return -1;
    size_t n = byte_count / 2;
    if (n > fb_mem_len / 4)
        n = fb_mem_len / 4;
    uint32_t *out = (uint32_t *)fb_mem;
    for (size_t i = 0; i < n; i++) {
        uint16_t px;
        memcpy(&px, pixels + 2 * i, 2);
        out[i] = argb1555_to_8888(px);
    }
    return 0;
}

uint32_t argb1555_to_8888(uint16_t pixel)
{
    uint32_t a = (pixel & 0x8000) ? 0xFF : 0;
    uint32_t r = (pixel >> 10) & 31, g = (pixel >> 5) & 31, b = pixel & 31;
    r = (r << 3) | (r >> 2);
    g = (g << 3) | (g >> 2);
    b = (b << 3) | (b >> 2);
    return a << 24 | r << 16 | g << 8 | b;
}

uint16_t argb8888_to_1555(uint32_t pixel)
{
    return (uint16_t)(((pixel >> 31) << 15) | (((pixel >> 19) & 31) << 10) | (((pixel >> 11) & 31) << 5) |
                      ((pixel >> 3) & 31));
}
