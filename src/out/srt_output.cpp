// srt_output.cpp - the SRT listener and publisher outputs, each on its own worker.
#include "srt_output.h"

#include "config.h"
#include "thread_registry.h"
#include "weblog.h"

#include <algorithm>

namespace {

// A refused pass phrase is said once, at start; the output then stays closed.
bool key_refused(int c, const output_targets &t)
{
    return srt_key_refused(c, t.srt_key_enable != 0, t.srt_key);
}

void queue_copy(packet_queue &q, int c, const uint8_t *data, int len)
{
    vexa::shared_buffer p;
    p.assign(data, (uint32_t)len);
    p.words[0] = c;
    q.push(p);
}

} // namespace

srt_listen_output::srt_listen_output(const hub_row &row) : hub_output(row), queue(row.name, row.queue_bound) {}

hub_output *srt_listen_output_create(const hub_row &row)
{
    return new srt_listen_output(row);
}

void srt_listen_output::start(const muxer_param &p, const output_config &o)
{
    if (!p.enable || thread.joinable() || key_refused(p.id, o.targets))
        return;
    const int c = p.id, port = o.targets.srt_port;
    if (thread.start(row.name, [this, c, port] { worker(c, port); }, [this] { queue.wake(); }) != 0)
        weblog_write("muxer_manager: %s worker start failed", row.name);
}

void srt_listen_output::stop()
{
    thread.stop();
}

void srt_listen_output::ts(int c, const uint8_t *data, int len)
{
    // Nobody connected: nothing to copy.
    if (thread.running() && muxer.client_count() > 0 && on())
        queue_copy(queue, c, data, len);
}

void srt_listen_output::worker(int c, int port)
{
    thread_register_indexed(row.name, c, false);
    int retry_ms = 0;
    while (thread.running()) {
        if (!muxer.is_open()) {
            if (muxer.open(srt_muxer::mode_listener, c, nullptr, port) != 0) {
                open_failed_log.weblog("SRT[%d]: listener on port %d not open, trying again", c, port);
                retry_ms = std::min(retry_ms ? retry_ms * 2 : 1000, max_retry_ms);
                thread.wait_for(retry_ms);
                continue;
            }
            retry_ms = 0;
            bound_port = muxer.local_port();
        }
        queued_packet p = queue.pop_wait(100);
        // Without data the empty write still prunes the clients that left and sees a broken
        // listener.
        int r = p.ok ? muxer.write(p.packet.data(), (int)p.packet.size()) : muxer.write(nullptr, 0);
        if (r != 0) {
            bound_port = 0;
            muxer.close();    // opened again on the next pass, here rather than on the encoder's thread
        }
    }
    bound_port = 0;
    muxer.close();
    queue.clear();
    thread_unregister(false);
}

srt_publish_output::srt_publish_output(const hub_row &row) : hub_output(row), queue(row.name, row.queue_bound) {}

hub_output *srt_publish_output_create(const hub_row &row)
{
    return new srt_publish_output(row);
}

void srt_publish_output::start(const muxer_param &p, const output_config &o)
{
    if (!p.enable || thread.joinable() || key_refused(p.id, o.targets))
        return;
    muxer.interrupt(false);
    const int c = p.id;
    const std::string url = o.targets.srt_publish_uri;
    if (thread.start(row.name, [this, c, url] { worker(c, url); }, [this] {
            muxer.interrupt(true);
            queue.wake();
        }) != 0)
        weblog_write("muxer_manager: %s worker start failed", row.name);
}

void srt_publish_output::interrupt()
{
    muxer.interrupt(true);
}

void srt_publish_output::stop()
{
    thread.stop();
}

void srt_publish_output::ts(int c, const uint8_t *data, int len)
{
    if (on())
        queue_copy(queue, c, data, len);
}

void srt_publish_output::worker(int c, std::string url)
{
    thread_register_indexed(row.name, c, false);
    while (thread.running()) {
        queued_packet p = queue.pop_wait(100);
        if (!p.ok)
            continue;
        // The first send finds the caller closed, which makes the first connection.
        if (muxer.write(p.packet.data(), (int)p.packet.size()) == 0)
            continue;
        muxer.close();
        if (!thread.wait_for(100))
            break;
        if (muxer.open(srt_muxer::mode_caller, c, url.c_str(), 0) != 0) {
            if (!thread.wait_for(retry_after_failed_open_ms))
                break;
            continue;
        }
        // What waited in the queue is old, and its end is cut where the full queue began to drop:
        // a live receiver gets the stream from the moment it is connected instead.
        queue.clear();
    }
    muxer.close();
    thread_unregister(false);
}
