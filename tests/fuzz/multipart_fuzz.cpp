// multipart_fuzz.cpp - the multipart upload reader on outside bodies: the file part, its name and
// its bytes must lie inside the body, and the destination rules (with the picture checks) hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_up_progress.h"
#include "http_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte says how long the boundary is; it follows, then the body.
    size_t blen = data[0] % 40;
    if (size < 1 + blen)
        return 0;
    std::string boundary((const char *)data + 1, blen);
    std::string body((const char *)data + 1 + blen, size - 1 - blen);
    upload_set_dirs("/nonexistent/box/", "/nonexistent/tmp/");
    multipart_file f;
    if (multipart_find_file(body, 0, boundary, f)) {
        if (f.begin > body.size() || f.length > body.size() - f.begin)
            abort();
        bool firmware = false;
        std::string dest = upload_destination(f.name, (const uint8_t *)body.data() + f.begin, f.length, firmware);
        if (firmware && dest != "/nonexistent/box/up.rar")
            abort();
        if (dest.find("..") != std::string::npos && f.name.find("..") == std::string::npos)
            abort();
        std::string safe = sanitize_upload_name(f.name);
        if (safe.empty() || safe.size() > 255 || safe.find('"') != std::string::npos)
            abort();
    }
    return 0;
}
