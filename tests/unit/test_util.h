// test_util.h - helpers every unit test binary shares: a scratch directory under /tmp that
// cleans itself up, and whole-file read and write.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace test_util {

// A fresh directory /tmp/<prefix>.XXXXXX, removed with all it holds when the object goes.
struct temp_dir {
    std::string path;
    explicit temp_dir(const std::string &prefix = "mg_test")
    {
        std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(&tmpl[0]))
            path = tmpl;
    }
    ~temp_dir()
    {
        if (path.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

} // namespace test_util
