// fake_runner.h - catches the device commands of the admin components: records each argument
// vector and answers from a script (output per command word, a sequence per word, exit codes).
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell.h"

struct fake_runner {
    struct call {
        std::vector<std::string> argv;
        bool background;
    };
    std::mutex lock;
    std::vector<call> calls;                                  // protected by lock
    std::map<std::string, std::deque<std::string>> outputs;   // by last word; the last one repeats
    std::map<std::string, int> exits;                         // by argv[0]
    std::set<std::string> held;                               // argv[0] whose calls wait for release
    std::condition_variable released;

    static fake_runner *&current()
    {
        static fake_runner *r = nullptr;
        return r;
    }
    int answer(const std::vector<std::string> &argv, std::string *out, bool background)
    {
        std::unique_lock<std::mutex> g(lock);
        calls.push_back({argv, background});
        released.wait(g, [&] { return !held.count(argv[0]); });
        auto o = outputs.find(argv.back());
        if (out && o != outputs.end() && !o->second.empty()) {
            *out += o->second.front();
            if (o->second.size() > 1)
                o->second.pop_front();
        }
        auto e = exits.find(argv[0]);
        return e == exits.end() ? 0 : e->second;
    }
    static int exec_hook(const std::vector<std::string> &argv, bool background)
    {
        return current()->answer(argv, nullptr, background);
    }
    static int output_hook(const std::vector<std::string> &argv, std::string &out)
    {
        return current()->answer(argv, &out, false);
    }
    fake_runner()
    {
        current() = this;
        set_device_exec_hook(exec_hook);
        set_device_output_hook(output_hook);
    }
    ~fake_runner()
    {
        set_device_exec_hook(nullptr);
        set_device_output_hook(nullptr);
        current() = nullptr;
    }
    // Calls whose argv[0] is this tool, as "argv joined by blanks".
    std::vector<std::string> of(const std::string &tool)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        for (const call &c : calls) {
            if (c.argv[0] != tool)
                continue;
            std::string line;
            for (const std::string &a : c.argv)
                line += (line.empty() ? "" : " ") + a;
            out.push_back(line);
        }
        return out;
    }
    size_t count() { std::lock_guard<std::mutex> g(lock); return calls.size(); }
    // Calls of the tool block (a slow command) until release.
    void hold(const std::string &tool)
    {
        std::lock_guard<std::mutex> g(lock);
        held.insert(tool);
    }
    void release(const std::string &tool)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            held.erase(tool);
        }
        released.notify_all();
    }
    // For the components' process probes: the host may run tools of the same names (devboxes).
    static int no_process(const char *) { return 0; }
};
