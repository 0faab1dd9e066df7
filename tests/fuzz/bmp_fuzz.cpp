// bmp_fuzz.cpp - the BMP reader on uploaded or device pictures: the check and the file loader
// agree, and neither reads or writes past a buffer whatever the header says.
#include "bmp.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    int cw = 0, ch = 0;
    int checked = bmp_check(data, size, &cw, &ch);

    int fd = memfd_create("bmp", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int w = 0, h = 0;
    int loaded = bmp_load(nullptr, &w, &h, path);
    if ((loaded == 0) != (checked == 1) || (loaded == 0 && (w != cw || h != ch)))
        __builtin_trap();
    if (loaded == 0) {
        if (w <= 0 || h <= 0 || w > bmp_width_max || h > bmp_height_max)
            __builtin_trap();
        std::vector<uint8_t> px((size_t)w * h * 3); // exactly the picture: ASan sees any overrun
        if (bmp_load(px.data(), &w, &h, path) != 0)
            __builtin_trap();
    }
    vexa::shared_buffer pic;
    osd_load_bmp(pic, path);
    if (pic.words[5] != (loaded == 0 ? w : 0) || (size_t)pic.words[5] * pic.words[6] * 3 > pic.size())
        __builtin_trap();
    close(fd);
    return 0;
}
