// thread_registry_test.cpp - thread names and registry, CPU and memory figures from /proc fixtures.
#include "test_util.h"
#include "thread_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Reads the name the kernel holds for a thread of this process, independently of the registry.
// getline drops the line feed, and a thread that has ended gives an empty string.
std::string comm_of(int tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// Points the /proc readers at files in a scratch directory. These do not exist at first; each test
// writes what it needs, which makes a missing file a case of its own.
struct proc_fixture : testing::Test {
    test_util::temp_dir dir{"proc_test"};
    std::string stat, meminfo;
    void SetUp() override
    {
        // With an empty path the names below would become "/stat" and "/meminfo" in the root
        // directory, so the test stops here.
        ASSERT_FALSE(dir.path.empty());
        stat = dir.path + "/stat";
        meminfo = dir.path + "/meminfo";
        set_proc_paths(stat.c_str(), meminfo.c_str());
    }
    void TearDown() override
    {
        // The paths hold for the whole process, so the real ones must come back for tests without
        // this fixture, such as the busy thread one.
        set_proc_paths("/proc/stat", "/proc/meminfo");
    }
};

} // namespace

TEST(thread_registry, indexed_name_reaches_the_kernel_and_the_report)
{
    // Registering renames the calling thread, so it is done on a short-lived one and the test
    // program's main thread keeps its name.
    std::thread t([] {
        // The name is the prefix with the index appended, "srt" and 12 giving "srt12". The true
        // adds this thread to the tcp count, so thread_unregister has to be given true as well to
        // bring the count back to 0.
        thread_register_indexed("srt", 12, true);
        int tid = get_tid();
        EXPECT_EQ("srt12", comm_of(tid));
        EXPECT_EQ("srt12", thread_registered_name(tid));
        std::string xml = thread_registry_xml();
        EXPECT_NE(std::string::npos, xml.find("<tcp>1</tcp>"));
        std::string entry = "<thread>\r\n<name>srt12</name>\r\n<pid>" + std::to_string(getpid()) +
                            "</pid>\r\n<tid>" + std::to_string(tid) + "</tid>\r\n</thread>\r\n";
        EXPECT_NE(std::string::npos, xml.find(entry)) << xml;
        thread_unregister(true);
        EXPECT_EQ("", thread_registered_name(tid));
        EXPECT_NE(std::string::npos, thread_registry_xml().find("<tcp>0</tcp>"));
    });
    t.join();
}

TEST(thread_registry, a_second_registration_keeps_the_first_name)
{
    std::thread t([] {
        thread_register("first");
        // This call has no effect on the entry, so code that registers again on a thread already
        // named by its creator does no harm.
        thread_register("second");
        EXPECT_EQ("first", thread_registered_name(get_tid()));
        thread_unregister(false);
    });
    t.join();
}

TEST(thread_registry, report_frame_and_time_stamps)
{
    // 12000345 is 12 * 1000000 + 345. The report shows the two parts with a comma between them and
    // without leading zeros, hence "12,345".
    set_video_ts_now(0, 12000345);
    std::string xml = thread_registry_xml();
    EXPECT_EQ(0u, xml.find("<list>\r\n<tcp>"));
    EXPECT_NE(std::string::npos, xml.find("<video_ts_now>12,345</video_ts_now>"));
    // "</list>\r\n" has 9 characters, so finding it at size - 9 means that nothing follows it.
    EXPECT_EQ(xml.size() - 9, xml.rfind("</list>\r\n"));
    set_video_ts_now(0, 0);
}

TEST_F(proc_fixture, cpu_load_over_the_interval_with_64_bit_counters)
{
    // counters past 2^31, as after two months on four cores
    test_util::write_file(stat, "cpu  3000000000 0 100 3000000000 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    // The first reading has nothing to be compared with, so it gives 0 and serves as the base for
    // the next one.
    EXPECT_EQ(0, get_cpu_usage());
    // user grows by 200 and system by 100, idle by 100: 300 busy of 400 in total is 75 percent.
    // The line is also shorter than the first, so the reader must not rely on a fixed number of
    // columns.
    test_util::write_file(stat, "cpu  3000000200 0 200 3000000100 0 0 0\n");    // busy +300, idle +100
    EXPECT_EQ(75, get_cpu_usage());
    EXPECT_EQ(75, get_cpu_usage());    // no time passed: the load stays
    unlink(stat.c_str());
    // A file that can no longer be read keeps the last load, just as an unchanged one does.
    EXPECT_EQ(75, get_cpu_usage());
}

TEST_F(proc_fixture, unreadable_stat_gives_0)
{
    // No good reading came before, so there is no load to keep and the answer is 0 each time.
    EXPECT_EQ(0, get_cpu_usage());
    EXPECT_EQ(0, get_cpu_usage());
}

TEST_F(proc_fixture, memory_free_is_memfree_plus_buffers_plus_cached)
{
    // 100000 + 20000 + 30000 gives the 150000 expected below. MemAvailable is in the text to show
    // that it is not used.
    test_util::write_file(meminfo, "MemTotal:        1000000 kB\nMemFree:          100000 kB\nMemAvailable:     500000 kB\n"
                   "Buffers:           20000 kB\nCached:            30000 kB\n");
    uint32_t free_kb = 1, total_kb = 2;
    get_mem_info(free_kb, total_kb);
    EXPECT_EQ(1000000u, total_kb);
    EXPECT_EQ(150000u, free_kb);
    unlink(meminfo.c_str());
    // When the file cannot be read both arguments keep their values, so a caller has to initialise
    // them.
    free_kb = total_kb = 7;
    get_mem_info(free_kb, total_kb);
    EXPECT_EQ(7u, free_kb);
    EXPECT_EQ(7u, total_kb);
}

TEST(cpu_usage, a_busy_thread_shows_as_load)
{
    // Sets the start of the interval; without it the next call might have no base, or one from
    // long before the thread began to spin.
    get_cpu_usage();
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
        }
    });
    usleep(300000);
    int load = get_cpu_usage();
    stop = true;
    busy.join();
    // One spinning thread fills one core, and its share of the total depends on how many there
    // are, so only a load above 0 can be expected.
    EXPECT_GT(load, 0);
}
