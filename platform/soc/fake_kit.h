// fake_kit.h - a media kit for unit tests: records every call and returns injected error codes.
#pragma once
#include "kit.h"
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace soc {

class fake_kit : public kit {
public:
    uint32_t wdg_init() override { return call("wdg_init"); }
    uint32_t wdg_set_timeout(uint32_t wdg, uint32_t ms) override
    {
        return call("wdg_set_timeout", {wdg, ms});
    }
    uint32_t wdg_enable(uint32_t wdg) override { return call("wdg_enable", {wdg}); }
    uint32_t wdg_clear(uint32_t wdg) override { return call("wdg_clear", {wdg}); }
    uint32_t wdg_disable(uint32_t wdg) override { return call("wdg_disable", {wdg}); }

    struct record {
        std::string name;
        std::vector<uint64_t> args;
    };

    // Every later call of that name returns code (0 clears it).
    void fail(const std::string &name, uint32_t code);
    std::vector<record> calls();
    std::vector<std::string> call_names();
    void clear();

protected:
    uint32_t call(const std::string &name, std::vector<uint64_t> args = {});

private:
    std::mutex lock;
    std::vector<record> log;
    std::map<std::string, uint32_t> failures;
};

} // namespace soc
