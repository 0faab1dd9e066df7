// thread_registry.cpp - CPU and memory figures from /proc, the named-thread registry, time stamps.
#include "thread_registry.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static std::string stat_path = "/proc/stat";
static std::string meminfo_path = "/proc/meminfo";


// 64-bit counters: the kernel's jiffies pass 2^31 after about two months on four cores.
struct cpu_sampler {
    std::mutex lock;
    unsigned long long busy = 0;    // 0: no sample taken yet
    unsigned long long idle = 0;
    int load = 0;
};
static cpu_sampler sampler;

void set_proc_paths(const char *stat, const char *meminfo)
{
    std::lock_guard<std::mutex> g(sampler.lock);
    stat_path = stat;
    meminfo_path = meminfo;
    sampler.busy = sampler.idle = 0;    // a new source starts a new baseline
    sampler.load = 0;
}

static bool cpu_sample(unsigned long long &busy, unsigned long long &idle)
{
    FILE *f = fopen(stat_path.c_str(), "re");
    if (!f)
        return false;
    char text[257];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    if (!strstr(text, "cpu"))
        return false;
    char name[32];
    unsigned long long user, nice, sys, idl, iowait, irq, softirq;
    if (sscanf(text, "%31s %llu %llu %llu %llu %llu %llu %llu", name, &user, &nice, &sys, &idl, &iowait,
               &irq, &softirq) != 8)
        return false;
    busy = user + nice + sys + iowait + irq + softirq;
    idle = idl;
    return true;
}

int get_cpu_usage()
{
    std::lock_guard<std::mutex> g(sampler.lock);
    unsigned long long busy = 0, idle = 0;
    if (!cpu_sample(busy, idle))
        return sampler.load;
    if (sampler.busy != 0) {
        unsigned long long d_busy = busy - sampler.busy, d_idle = idle - sampler.idle;
        if (d_busy + d_idle != 0)
            sampler.load = (int)(d_busy * 100 / (d_busy + d_idle));
    }
    sampler.busy = busy;
    sampler.idle = idle;
    return sampler.load;
}

void get_mem_info(uint32_t &free_kb, uint32_t &total_kb)
{
    FILE *f = fopen(meminfo_path.c_str(), "re");
    if (!f)
        return;
    unsigned value[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 5; i++) {
        char line[256], key[64], unit[16];
        if (!fgets(line, sizeof line, f) || sscanf(line, "%63s %u %15s", key, &value[i], unit) < 2)
            break;
    }
    fclose(f);
    total_kb = value[0];
    free_kb = value[1] + value[3] + value[4];
}

int get_tid()
{
    return (int)syscall(SYS_gettid);
}

struct thread_info {
    int pid;
    int tid;
    std::string name;
};

struct thread_registry {
    std::recursive_mutex lock;
    std::map<int, thread_info> threads;    // by thread id; protected by lock
    int counter = 0;                       // registrations with the counted flag
};

static thread_registry &registry()
{
    static thread_registry *r = new thread_registry;
    return *r;
}

static void registry_add(const std::string &name, bool counted)
{
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    thread_registry &r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    int tid = get_tid();
    r.threads.emplace(tid, thread_info{getpid(), tid, name});
    if (counted)
        r.counter++;
}

void thread_register(const char *name)
{
    registry_add(name, false);
}

void thread_register_indexed(const char *name, int index, bool counted)
{
    registry_add(std::string(name) + std::to_string(index), counted);
}

void thread_unregister(bool counted)
{
    thread_registry &r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    r.threads.erase(get_tid());
    if (counted)
        r.counter--;
}

std::string thread_registered_name(int tid)
{
    thread_registry &r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    auto it = r.threads.find(tid);
    return it == r.threads.end() ? std::string() : it->second.name;
}

// Written by the producers' threads, read by the report; atomic so a 64-bit value never tears.
static std::atomic<int64_t> video_ts_now{0};
static std::atomic<int64_t> audio_ts_now{0};

void set_video_ts_now(int wnd, int64_t ts)
{
    if (wnd == 0)
        video_ts_now = ts;
}

void set_audio_ts_now(int64_t ts)
{
    audio_ts_now = ts;
}

static std::string seconds_text(int64_t us)
{
    char text[48];
    snprintf(text, sizeof text, "%lld,%lld", (long long)(us / 1000000), (long long)(us % 1000000));
    return text;
}

std::string thread_registry_xml()
{
    thread_registry &r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    std::string xml = "<list>\r\n";
    xml += "<tcp>" + std::to_string(r.counter) + "</tcp>";
    xml += "<video_ts_now>" + seconds_text(video_ts_now) + "</video_ts_now>";
    xml += "<audio_ts_now>" + seconds_text(audio_ts_now) + "</audio_ts_now>";
    for (const auto &t : r.threads) {
        xml += "<thread>\r\n";
        xml += "<name>" + t.second.name + "</name>\r\n";
        xml += "<pid>" + std::to_string(t.second.pid) + "</pid>\r\n";
        xml += "<tid>" + std::to_string(t.second.tid) + "</tid>\r\n";
        xml += "</thread>\r\n";
    }
    xml += "</list>\r\n";
    return xml;
}
