// fbwnd.cpp - the overlay state, its redraw thread and the drawing of each element. The settings
// it reads are copied under the settings lock when that is free, so a page or the serial port
// changing an item never races a redraw; the overlay writes no settings text.
#include "fbwnd.h"
#include "config.h"
#include "bmp.h"
#include "fb.h"
#include "ft_font.h"
#include "player.h"
#include "shell.h"
#include "worker.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

int player_playing(int wnd, int *playing)
{
    int fps, kbps, w, h, codec, field;
    return player_get_info(wnd, playing, &fps, &kbps, &w, &h, &codec, &field);
}

// What one pass draws from; refreshed from the settings whenever their lock can be had at once
// (blocking could deadlock with a page that holds it while it closes the overlay).
struct settings_view {
    net_config eth0;
    wifi_config wifi;
    osd_item items[4];
    int showip = 1, shownosingle = 1, tipvolume = 0, wndnum = 1;
};

bool same_net(const net_config &a, const net_config &b)
{
    return a.ip == b.ip && a.mask == b.mask && a.gw == b.gw && a.mac == b.mac && a.dhcp_enable == b.dhcp_enable &&
           a.eth_enable == b.eth_enable && a.vlanid == b.vlanid;
}

bool same_wifi(const wifi_config &a, const wifi_config &b)
{
    return a.wifi_enable == b.wifi_enable && a.ap[0].ip == b.ap[0].ip && a.ap[0].dhcp_enable == b.ap[0].dhcp_enable &&
           a.ap[0].netmask == b.ap[0].netmask && a.ap[0].gateway == b.ap[0].gateway;
}

struct overlay_state {
    std::recursive_mutex lock;
    int width = 0, height = 0;
    worker_thread redraw;

    settings_view view;
    net_config eth0_copy;
    wifi_config wifi_copy;
    bool have_copies = false;
    vexa::shared_buffer nosignal;
    bool nosignal_pending = true;
    int scroll[4] = {0, 0, 0, 0};
    std::string clock_text[4];
    osd_sources sources;
};

overlay_state &osd()
{
    static overlay_state *s = [] {
        overlay_state *st = new overlay_state; // never destroyed: the thread may outlive statics
        st->sources.window_playing = player_playing;
        st->sources.window_level = player_get_level;
        return st;
    }();
    return *s;
}

void refresh_view(overlay_state &s)
{
    std::unique_lock<std::recursive_mutex> g(config_mutex, std::try_to_lock);
    if (!g.owns_lock())
        return;
    s.view.eth0 = net_cfg;
    s.view.wifi = wifi_cfg;
    for (int i = 0; i < 4; i++)
        s.view.items[i] = osd_cfg[i];
    s.view.showip = showip;
    s.view.shownosingle = shownosingle;
    s.view.tipvolume = tipvolume;
    s.view.wndnum = wndnum;
    for (int i = 0; i < 4; i++)
        osd_cfg[i].scroll_pos = s.scroll[i];
}

bool wifi_shown(const overlay_state &s)
{
    return s.view.wifi.wifi_enable && config_wifi_present();
}

bool osd_netinfo_changed(overlay_state &s)
{
    bool changed = !s.have_copies || !same_net(s.view.eth0, s.eth0_copy) ||
                   (wifi_shown(s) && !same_wifi(s.view.wifi, s.wifi_copy));
    if (changed) {
        s.eth0_copy = s.view.eth0;
        s.wifi_copy = s.view.wifi;
        s.have_copies = true;
    }
    return changed;
}

bool osd_any_window_idle(overlay_state &s)
{
    int side = (int)std::sqrt((double)(s.view.wndnum > 0 ? s.view.wndnum : 1));
    if (side < 1)
        side = 1;
    // Only window 0 has a player; the rest of the grid has nothing to ask.
    for (int r = 0; r < side; r++)
        for (int i = 0; i < side; i++) {
            int wnd = r * side + i;
            if (wnd >= (int)(sizeof window_cfg / sizeof window_cfg[0]))
                continue;
            int playing = 0;
            if (s.sources.window_playing(wnd, &playing) == 0 && !playing)
                return true;
        }
    return false;
}

std::string lease_or(const std::string &configured, bool dhcp, const std::string &lease_path)
{
    std::string ip = configured;
    if (dhcp) {
        std::string lease = read_whole_file(lease_path.c_str());
        if (!lease.empty())
            ip = lease;
    }
    size_t nl = ip.find('\n');
    if (nl != std::string::npos)
        ip.resize(nl);
    return ip;
}

void draw_line(osd_canvas &c, int x, int y, const std::string &text)
{
    vexa::shared_buffer pic;
    if (osd_render_text(28, text, pic, 0xFFFFFF, osd_key_color) == 0)
        c.blit(x, y, pic);
}

void osd_draw_netinfo(overlay_state &s, osd_canvas &c)
{
    if (s.view.showip)
        draw_line(c, 10, 10, "LAN:" + lease_or(s.view.eth0.ip, s.view.eth0.dhcp_enable != 0, s.sources.eth0_lease));
    if (wifi_shown(s) && s.view.showip)
        draw_line(c, 10, 45,
                  "WIFI:" + lease_or(s.view.wifi.ap[0].ip, s.view.wifi.ap[0].dhcp_enable != 0, s.sources.wlan0_lease));
}

std::string clock_now()
{
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

void osd_draw_items(overlay_state &s, osd_canvas &c)
{
    for (int i = 0; i < 4; i++) {
        const osd_item &it = s.view.items[i];
        if (!it.enable)
            continue;
        uint32_t bg = it.bcolor == 0 ? osd_key_color : it.bcolor == 1 ? 0xFFFFFF : 0x000000;
        uint32_t fg = (uint32_t)it.color & 0xFFFFFF;
        vexa::shared_buffer pic;
        switch (it.type) {
        case 0:
            if (!it.txt.empty() && osd_render_text(it.font_size, it.txt, pic, fg, bg) == 0)
                c.blit(it.x, it.y, pic);
            break;
        case 1:
            s.clock_text[i] = clock_now();
            if (osd_render_text(it.font_size, s.clock_text[i], pic, fg, bg) == 0)
                c.blit(it.x, it.y, pic);
            break;
        case 2: {
            if (!it.txt.empty() && osd_render_text(it.font_size, it.txt, pic, fg, bg) == 0)
                c.blit(s.scroll[i], it.x, pic);
            // x is the row, y the step; a negative step wraps the other way instead of growing.
            int64_t pos = (int64_t)s.scroll[i] - it.y;
            if (pos < 1)
                pos = c.width;
            else if (pos > c.width)
                pos = 1;
            s.scroll[i] = (int)pos;
            break;
        }
        default:
            if (!it.bmp.empty()) {
                osd_load_bmp(pic, it.bmp);
                if (pic.words[5] > 0)
                    c.blit(it.x, it.y, pic);
            }
            break;
        }
    }
}

void osd_draw_nosignal(overlay_state &s, osd_canvas &c)
{
    if (s.nosignal_pending) {
        s.nosignal_pending = false;
        osd_load_bmp(s.nosignal, s.sources.lost_bmp);
        if (s.nosignal.words[5] <= 0 &&
            osd_render_text(28, s.view.shownosingle ? "NO INPUT SIGNAL" : "  ", s.nosignal, 0xFFFFFF,
                            osd_key_color) != 0)
            s.nosignal.words[5] = s.nosignal.words[6] = 0;
    }
    int playing = 0;
    if (s.sources.window_playing(0, &playing) != 0 || playing)
        return;
    int w = s.nosignal.words[5], h = s.nosignal.words[6];
    if (w <= 0 || h <= 0 || w > c.width || h > c.height)
        return;
    c.blit((c.width - w) / 2, (c.height - h) / 2, s.nosignal);
}

void osd_draw_volume(overlay_state &s, osd_canvas &c)
{
    int playing = 0, level = 0;
    if (s.view.tipvolume != 1 || s.sources.window_playing(0, &playing) != 0 || !playing)
        return;
    s.sources.window_level(0, &level);
    int pct = (level < 0 ? 0 : level > 100 ? 100 : level) * 8;
    if (pct <= 0)
        pct = 2;
    if (pct > 100)
        pct = 100;
    int bh = c.height * pct / 100, bw = 20;
    if (bh <= 0)
        return;
    std::vector<uint8_t> bar((size_t)bw * bh * 3);
    for (size_t i = 0; i < bar.size(); i += 3) {
        bar[i] = 0;
        bar[i + 1] = 230;
        bar[i + 2] = 0;
    }
    c.blit(c.width - 40, c.height - bh, bw, bh, bar.data());
    c.blit(c.width - 64, c.height - bh, bw, bh, bar.data());
}

void fbwnd_thread()
{
    overlay_state &s = osd();
    while (s.redraw.running()) {
        {
            // A close asks the worker to stop first: give up the lock wait then rather than sit it out.
            std::unique_lock<std::recursive_mutex> g(s.lock, std::defer_lock);
            while (s.redraw.running() && !g.try_lock())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!s.redraw.running())
                return;
            fbwnd_update(0);
        }
        s.redraw.wait_for(200);
    }
}

} // namespace

void osd_canvas::init(int w, int h)
{
    width = w > 0 ? w : 0;
    height = h > 0 ? h : 0;
    size_t n = (size_t)width * height;
    rgb.resize((uint32_t)(n * 3));
    argb.resize((uint32_t)(n * 2));
    if (n)
        memset(rgb.data(), 0xF1, n * 3);
}

void osd_canvas::blit(int x, int y, int w, int h, const uint8_t *pixels)
{
    if (!pixels || x < 0 || y < 0 || x >= width || y >= height || w <= 0 || h <= 0)
        return;
    int cw = w < width - x ? w : width - x;
    int ch = h < height - y ? h : height - y;
    for (int r = 0; r < ch; r++)
        memcpy(rgb.data() + ((size_t)(y + r) * width + x) * 3, pixels + (size_t)r * w * 3, (size_t)cw * 3);
}

void osd_canvas::blit(int x, int y, const vexa::shared_buffer &picture)
{
    int w = picture.words[5], h = picture.words[6];
    if (w > 0 && h > 0 && (size_t)w * h * 3 <= picture.size())
        blit(x, y, w, h, picture.data());
}

void osd_canvas::to16()
{
    bgr24_to_argb1555_key(rgb.data(), width, height, argb.data(), osd_key_color);
    rgb = vexa::shared_buffer();
}

void bgr24_to_argb1555_key(const uint8_t *pixels, int width, int height, uint8_t *out, uint32_t key)
{
    auto pack = [](uint32_t r, uint32_t g, uint32_t b) {
        return (uint16_t)(0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
    };
    uint16_t k = pack((key >> 16) & 255, (key >> 8) & 255, key & 255);
    size_t n = (size_t)(width > 0 ? width : 0) * (height > 0 ? height : 0);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = pixels + 3 * i;
        uint16_t v = pack(p[2], p[1], p[0]);
        if (v == k)
            v &= 0x7FFF;
        out[2 * i] = (uint8_t)v;
        out[2 * i + 1] = (uint8_t)(v >> 8);
    }
}

int fbwnd_open(int width, int height)
{
    overlay_state &s = osd();
    if (s.redraw.joinable())
        fbwnd_close();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (width > 1920 || height > 1080) {
        width = 1920;
        height = 1080;
        printf("fbwnd_open w:%d h:%d(force to 1080P)\n", width, height);
    } else {
        printf("fbwnd_open w:%d h:%d(normal)\n", width, height);
    }
    fflush(stdout);
    fb_open(width, height);
    s.width = width > 0 ? width : 0;
    s.height = height > 0 ? height : 0;
    s.redraw.start("fbwnd", fbwnd_thread);
    return -1;
}

int fbwnd_close()
{
    overlay_state &s = osd();
    printf("fbwnd_close\n");
    fflush(stdout);
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        s.redraw.request_stop();
    }
    // Joined without the overlay lock: the thread takes it on every pass.
    s.redraw.stop();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    fb_close();
    return -1;
}

int fbwnd_update(int force)
{
    overlay_state &s = osd();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (access(ft_font_path(), F_OK) != 0)
        return -1;
    refresh_view(s);
    bool changed = osd_netinfo_changed(s);
    bool idle = osd_any_window_idle(s);
    osd_canvas c;
    c.init(s.width, s.height);
    if (changed || idle)
        osd_draw_netinfo(s, c);
    osd_draw_items(s, c);
    osd_draw_nosignal(s, c);
    osd_draw_volume(s, c);
    c.to16();
    fb_blit(c.argb.data(), (size_t)c.width * c.height * 2);
    return 0;
}

void fbwnd_set_sources(const osd_sources &sources)
{
    overlay_state &s = osd();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.sources = sources;
    if (!s.sources.window_playing)
        s.sources.window_playing = player_playing;
    if (!s.sources.window_level)
        s.sources.window_level = player_get_level;
    s.nosignal_pending = true;
    s.nosignal = vexa::shared_buffer();
}

std::string fbwnd_clock_text(int item)
{
    overlay_state &s = osd();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    return item >= 0 && item < 4 ? s.clock_text[item] : std::string();
}

std::recursive_mutex &fbwnd_lock()
{
    return osd().lock;
}
