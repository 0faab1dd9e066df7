// worker.cpp - worker threads that start safely and stop at once.
#include "worker.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

int worker_thread::start(const char *name, std::function<void()> body, std::function<void()> wake_hook)
{
    if (running()) {
        printf("worker %s: already running\n", name);
        return -1;
    }
    if (thread.joinable())
        thread.join();
    hook = std::move(wake_hook);
    {
        std::lock_guard<std::mutex> g(lock);
        woken = false;
    }
    run.store(true, std::memory_order_release);
    std::string label = name;
    try {
        thread = std::thread([this, label, body = std::move(body)] {
            try {
                body();
            } catch (const std::exception &e) {
                printf("worker %s ended: %s\n", label.c_str(), e.what());
            } catch (...) {
                printf("worker %s ended by an exception\n", label.c_str());
            }
            // A worker that ended on its own can be started again.
            run.store(false, std::memory_order_release);
        });
    } catch (const std::exception &e) {
        run.store(false, std::memory_order_release);
        printf("worker %s: start failed: %s\n", name, e.what());
        return -1;
    }
    return 0;
}

void worker_thread::request_stop()
{
    {
        std::lock_guard<std::mutex> g(lock);
        run.store(false, std::memory_order_release);
        woken = true;
    }
    cv.notify_all();
    if (hook)
        hook();
}

void worker_thread::stop()
{
    request_stop();
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        return;
    thread.join();
}

bool worker_thread::wait_for(int ms)
{
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return woken || !running(); });
    woken = false;
    return running();
}

void worker_thread::wake()
{
    {
        std::lock_guard<std::mutex> g(lock);
        woken = true;
    }
    cv.notify_all();
}
