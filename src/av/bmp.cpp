// bmp.cpp - the BMP reader. Headers come from uploads and device files, so every field is checked
// against the bytes really present before a pixel is read or written.
#include "bmp.h"
#include "shell.h"
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const size_t header_bytes = 54;

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

size_t row_bytes(int width)
{
    return ((size_t)width * 3 + 3) / 4 * 4;
}

// The checks of bmp_check; offset is where the pixel rows start.
int check(const uint8_t *b, size_t len, int *width, int *height, size_t *offset, bool quiet)
{
    if (!b || len < header_bytes || b[0] != 'B' || b[1] != 'M') {
        if (!quiet)
            printf("not bitmap file\n");
        return 0;
    }
    int bits = le16(b + 28);
    if (bits != 24) {
        if (!quiet)
            printf("bitmap format(%d) not supported!\n", bits);
        return 0;
    }
    if (le32(b + 30) != 0) {
        if (!quiet)
            printf("not support compressed bitmap file!\n");
        return 0;
    }
    int32_t w = (int32_t)le32(b + 18), h = (int32_t)le32(b + 22);
    if (h < 0) {
        if (!quiet)
            printf("bmpInfo.bmiHeader.biHeight < 0\n");
        return 0;
    }
    if (w <= 0 || h == 0 || w > bmp_width_max || h > bmp_height_max) {
        if (!quiet)
            printf("bitmap size %d x %d not supported!\n", w, h);
        return 0;
    }
    if (len > bmp_file_max) {
        if (!quiet)
            printf("bitmap file of %zu bytes too large\n", len);
        return 0;
    }
    // The info header is at least the 40 bytes read above; pixels start at the offset it gives.
    uint32_t info = le32(b + 14), off = le32(b + 10);
    if (info < 40 || off < 14 + (uint64_t)info || off > len || row_bytes(w) * (size_t)h > len - off) {
        if (!quiet)
            printf("bitmap data truncated\n");
        return 0;
    }
    *width = w;
    *height = h;
    *offset = off;
    return 1;
}

// The whole file, when it is no larger than the largest bitmap accepted could be.
bool read_file(const char *path, std::vector<uint8_t> *bytes)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size <= bmp_file_max;
    if (ok) {
        bytes->resize((size_t)st.st_size);
        size_t got = 0;
        while (got < bytes->size()) {
            ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        bytes->resize(got);
    }
    close(fd);
    return ok;
}

// Rows bottom-up in the file, top-down in the picture.
void copy_rows(const uint8_t *file, size_t offset, int width, int height, uint8_t *pixels)
{
    size_t stride = row_bytes(width), line = (size_t)width * 3;
    for (int y = height - 1, r = 0; y >= 0; y--, r++)
        memcpy(pixels + (size_t)y * line, file + offset + (size_t)r * stride, line);
}

} // namespace

int bmp_check(const uint8_t *bytes, size_t len, int *width, int *height)
{
    int w, h;
    size_t off;
    if (!check(bytes, len, &w, &h, &off, false))
        return 0;
    if (width)
        *width = w;
    if (height)
        *height = h;
    printf("bitmap %d x %d\n", w, h);
    return 1;
}

int bmp_load(uint8_t *pixels, int *width, int *height, const char *path)
{
    std::vector<uint8_t> file;
    int w, h;
    size_t off;
    if (!path || !read_file(path, &file) || !check(file.data(), file.size(), &w, &h, &off, true))
        return -1;
    if (pixels) {
        if (!width || !height || *width != w || *height != h)
            return -1;
        copy_rows(file.data(), off, w, h, pixels);
        return 0;
    }
    if (width && height) {
        *width = w;
        *height = h;
    }
    return 0;
}

void osd_load_bmp(vexa::shared_buffer &out, const std::string &name)
{
    out.words[5] = 0;
    out.words[6] = 0;
    std::vector<uint8_t> file;
    int w, h;
    size_t off;
    std::string boxed = std::string(box_dir()) + name;
    for (const std::string &path : {name, boxed}) {
        if (read_file(path.c_str(), &file) && check(file.data(), file.size(), &w, &h, &off, true)) {
            out.resize((uint32_t)((size_t)w * h * 3));
            copy_rows(file.data(), off, w, h, out.data());
            out.words[5] = w;
            out.words[6] = h;
            return;
        }
    }
}
