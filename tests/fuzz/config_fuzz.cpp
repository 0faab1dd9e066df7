// config_fuzz.cpp - a settings file of any content loads, saves, and loads back to the same bytes.
#include "config.h"
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

static std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Made once per process and reused, so each input overwrites the box.ini the one before it
    // left behind.
    static const std::string dir = [] {
        char tmpl[] = "/dev/shm/config_fuzz.XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    config_paths paths;
    paths.factory = dir + "/factory.ini";
    paths.box = dir + "/box.ini";
    paths.identity = dir + "/identity";
    paths.wlan = "nosuchwlan";
    config_set_paths(paths);
    {
        // The inner block closes the stream, which flushes it, before load_config reads the file.
        std::ofstream f(paths.box, std::ios::binary | std::ios::trunc);
        f.write((const char *)data, size);
    }
    load_config();
    save_config();
    std::string first = read_all(paths.box);
    load_config();
    save_config();
    // The input itself may differ from the first save; only the text written by save_config must
    // survive another load and save unchanged.
    if (read_all(paths.box) != first)
        __builtin_trap();
    return 0;
}
