// thread_registry.h - what the process is doing: CPU load and memory figures for the status page,
// the registry of named worker threads, and the last media time stamps.
#pragma once

#include <cstdint>
#include <string>

// CPU load in percent over the time since the previous call (0 on the first call).
int get_cpu_usage();
// Free (MemFree + Buffers + Cached) and total memory in kB; unchanged when unreadable.
void get_mem_info(uint32_t &free_kb, uint32_t &total_kb);
// Tests read fixtures instead of /proc/stat and /proc/meminfo; the CPU sampler starts afresh.
void set_proc_paths(const char *stat_path, const char *meminfo_path);

int get_tid();

// Names the calling thread (the kernel keeps 15 characters) and records it; a thread id already
// recorded keeps its first entry.
void thread_register(const char *name);
// The name is name followed by index ("srt" and 12 give "srt12"); counted raises the counter.
void thread_register_indexed(const char *name, int index, bool counted);
void thread_unregister(bool counted);
// The name recorded for a thread id, empty when none.
std::string thread_registered_name(int tid);

void set_video_ts_now(int wnd, int64_t ts);
void set_audio_ts_now(int64_t ts);

// The registry as the "<list>" report: counter, last time stamps and every thread.
std::string thread_registry_xml();
