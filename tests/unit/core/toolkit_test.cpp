// toolkit_test.cpp - the shared runtime helpers: monotonic clock, log limiter, bounded packet
// queue and worker thread.
#include "log_limiter.h"
#include "packet_queue.h"
#include "test_util.h"
#include "timeutil.h"
#include "weblog.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

// A packet of a single byte, so that a test can tell by data()[0] which one came out of the queue.
vexa::shared_buffer packet(uint8_t value)
{
    vexa::shared_buffer b;
    b.assign(&value, 1);
    return b;
}

double seconds_of(const std::function<void()> &f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

TEST(monotonic_clock, units_agree_and_never_go_back)
{
    // The finest unit is read first. A later reading in a coarser unit can then only be equal or
    // larger: 1999999 us divides to 1999 ms, and ms was read after that.
    int64_t us = monotonic_us(), ms = monotonic_ms(), s = monotonic_s();
    EXPECT_LE(us / 1000, ms);
    EXPECT_LE(ms / 1000, s);
    EXPECT_LE(ms, monotonic_ms());
}

TEST(log_limiter, one_line_per_period_with_the_count_held_back)
{
    // The period is in milliseconds; a minute is long enough that no second one begins during the
    // test.
    log_limiter l(60000);
    EXPECT_TRUE(l.allow());
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(l.allow());
    // The five refusals do not show here while the period is still running.
    EXPECT_EQ(0u, l.suppressed());

    // With a period of 0 no call falls inside one, so both get through.
    log_limiter fast(0);
    EXPECT_TRUE(fast.allow());
    EXPECT_TRUE(fast.allow());

    testing::internal::CaptureStdout();
    log_limiter p(60000);
    p.print("line %d", 1);
    p.print("line %d", 2);
    EXPECT_EQ("line 1\n", testing::internal::GetCapturedStdout());
}

TEST(line_limiter, each_distinct_line_once_per_period_into_the_status_log)
{
    test_util::temp_dir dir{"line_limiter"};
    const std::string log = dir.path + "/log";
    weblog_set_path(log.c_str());
    line_limiter l(60000);
    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 5; pass++) {   // as a loop pass repeats its failures
        l.weblog("open_com %s failed", "/dev/ttyAMA1");
        l.weblog("set_com_speed %d failed", 14400);
    }
    testing::internal::GetCapturedStdout();
    std::string text = test_util::read_file(log);
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n')) << text;
    EXPECT_NE(std::string::npos, text.find("  open_com /dev/ttyAMA1 failed\r\n"));
    EXPECT_NE(std::string::npos, text.find("  set_com_speed 14400 failed\r\n"));

    // once its period has passed a line is written again
    line_limiter fast(0);
    fast.weblog("again");
    fast.weblog("again");
    text = test_util::read_file(log);
    EXPECT_NE(text.find("  again\r\n"), text.rfind("  again\r\n"));
    // many distinct texts stay bounded and still reach the log
    for (int i = 0; i < 200; i++)
        l.weblog("refused %d", i);
    EXPECT_NE(std::string::npos, test_util::read_file(log).find("  refused 199\r\n"));
    weblog_set_path("/tmp/web/log");
}

TEST(packet_queue, refuses_and_counts_past_its_bound)
{
    testing::internal::CaptureStdout();
    packet_queue q("test", 3);
    EXPECT_EQ(3u, q.bound());
    // Of five packets the first three stay and the last two are refused. The queue does not push
    // old ones out, which the values 0, 1 and 2 popped below confirm.
    for (int i = 0; i < 5; i++)
        q.push(packet((uint8_t)i));
    EXPECT_EQ(3u, q.size());
    EXPECT_EQ(2u, q.dropped());
    // a narrower limit for one kind of packet; a wider one does not widen the bound
    EXPECT_FALSE(q.push(packet(9), 2));
    EXPECT_FALSE(q.push(packet(9), 100));
    EXPECT_EQ(4u, q.dropped());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("test queue full, dropped:1\n", out);   // one line per period, not one per drop

    for (int i = 0; i < 3; i++) {
        queued_packet p = q.try_pop();
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(i, p.packet.data()[0]);    // oldest first
    }
    EXPECT_FALSE(q.try_pop().ok);
    // The limit is compared with what is queued now, so even a limit of 1 lets a packet into an
    // empty queue.
    EXPECT_TRUE(q.push(packet(7), 1));
    q.clear();
    EXPECT_TRUE(q.empty());
}

TEST(packet_queue, pop_wait_returns_on_push_and_on_wake)
{
    packet_queue q("test", 10);
    worker_thread producer;
    ASSERT_EQ(0, producer.start("producer", [&] { q.push(packet(5)); }));
    // The push may come before or during the wait, and both must deliver the packet. The minute is
    // only there so that a lost wake-up shows up as a failure.
    queued_packet p = q.pop_wait(60000);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(5, p.packet.data()[0]);
    producer.stop();

    // a wake before the wait ends the wait at once; a wake during it too
    q.wake();
    EXPECT_LT(seconds_of([&] { EXPECT_FALSE(q.pop_wait(60000).ok); }), 5.0);
    ASSERT_EQ(0, producer.start("waker", [&] { q.wake(); }));
    EXPECT_LT(seconds_of([&] { EXPECT_FALSE(q.pop_wait(60000).ok); }), 5.0);
}

TEST(worker_thread, stop_wakes_a_long_wait_and_joins)
{
    worker_thread w;
    std::atomic<int> rounds{0};
    std::atomic<bool> ended{false};
    // wait_for gives true when the full time has passed and false when the worker is told to stop,
    // so it can serve as the loop condition. With a wait of 60 s, rounds stays 0 unless something
    // else ends it.
    ASSERT_EQ(0, w.start("sleeper", [&] {
        while (w.wait_for(60000))
            rounds++;
        ended = true;
    }));
    EXPECT_TRUE(w.running());
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, w.start("sleeper", [] {}));    // one thread per worker
    EXPECT_EQ("worker sleeper: already running\n", testing::internal::GetCapturedStdout());
    EXPECT_LT(seconds_of([&] { w.stop(); }), 5.0);
    // ended is set as the last act of the thread, so seeing it directly after stop shows that stop
    // joined the thread and did not merely signal it.
    EXPECT_TRUE(ended);
    EXPECT_EQ(0, rounds);
    EXPECT_FALSE(w.running());
    EXPECT_FALSE(w.joinable());
    w.stop();    // harmless twice
    EXPECT_FALSE(w.wait_for(0));
}

TEST(worker_thread, wake_hook_ends_the_owners_own_wait)
{
    std::mutex m;
    std::condition_variable cv;
    worker_thread w;
    // The body waits on a condition variable that the worker knows nothing of, so stop cannot wake
    // it by itself. The last argument is the owner's hook for that.
    ASSERT_EQ(0, w.start(
                     "owner_wait",
                     [&] {
                         std::unique_lock<std::mutex> lk(m);
                         // The condition reads running(), so that must already be false when the
                         // hook is called. Otherwise the woken thread would see no change and go
                         // back to sleep.
                         cv.wait_for(lk, std::chrono::seconds(60), [&] { return !w.running(); });
                     },
                     [&] {
                         // Taking m keeps the notification from falling between the waiter's check
                         // of the condition and its sleep, where it would be lost.
                         std::lock_guard<std::mutex> g(m);
                         cv.notify_all();
                     }));
    EXPECT_LT(seconds_of([&] { w.stop(); }), 5.0);
}

TEST(worker_thread, an_exception_ends_the_worker_not_the_process_and_it_restarts)
{
    worker_thread w;
    testing::internal::CaptureStdout();
    // An exception that leaves the function of a plain std::thread ends the process, so the worker
    // has to catch it and print its text.
    ASSERT_EQ(0, w.start("thrower", [] { throw std::runtime_error("boom"); }));
    // The thread may have ended by itself, but stop is still needed: it makes sure that the
    // message is out before the capture is read, and it frees the worker for the next start.
    w.stop();
    EXPECT_EQ("worker thrower ended: boom\n", testing::internal::GetCapturedStdout());
    std::atomic<bool> ran{false};
    ASSERT_EQ(0, w.start("again", [&] { ran = true; }));
    w.stop();
    EXPECT_TRUE(ran);
}
