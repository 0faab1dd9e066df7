// osd_redraw.cpp - CPU the overlay's redraw thread spends per second at 1920x1080 (one pass every
// 200 ms), with the clock and level bars on, with every element on, and against its own floor:
// the empty overlay (canvas fill, key conversion, copy to the plane) and a bare copy of one screen.
#include "bmp.h"
#include "config.h"
#include "fbwnd.h"
#include "ft_font.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

static double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static int playing(int, int *p)
{
    *p = 1;
    return 0;
}

static int level(int, int *l)
{
    *l = 6;
    return 0;
}

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    const char *font = argc > 2 ? argv[2] : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::string logo = argc > 3 ? argv[3] : "";
    ft_font_set_path(font);
    osd_sources src;
    src.window_playing = playing;
    src.window_level = level;
    fbwnd_set_sources(src);
    net_cfg.ip = "192.168.1.169";

    auto item = [](int i, int type, int x, int y, const char *txt) {
        osd_item &it = osd_cfg[i];
        it.enable = 1;
        it.type = type;
        it.x = x;
        it.y = y;
        it.font_size = 36;
        it.color = 0xFFFF00;
        it.bcolor = 2;
        it.txt = txt;
    };
    struct row {
        const char *name;
        std::function<void()> set;
    } rows[] = {
        {"empty overlay (the floor)", [] {}},
        {"clock + level bars", [&] { item(0, 1, 100, 100, ""); tipvolume = 1; }},
        {"clock + bars + 2 texts + scroll + logo",
         [&] {
             item(0, 1, 100, 100, "");
             item(1, 0, 100, 200, "Lobby screen 2");
             item(2, 2, 900, 8, "News ticker: the quick brown fox jumps over the lazy dog");
             item(3, 3, 1500, 100, "");
             osd_cfg[3].bmp = logo;
             tipvolume = 1;
         }},
    };

    // A bare copy of one 1920x1080 ARGB8888 screen, five times a second: what any full redraw moves.
    {
        std::vector<uint32_t> a(1920 * 1080, 0x80FFFFFF), b(1920 * 1080);
        double c0 = cpu_seconds(), t0 = now_s();
        int n = 0;
        while (now_s() - t0 < seconds) {
            memcpy(b.data(), a.data(), a.size() * 4);
            a[n++ % a.size()]++;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        printf("%-40s %6.2f %% of a core\n", "peer: memcpy of one screen per 200 ms",
               (cpu_seconds() - c0) / (now_s() - t0) * 100);
    }
    for (auto &r : rows) {
        for (osd_item &it : osd_cfg)
            it = osd_item();
        tipvolume = 0;
        r.set();
        fbwnd_open(1920, 1080);
        double c0 = cpu_seconds(), t0 = now_s();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double cpu = (cpu_seconds() - c0) / (now_s() - t0);
        // passes timed on their own, the thread kept out
        double p0 = now_s();
        const int passes = 20;
        {
            std::lock_guard<std::recursive_mutex> g(fbwnd_lock());
            for (int i = 0; i < passes; i++)
                fbwnd_update(1);
        }
        double pass_s = (now_s() - p0) / passes;
        fbwnd_close();
        printf("%-40s %6.2f %% of a core, %5.1f ms a pass\n", r.name, cpu * 100, pass_s * 1000);
    }
    return 0;
}
