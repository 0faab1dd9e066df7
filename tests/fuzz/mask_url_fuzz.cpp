// mask_url_fuzz.cpp - credential masking of log texts holding outside URLs.
#include "weblog.h"
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    std::string masked = mask_secrets(text);
    // Masking is idempotent: a masked text has nothing left to mask.
    if (mask_secrets(masked) != masked)
        __builtin_trap();
    return 0;
}
