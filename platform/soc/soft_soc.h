// soft_soc.h - the media kit made real on a PC, for running the program inside a devbox.
#pragma once
#include "kit.h"
#include <mutex>

namespace soc {

class soft_soc : public kit {
public:
    uint32_t wdg_init() override;
    uint32_t wdg_set_timeout(uint32_t wdg, uint32_t ms) override;
    uint32_t wdg_enable(uint32_t wdg) override;
    uint32_t wdg_clear(uint32_t wdg) override;
    uint32_t wdg_disable(uint32_t wdg) override;

private:
    uint32_t wdg_beat();

    std::mutex wdg_lock;
    bool wdg_ready = false;
    bool wdg_on = false;
    uint32_t wdg_timeout_ms = 0;
};

// The one soft SoC of the process.
soft_soc &soft_soc_instance();

} // namespace soc
