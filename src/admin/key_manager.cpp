// key_manager.cpp - the key thread polls the GPIO data register every millisecond and debounces
// it; the status lights combine the eth0 link, the windows' play state and the pause flag.
#include "key_manager.h"

#include <cstdio>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "player.h"
#include "shell.h"
#include "timeutil.h"
#include "weblog.h"

namespace {

const int key_bit = 5;

// Main thread only (the supervision loop).
volatile uint8_t *leds_reg = nullptr;
bool blink = false;

} // namespace

bool key_debounce::feed(bool pressed_now, int64_t now_ms)
{
    if (pressed_now != last) {
        last = pressed_now;
        since_ms = now_ms;
    }
    if (pressed_now == stable || now_ms - since_ms < key_debounce_ms)
        return false;
    stable = pressed_now;
    return stable;
}

key_manager &get_key_manager()
{
    static key_manager instance;
    return instance;
}

void key_manager::start()
{
    if (worker.running())
        return;
    worker.start("key_manager", [this] { run(); });
}

void key_manager::stop()
{
    worker.stop();
}

void key_manager::run()
{
    device_exec({"himm", "0xF8A21054", "0x00000130"});
    device_exec({"himm", "0xF8B22420", "0x00"});
    volatile uint8_t *reg = (volatile uint8_t *)memmap(key_data_reg, 1);
    if (!reg)
        return;
    key_debounce key;
    while (worker.running()) {
        bool pressed = ((*reg >> key_bit) & 1) == 0;
        if (key.feed(pressed, monotonic_ms())) {
            printf("DOWN\r");
            fflush(stdout);
            play_paused.store(play_paused.load() ? 0 : 1);
        }
        worker.wait_for(key_poll_ms);
    }
    memunmap((void *)reg);
}

void start_key_manager()
{
    get_key_manager().start();
}

void stop_key_manager()
{
    get_key_manager().stop();
}

uint8_t set_bit(uint8_t byte, int bit, bool on)
{
    if (bit < 0 || bit > 7)
        return byte;
    return on ? (uint8_t)(byte | (1u << bit)) : (uint8_t)(byte & ~(1u << bit));
}

int get_link_status(const char *ifname)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    struct ethtool_value ev = {};
    ev.cmd = ETHTOOL_GLINK;
    struct ifreq ifr = {};
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_data = (char *)&ev;
    int r = ioctl(s, SIOCETHTOOL, &ifr);
    close(s);
    return r == 0 && ev.data ? 1 : 0;
}

uint8_t status_leds_byte(bool link, bool all_playing, bool paused, bool &blink_phase)
{
    uint8_t b = 0xFF;
    b = set_bit(b, 0, false);
    b = set_bit(b, 1, !link);
    if (all_playing) {
        b = set_bit(b, 2, blink_phase);
        blink_phase = !blink_phase;
    } else {
        b = set_bit(b, 2, true);
    }
    b = set_bit(b, 4, !paused);
    return b;
}

void update_status_leds()
{
    if (!leds_reg) {
        leds_reg = (volatile uint8_t *)memmap(status_leds_reg, 1);
        if (!leds_reg)
            return;
    }
    bool link = get_link_status("eth0") != 0;
    bool all_playing = true;
    for (int w = 0; w < wndnum && all_playing; w++) {
        int playing = 0, fps, kbps, width, height, codec, field;
        if (player_get_info(w, &playing, &fps, &kbps, &width, &height, &codec, &field) == 0 && !playing)
            all_playing = false;
    }
    *leds_reg = status_leds_byte(link, all_playing, play_paused.load() != 0, blink);
}

void status_leds_reset()
{
    if (leds_reg)
        memunmap((void *)leds_reg);
    leds_reg = nullptr;
    blink = false;
}
