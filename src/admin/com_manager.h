// com_manager.h - the serial port in its three modes: the outside serial-to-TCP bridge
// (./remserial as "server" or "client") or the control protocol of com_manager ("control"):
// frames "$addr#command#data*" that reboot, switch window 0's input or change an overlay item.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "worker.h"

// Keeps the port in the mode of serial_mod (every loop pass, and the serial page).
void start_serial();
void stop_serial();
bool remserial_running();
// Tests: what tells whether a named process runs (nullptr: process_exists).
void serial_set_process_probe(int (*probe)(const char *name));

int start_com_manager(const std::string &address, const std::string &device, int baud);
void stop_com_manager();
bool com_manager_running();

// One frame body, checked and split; no effect yet (the fuzzer drives this).
struct com_command {
    enum kind_t { ignore, refuse, reboot_now, reboot_later, seturl, setosd };
    kind_t kind = ignore;
    std::string head;            // "$" address "#" command: the start of the reply
    int delay_s = 0;             // reboot_later
    // seturl: a field is applied only when it was given
    bool has_url = false, has_audio = false, has_cache = false, has_index = false;
    std::string url;
    int audio = 0, cache_ms = 0, index = 0;
    // setosd: item 0..3; enable, type, x, y, alpha, font size, color, background color
    int item = 0;
    bool has_num[8] = {};
    int num[8] = {};
    std::string txt;
};
// 0 and the bytes between "$" and "*" when the frame has more than 2 bytes, starts with "$" and
// ends with "*"; -1 otherwise.
int com_check_frame(const uint8_t *data, size_t len, std::string &body);
com_command com_parse_command(const std::string &body, const std::string &address);

class com_manager {
public:
    ~com_manager();
    // 1 when already running, 0 when started, -1 when the port cannot be opened or set up.
    int start(const std::string &address, const std::string &device, int baud);
    void stop();
    // Asks the worker to end without waiting for it; stop() then joins it.
    void request_stop();
    bool running() const { return worker.running(); }

    // The command handler: the reply to write (empty: none).
    std::string do_width_data(const std::string &body);

    // Port operations on fd (-1 when closed).
    int open_com(const char *device);
    void close_com();
    int set_com_speed(int baud);
    int set_com_parity(int data_bits, char parity, int stop_bits);
    int read_com(uint8_t *buf, size_t size);
    int write_com(const uint8_t *buf, size_t len);
    int wait_readable(int timeout_ms);
    int wait_writable(int timeout_ms);

private:
    void do_work();

    std::mutex lock;                 // start and stop
    int fd = -1;                     // written by start only, while the worker is stopped
    std::string address;             // likewise
    worker_thread worker;
};

com_manager &get_com_manager();
