// fake_runner.h - catches the device commands of the admin components: records each argument
// vector and answers from a script (output per command word, a sequence per word, exit codes).
#pragma once
#include <deque>
#include <map>
#include <mutex>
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

    static fake_runner *&current()
    {
        static fake_runner *r = nullptr;
        return r;
    }
    static int hook(const std::vector<std::string> &argv, std::string *out, bool background)
    {
        fake_runner *r = current();
        std::lock_guard<std::mutex> g(r->lock);
        r->calls.push_back({argv, background});
        auto o = r->outputs.find(argv.back());
        if (out && o != r->outputs.end() && !o->second.empty()) {
            *out += o->second.front();
            if (o->second.size() > 1)
                o->second.pop_front();
        }
        auto e = r->exits.find(argv[0]);
        return e == r->exits.end() ? 0 : e->second;
    }
    fake_runner()
    {
        current() = this;
        set_device_run_hook(hook);
    }
    ~fake_runner()
    {
        set_device_run_hook(nullptr);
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
    // For the components' process probes: the host may run tools of the same names (devboxes).
    static int no_process(const char *) { return 0; }
};
