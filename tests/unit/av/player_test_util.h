// player_test_util.h - shared fixtures of the input tests: a temp dir, ffmpeg runs, a bit writer
// for crafted parameter sets.
#pragma once
#include "test_util.h"
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace ptest {

using test_util::read_file;
using test_util::temp_dir;

// Runs ffmpeg quietly with the given arguments; true on exit status 0.
inline bool ffmpeg(const std::string &args)
{
    // The arguments go through the shell unchanged, so the caller has to quote anything the shell
    // would split or expand.
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// MSB-first writer with Exp-Golomb codes; nal() adds the header byte and emulation prevention.
struct bit_writer {
    std::vector<uint8_t> bytes;
    // Position of the next bit in the last byte, 0 being the most significant; 0 also tells u() to
    // start a new byte.
    int bit = 0;

    // Writes the low n bits of v, highest first, and nothing for n = 0. On an empty writer u(3, 5)
    // leaves the byte 0xA0 and bit = 3.
    void u(int n, uint64_t v)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (bit == 0)
                bytes.push_back(0);
            if ((v >> i) & 1)
                bytes.back() |= (uint8_t)(0x80 >> bit);
            bit = (bit + 1) & 7;
        }
    }
    // Writes v + 1 in binary after as many zeros as it has bits below its top one. For v = 3, x is
    // 4 and len is 2, giving 00 100; v = 0 gives the single bit 1.
    void ue(uint64_t v)
    {
        uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        u(len, 0);
        u(len + 1, x);
    }
    // Maps signed values to the codes of ue(): 0, 1, -1, 2 become 0, 1, 2, 3.
    void se(int64_t v) { ue(v > 0 ? (uint64_t)(2 * v - 1) : (uint64_t)(-2 * v)); }
    // Stop bit, then zeros up to the byte boundary. An aligned writer gains a whole byte 0x80.
    void trailing()
    {
        u(1, 1);
        while (bit)
            u(1, 0);
    }
    // Call trailing() first, or a half-filled last byte goes out padded with zeros. The header is
    // copied unescaped and its zeros are not counted; no start code is added.
    std::vector<uint8_t> nal(std::vector<uint8_t> header) const
    {
        std::vector<uint8_t> out = header;
        int zeros = 0;
        for (uint8_t b : bytes) {
            // A payload of 00 00 01 leaves as 00 00 03 01. The count restarts after the inserted
            // 3, so four zeros become 00 00 03 00 00.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }
};

} // namespace ptest

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include "librtspc.h"

namespace ptest {

// A child process started through the shell ("exec" keeps the pid the program's own).
struct child {
    pid_t pid = -1;
    explicit child(const std::string &cmd)
    {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), (char *)nullptr);
            // Reached only when execl fails; _exit skips the exit handlers and buffers copied from
            // the test process.
            _exit(127);
        }
    }
    // SIGKILL cannot be caught, so the blocking waitpid ends, and it reaps the child. Setting pid
    // to -1 keeps the destructor from signalling a number that may since belong to another
    // process.
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~child() { stop(); }
};

// A free TCP/UDP port on loopback (bound, read and released).
inline int free_port(int type = SOCK_STREAM)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still 0, so the kernel chooses one, and getsockname reads it back.
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Waits up to timeout_ms for cond, polling every 10 ms.
// The limit only catches a hang: the machine may be busy.
inline bool wait_for(const std::function<bool()> &cond, int timeout_ms = 60000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// A sink that records what a source delivers; its SoC status is whatever the test sets.
struct recording_sink : librtspc_callback_i {
    struct vunit {
        int codec;
        std::vector<uint8_t> bytes;
        int64_t pts;
        int width, height, key;
    };
    struct aunit {
        std::vector<int16_t> pcm;
        int64_t pts;
    };
    // Guards the records against callbacks from another thread. Don't call video_count() or
    // audio_samples() while holding it: the mutex is not recursive.
    std::mutex lock;
    std::vector<vunit> video;
    std::vector<aunit> audio;
    int mediainfo_calls = 0;
    bool have_video = false, have_audio = false;
    std::atomic<int> errors{0};
    int info_codec = 0, info_w = 0, info_h = 0, info_fps = 0;
    // get_status: -1 = not readable, else 0 with these words
    int status_result = -1;
    decoder_status status{};
    // A nonzero value is returned by the callback, which then records nothing.
    int video_result = 0, audio_result = 0;

    int on_mediainfo(int, bool v, bool a) override
    {
        std::lock_guard<std::mutex> g(lock);
        ++mediainfo_calls;
        have_video = v;
        have_audio = a;
        return 0;
    }
    int on_video(int codec, const uint8_t *data, int length, int64_t pts, int, int w, int h, int key) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (video_result != 0)
            return video_result;
        video.push_back({codec, std::vector<uint8_t>(data, data + length), pts, w, h, key});
        return 0;
    }
    int on_audio(int, const int16_t *pcm, uint32_t length, int64_t pts, int) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (audio_result != 0)
            return audio_result;
        // length counts bytes, so there are half as many 16-bit values.
        audio.push_back({std::vector<int16_t>(pcm, pcm + length / 2), pts});
        return 0;
    }
    int on_error(int, int) override
    {
        std::lock_guard<std::mutex> g(lock);
        ++errors;
        return 0;
    }
    int on_video_info(int, int codec, int w, int h, int, int fps, int) override
    {
        std::lock_guard<std::mutex> g(lock);
        info_codec = codec;
        info_w = w;
        info_h = h;
        info_fps = fps;
        return 0;
    }
    // st is left untouched unless status_result is 0.
    int get_status(int, decoder_status *st) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (status_result == 0)
            *st = status;
        return status_result;
    }
    size_t video_count()
    {
        std::lock_guard<std::mutex> g(lock);
        return video.size();
    }
    // Counts samples per channel, taking the blocks as stereo: 960 stored values add 480.
    size_t audio_samples()
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto &a : audio)
            n += a.pcm.size() / 2;
        return n;
    }
};

// Counts occurrences rather than lines, overlapping ones included: "aa" is found twice in "aaa".
inline size_t count_lines(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

} // namespace ptest
