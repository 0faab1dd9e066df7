// tiny_player.h - the playlist player behind librtspc_i: one URL or every media file of the USB
// stick, played entry after entry by a worker thread until it is closed.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "librtspc.h"
#include "tiny_stream_reader.h"
#include "worker.h"

class tiny_player final : public librtspc_i {
public:
    tiny_player();
    ~tiny_player();

    int open(const char *url, int wnd, librtspc_callback_i *sink, bool dec_audio, int pindex) override;
    int close() override;
    void set_cachetime(int ms) override;
    void set_reserved1(int value) override { reserved1_ = value; }
    void set_reserved2(int value) override { reserved2_ = value; }
    int get_statistics(char *buffer) override;

    // The playlist of a URL: the marker and the media files of the stick for "/tmp/usb/*.*",
    // else the URL alone. Empty when the stick holds no media file or cannot be listed.
    static std::vector<std::string> build_playlist(const std::string &url, int wnd);
    // The stick's directory, "/tmp/usb/"; tests point it elsewhere.
    static void set_usb_dir(const std::string &dir);

    // Longest wait between entries that end at once or fail to open.
    static const int max_backoff_ms = 8000;
    // Shortest time from one open to the next when an entry played.
    static const int min_entry_period_ms = 1000;

private:
    void do_check();
    void wait_ms(int ms);

    tiny_stream_reader reader_;
    std::mutex lock_;
    worker_thread worker_;
    std::string url_;
    int wnd_ = 0;
    librtspc_callback_i *sink_ = nullptr;
    bool dec_audio_ = false;
    int pindex_ = 0;
    std::atomic<int> reserved1_{0};
    std::atomic<int> reserved2_{0};
    std::atomic<int> cache_ms_{200};
};
