// kit.h - the media kit seam: one method per SoC kit step; each returns 0 or a 32-bit error code.
#pragma once
#include <cstdint>

namespace soc {

// Error codes shared by the stand-ins (the high bit marks an error as the kit's own codes do).
enum : uint32_t {
    err_not_init = 0x80510001,
    err_invalid_param = 0x80510002,
    err_io = 0x80510003,
};

class kit {
public:
    virtual ~kit() {}

    // Hardware watchdog.
    virtual uint32_t wdg_init() = 0;
    virtual uint32_t wdg_set_timeout(uint32_t wdg, uint32_t ms) = 0;
    virtual uint32_t wdg_enable(uint32_t wdg) = 0;
    virtual uint32_t wdg_clear(uint32_t wdg) = 0;
    virtual uint32_t wdg_disable(uint32_t wdg) = 0;
};

// The process's kit: the program installs the soft SoC at start, unit tests a fake.
kit &get_kit();
void set_kit(kit *k);

} // namespace soc
