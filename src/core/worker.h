// worker.h - the one way to run a worker thread: a start that reports failure instead of
// throwing, a stop that wakes the worker's wait at once instead of letting it poll, and join.
//
//   worker_thread w;
//   if (w.start("udp_sender", [this] { while (w.running()) { ...; w.wait_for(1000); } }) != 0)
//       ...;                       // no thread: the line naming it is already printed
//   w.stop();                      // clears running(), wakes wait_for and the wake hook, joins
//
// A worker that waits on its own condition variable passes a wake hook that notifies it (under
// its own lock); the predicate of that wait checks running().
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class worker_thread {
public:
    worker_thread() {}
    ~worker_thread() { stop(); }
    worker_thread(const worker_thread &) = delete;
    worker_thread &operator=(const worker_thread &) = delete;

    // Runs body on a new thread; 0, or -1 with a line naming the worker when it is still running
    // or no thread can be made. A finished, unjoined thread is joined first. An exception that
    // leaves body is caught and printed: it ends the worker, not the process.
    int start(const char *name, std::function<void()> body, std::function<void()> wake_hook = nullptr);
    // Clears running(), wakes the worker and joins it; harmless twice and before start. Called on
    // the worker itself it only asks it to stop.
    void stop();
    // Clears running() and wakes the worker without joining.
    void request_stop();

    // True from start until stop is asked or the body returns.
    bool running() const { return run.load(std::memory_order_acquire); }
    // True while a thread is started and not yet joined.
    bool joinable() const { return thread.joinable(); }

    // Sleeps up to ms; returns false at once when stop is asked (or was asked before), true
    // otherwise (time-out or wake()).
    bool wait_for(int ms);
    // Ends the worker's current wait_for early.
    void wake();

private:
    std::thread thread;
    std::atomic<bool> run{false};
    std::function<void()> hook;
    std::mutex lock;
    std::condition_variable cv;
    bool woken = false;    // protected by lock
};
