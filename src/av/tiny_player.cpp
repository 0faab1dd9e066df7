// tiny_player.cpp - playlist worker: opens each entry with the stream reader, reads it until it
// ends, reports the end and goes on; failures and entries that end at once are retried with a
// growing pause, so a dead source costs neither CPU nor a flood of log lines.
#include "tiny_player.h"

#include <algorithm>
#include <exception>

#include "shell.h"
#include "timeutil.h"
#include "weblog.h"

namespace {

std::mutex usb_dir_lock;
std::string usb_dir = "/tmp/usb/";

std::string current_usb_dir()
{
    std::lock_guard<std::mutex> g(usb_dir_lock);
    return usb_dir;
}

} // namespace

librtspc_i *librtspc_create()
{
    return new tiny_player();
}

void librtspc_release(librtspc_i *source)
{
    delete static_cast<tiny_player *>(source);
}

void tiny_player::set_usb_dir(const std::string &dir)
{
    std::lock_guard<std::mutex> g(usb_dir_lock);
    usb_dir = dir;
}

tiny_player::tiny_player() {}

tiny_player::~tiny_player()
{
    close();
}

int tiny_player::open(const char *url, int wnd, librtspc_callback_i *sink, bool dec_audio, int pindex)
{
    std::lock_guard<std::mutex> g(lock_);
    weblog_write("tiny_player open wnd:%d url:%s", wnd, url ? url : "");
    if (!url || !*url)
        return -1;
    // open until close, even once the worker has ended by itself
    if (worker_.joinable())
        return 1;
    url_ = url;
    wnd_ = wnd;
    sink_ = sink;
    dec_audio_ = dec_audio;
    pindex_ = pindex;
    reader_.notify_close(false);
    if (worker_.start("tiny_player", [this] { do_check(); }, [this] { reader_.notify_close(true); }) != 0) {
        reader_.notify_close(true);
        weblog_write("tiny_player open worker failed wnd:%d", wnd);
        return -1;
    }
    return 0;
}

int tiny_player::close()
{
    std::lock_guard<std::mutex> g(lock_);
    weblog_write("tiny_player close wnd:%d url:%s", wnd_, url_.c_str());
    if (!worker_.joinable())
        return 0;
    weblog_write("tiny_player close joining worker wnd:%d url:%s", wnd_, url_.c_str());
    worker_.stop();    // the wake hook ends the reader's blocking calls
    weblog_write("tiny_player close worker joined wnd:%d url:%s", wnd_, url_.c_str());
    return 0;
}

void tiny_player::set_cachetime(int ms)
{
    cache_ms_ = ms;
}

int tiny_player::get_statistics(char *buffer)
{
    return reader_.get_statistics(buffer);
}

std::vector<std::string> tiny_player::build_playlist(const std::string &url, int wnd)
{
    std::vector<std::string> list;
    std::string dir = current_usb_dir();
    if (url != dir + "*.*") {
        list.push_back(url);
        return list;
    }
    try {
        get_sub_files(dir, list);
    } catch (const std::exception &ex) {
        // a stick pulled while it is listed: play nothing rather than end the process
        weblog_write("tiny_player wnd:%d list %s failed: %s", wnd, dir.c_str(), ex.what());
        list.clear();
    }
    return list;
}

void tiny_player::wait_ms(int ms)
{
    if (ms > 0)
        worker_.wait_for(ms);
}

void tiny_player::do_check()
{
    try {
        std::vector<std::string> list = build_playlist(url_, wnd_);
        size_t n = list.size();
        size_t index = 0;
        // RTSP alternates UDP and TCP from one attempt to the next, failed ones included, so a
        // server that refuses one transport is reached over the other
        unsigned attempts = 0;
        int backoff = 0;
        while (n && worker_.running()) {
            reader_.set_reserved1(reserved1_);
            reader_.set_reserved2(reserved2_);
            reader_.set_cachetime(cache_ms_);
            const std::string &entry = list[index];
            int64_t start = monotonic_ms();
            int r = reader_.open(entry.c_str(), wnd_, sink_, dec_audio_, pindex_, attempts++ % 2 == 1);
            index = (index + 1) % n;
            int64_t handled = 0;
            if (r != 0) {
                reader_.close();
            } else {
                int res;
                while (worker_.running() && (res = reader_.av_read_frame()) >= 0)
                    if (res == 0)
                        ++handled;
                reader_.close();
                if (worker_.running() && sink_)
                    sink_->on_error(wnd_, 0);
            }
            if (handled > 0) {
                // it played: next entry at once, but never more than one open per second
                backoff = 0;
                wait_ms((int)(min_entry_period_ms - (monotonic_ms() - start)));
                continue;
            }
            // failed, or ended before a single packet: 1 s, doubling while this goes on
            backoff = backoff ? std::min(backoff * 2, (int)max_backoff_ms) : 1000;
            if (backoff > 1000)
                weblog_write("tiny_player wnd:%d url:%s retry in %dms", wnd_, entry.c_str(), backoff);
            wait_ms(backoff);
        }
    } catch (const std::exception &ex) {
        reader_.close();
        weblog_write("tiny_player wnd:%d url:%s worker error: %s", wnd_, url_.c_str(), ex.what());
    }
    weblog_write("tiny_player do_check finised wnd:%d url:%s ", wnd_, url_.c_str());
}
