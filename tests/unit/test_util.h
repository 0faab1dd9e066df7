// test_util.h - helpers every unit test binary shares: a scratch directory under /tmp that
// cleans itself up, whole-file read and write, what a command prints, a loopback client, waits
// bounded for hangs only, and the process's own output read while it runs.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace test_util {

// A TCP client of the loopback port (with that receive buffer when rcvbuf is set); -1 on failure.
inline int connect_loopback(int port, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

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

// What the shell command writes to its standard output (an outside reader: ffprobe, tsinfo).
inline std::string command_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The process's thread count before a test starts threads of its own. One thread is started and
// joined first: ThreadSanitizer's runtime adds a thread of its own along with the first one. The
// least of readings over half a second: a worker stopped just before may still be on its way out
// (slowly, under an emulator).
inline int thread_count_baseline()
{
    std::thread([] {}).join();
    int least = -1;
    for (int i = 0; i < 25; i++) {
        int n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
            (void)e;
            n++;
        }
        least = least < 0 || n < least ? n : least;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return least;
}

// Limits of waits for something that must happen: they only catch a hang, since a busy machine
// may take long for anything.
constexpr int hang_ms = 60000;

// Until done() holds, at most timeout_ms; whether it held.
template <class F> bool wait_until(F done, int timeout_ms = hang_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the process prints on its standard output while the object lives, readable at any
// time, so a test can wait for a line instead of sampling after a pause.
class stdout_capture {
public:
    stdout_capture()
    {
        char tmpl[] = "/tmp/mg_stdout.XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        fflush(stdout);
        saved = dup(1);
        dup2(fd, 1);
        close(fd);
    }
    ~stdout_capture()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        unlink(path.c_str());
    }
    std::string text()
    {
        fflush(stdout);
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Until the text holds needle at or after from; where it starts, or npos.
    size_t wait_for(const std::string &needle, size_t from = 0, int timeout_ms = hang_ms)
    {
        size_t at = std::string::npos;
        wait_until([&] { return (at = text().find(needle, from)) != std::string::npos; }, timeout_ms);
        return at;
    }
    stdout_capture(const stdout_capture &) = delete;
    stdout_capture &operator=(const stdout_capture &) = delete;

private:
    std::string path;
    int saved = -1;
};

} // namespace test_util
