// key_manager.h - the front-panel key (a GPIO input polled by its own thread; each debounced
// press toggles play_paused) and the status lights written on every supervision loop pass.
#pragma once
#include <cstdint>

#include "worker.h"

// Registers (physical addresses, one byte each).
const uint32_t key_pin_config_reg = 0xF8A21054;
const uint32_t key_direction_reg = 0xF8B22420;
const uint32_t key_data_reg = 0xF8B223FC;      // bit 5, low while pressed
const uint32_t status_leds_reg = 0xF800407C;

// A reading counts once it held for this long: contact bounce gives one press.
const int key_debounce_ms = 20;
const int key_poll_ms = 1;

// Debounce of the raw key: feed every reading; true once per accepted press.
class key_debounce {
public:
    bool feed(bool pressed, int64_t now_ms);
    bool pressed() const { return stable; }

private:
    bool stable = false;     // released at start: a key held at start counts as one press
    bool last = false;
    int64_t since_ms = 0;
};

class key_manager {
public:
    void start();
    void stop();
    bool running() const { return worker.running(); }

private:
    void run();
    worker_thread worker;
};

key_manager &get_key_manager();
void start_key_manager();
void stop_key_manager();

// One refresh of the lights: bit 0 off, bit 1 no eth0 link, bit 2 blinks while every open window
// plays (else 1), bit 3 on, bit 4 not paused.
void update_status_leds();
// The lights byte from its inputs, and the blink phase to use next time.
uint8_t status_leds_byte(bool link, bool all_playing, bool paused, bool &blink_phase);
// Forgets the mapping and the blink phase (tests).
void status_leds_reset();
// 1 with link (ETHTOOL_GLINK), 0 without link or on any error.
int get_link_status(const char *ifname);
// Sets or clears one bit (0..7); other bit numbers change nothing.
uint8_t set_bit(uint8_t byte, int bit, bool on);
