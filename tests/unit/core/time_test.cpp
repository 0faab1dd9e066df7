// time_test.cpp - clock validity, clock setting commands, uptime, host lookup and the run timer.
#include "timeutil.h"

#include "shell.h"
#include "thread_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the body with TZ set, then puts the old zone back.
struct zone {
    std::string old;
    // An unset TZ and an empty one mean different things, so the old text alone would not be
    // enough to restore it.
    bool had;
    explicit zone(const char *tz)
    {
        const char *o = getenv("TZ");
        had = o != nullptr;
        if (had)
            old = o;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new value; setenv alone does not promise that for each
        // of the time functions. The destructor does the same after restoring.
        tzset();
    }
    ~zone()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// timegm reads the fields as UTC whatever TZ says, so the tests get fixed instants even inside a
// zone. struct tm counts years from 1900 and months from 0, hence the two subtractions.
time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Collects what record receives as the device command hook. Nothing is executed, so the clock of
// the machine stays as it is.
std::vector<std::string> commands;
int record(const char *cmd, bool)
{
    commands.push_back(cmd);
    return 0;
}

} // namespace

TEST(minutes_since_midnight, invalid_before_june_2018)
{
    zone z("UTC0");
    // The limit is midnight on 1 June 2018: one second earlier gives -1, the limit itself 0.
    // Otherwise the result is hours * 60 + minutes with the seconds dropped, so 06:07:08 gives 6 *
    // 60 + 7 = 367 and 23:59 gives 1439.
    struct { time_t t; int minutes; } cases[] = {
        {utc(2017, 7, 1, 12, 0, 0), -1},
        {utc(2018, 1, 1, 0, 0, 0), -1},
        {utc(2018, 5, 31, 23, 59, 59), -1},
        {utc(2018, 6, 1, 0, 0, 0), 0},
        {utc(2024, 3, 5, 23, 59, 0), 1439},
        {utc(2024, 3, 5, 6, 7, 8), 367},
        {utc(2040, 3, 5, 6, 7, 8), 367},   // past 2038: the device's 32-bit build too
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.minutes, minutes_since_midnight_at(c.t)) << c.t;
}

TEST(minutes_since_midnight, follows_the_local_zone)
{
    // The sign in a POSIX zone is reversed: "CST-8" lies 8 hours east of UTC. 00:30 UTC is
    // therefore 08:30 local time, or 510 minutes.
    zone z("CST-8");
    EXPECT_EQ(8 * 60 + 30, minutes_since_midnight_at(utc(2024, 3, 5, 0, 30, 0)));
}

TEST(set_system_date, runs_date_s_with_local_fields_from_2018_on)
{
    zone z("CST-8");
    commands.clear();
    set_device_command_hook(record);
    // This is 20:00 on the same day in the local zone, still in 2017, so it must not produce a
    // command.
    set_system_date(utc(2017, 12, 31, 12, 0, 0));
    set_system_date(utc(2024, 3, 4, 22, 7, 8));    // 06:07:08 on 5 March in UTC+8
    set_system_date(utc(2040, 3, 4, 22, 7, 8));
    // The fields are taken as local time already and reach the command unshifted. The year 2017 is
    // turned down here too, which leaves three commands from five calls.
    set_date_from_fields(2017, 1, 1, 0, 0, 0);
    set_date_from_fields(2018, 1, 2, 3, 4, 5);
    // The hook is taken out before the check, so it does not stay behind for later tests even if
    // the comparison fails.
    set_device_command_hook(nullptr);
    EXPECT_EQ(std::vector<std::string>({"date -s 2024.03.05-06:07:08", "date -s 2040.03.05-06:07:08",
                                        "date -s 2018.01.02-03:04:05"}), commands);
}

TEST(uptime_seconds, counts_from_the_program_start)
{
    int up = uptime_seconds();
    EXPECT_GE(up, 0);
    EXPECT_LT(up, 600);    // not the seconds since 1970
}

TEST(resolve_host_ip, numeric_and_unresolvable)
{
    EXPECT_EQ("127.0.0.1", resolve_host_ip("127.0.0.1"));
    EXPECT_EQ("127.0.0.1", resolve_host_ip("localhost"));
    testing::internal::CaptureStderr();
    EXPECT_EQ("", resolve_host_ip("a..invalid"));
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix and leaves the rest, which differs between systems, open.
    EXPECT_EQ(0u, err.rfind("getaddrinfo: ", 0)) << err;
}

std::atomic<bool> resolver_hangs{false};
std::atomic<int> resolver_calls{0}, resolver_done{0};

std::string hanging_lookup(const char *)
{
    ++resolver_calls;
    while (resolver_hangs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ++resolver_done;
    return "10.1.2.3";
}

TEST(resolve_host_ip_within, bounded_by_its_time_its_stop_and_its_pending_lookups)
{
    EXPECT_EQ("127.0.0.1", resolve_host_ip_within("127.0.0.1", 1000, nullptr));
    EXPECT_EQ("127.0.0.1", resolve_host_ip_within("localhost", 30000, nullptr));
    set_host_lookup_hook(hanging_lookup);
    EXPECT_EQ("10.1.2.3", resolve_host_ip_within("peer", 30000, nullptr));
    resolver_hangs = true;
    EXPECT_EQ("", resolve_host_ip_within("peer", 50, nullptr));               // its time
    EXPECT_EQ("", resolve_host_ip_within("peer", 600000, [] { return true; }));  // its stop
    while (resolver_calls.load() < 3)
        std::this_thread::yield();
    for (int i = 2; i < max_pending_lookups; i++)
        EXPECT_EQ("", resolve_host_ip_within("peer", 0, nullptr));
    while (resolver_calls.load() < 1 + max_pending_lookups)
        std::this_thread::yield();
    // all pending: the next one fails at once, however long it may wait
    EXPECT_EQ("", resolve_host_ip_within("peer", 600000, nullptr));
    resolver_hangs = false;
    while (resolver_done.load() < resolver_calls.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    set_host_lookup_hook(nullptr);
}

TEST(run_timer, counts_seconds_on_a_registered_thread)
{
    run_timer timer;
    timer.start();
    timer.start();    // a second start changes nothing
    for (int i = 0; i < 1200 && timer.count() == 0; i++)
        usleep(50000);
    EXPECT_GE(timer.count(), 1u);
    EXPECT_NE(std::string::npos, thread_registry_xml().find("<name>run_timer</name>"));
    timer.stop();
    EXPECT_EQ(std::string::npos, thread_registry_xml().find("<name>run_timer</name>"));
}
