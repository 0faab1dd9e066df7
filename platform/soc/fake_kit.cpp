// fake_kit.cpp - call log and error injection of the unit tests' media kit.
#include "fake_kit.h"

namespace soc {

uint32_t fake_kit::call(const std::string &name, std::vector<uint64_t> args)
{
    std::lock_guard<std::mutex> g(lock);
    log.push_back({name, std::move(args)});
    auto it = failures.find(name);
    return it == failures.end() ? 0 : it->second;
}

void fake_kit::fail(const std::string &name, uint32_t code)
{
    std::lock_guard<std::mutex> g(lock);
    if (code)
        failures[name] = code;
    else
        failures.erase(name);
}

std::vector<fake_kit::record> fake_kit::calls()
{
    std::lock_guard<std::mutex> g(lock);
    return log;
}

std::vector<std::string> fake_kit::call_names()
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> names;
    for (auto &r : log)
        names.push_back(r.name);
    return names;
}

void fake_kit::clear()
{
    std::lock_guard<std::mutex> g(lock);
    log.clear();
    failures.clear();
}

} // namespace soc
