// com_manager.cpp - serial port modes: the bridge kept running with back-off, and the control
// protocol's worker, frame check, command parser and the commands' effects.
#include "com_manager.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "log_limiter.h"
#include "player.h"
#include "restart_backoff.h"
#include "ring_buffer.h"
#include "shell.h"
#include "timeutil.h"
#include "weblog.h"

namespace {

// A window that keeps receiving is cut here: a babbling line cannot take all memory.
const uint32_t frame_max = 4096;
const int reply_wait_ms = 200;
const int reboot_delay_max_s = 86400;
// The longest overlay text taken, as the overlay page takes it.
const size_t osd_text_max = 512;

struct speed_row {
    int baud;
    speed_t speed;
};
const speed_row speed_table[] = {{115200, B115200}, {57600, B57600}, {38400, B38400},
                                 {19200, B19200},   {9600, B9600},   {4800, B4800},
                                 {2400, B2400},     {1200, B1200},   {300, B300}};

std::mutex serial_lock;          // start_serial and stop_serial
restart_backoff bridge_backoff;  // protected by serial_lock
// A stop is joining the control worker (which may be busy in a command for long): the passes of
// the supervision loop leave the port alone meanwhile instead of waiting.
int stopping = 0;                // protected by serial_lock
// The port's failures repeat on every pass: the status log gets each once per period.
line_limiter serial_log;
int (*process_probe)(const char *name) = process_exists;

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    if (s.empty())
        return out;
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(sep, pos);
        out.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos)
            return out;
        pos = at + 1;
    }
}

bool all_digits(const std::string &s, size_t max_len = 10)
{
    if (s.empty() || s.size() > max_len)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A decimal number with an optional sign; values past int are clamped to it.
bool decimal(const std::string &s, long long lo, long long hi, int &out)
{
    size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    if (i >= s.size())
        return false;
    long long v = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        if (v < LLONG_MAX / 20)
            v = v * 10 + (s[i] - '0');
    }
    if (s[0] == '-')
        v = -v;
    out = (int)(v < lo ? lo : v > hi ? hi : v);
    return true;
}

// Texts from the line become settings lines and overlay text: no control characters.
bool plain(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Bytes of the line as a log line shows them: control bytes written as \xHH, so a frame cannot
// add lines of its own to the status log.
std::string shown(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

bool host_text(const std::string &s)
{
    if (s.empty() || s.size() > 253)
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-')
            return false;
    return true;
}

// setosd's numbers in field order, with the ranges they are kept in.
const long long osd_lo[8] = {0, 0, 0, 0, 0, 1, 0, 0};
const long long osd_hi[8] = {1, 3, 7680, 4320, 255, 200, 0xFFFFFF, 0xFFFFFF};

// Runs a reboot after the disks are synced; the settings lock keeps a save from running then.
void synced_reboot(const std::vector<std::string> &argv, bool background)
{
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        sync();
    }
    if (background)
        device_exec_background(argv);
    else
        device_exec(argv);
}

} // namespace

int com_check_frame(const uint8_t *data, size_t len, std::string &body)
{
    if (len <= 2 || data[0] != '$' || data[len - 1] != '*')
        return -1;
    body.assign((const char *)data + 1, len - 2);
    return 0;
}

com_command com_parse_command(const std::string &body, const std::string &address)
{
    com_command c;
    std::vector<std::string> f = split(body, '#');
    if (f.size() != 3 || f[0] != address)
        return c;
    const std::string &cmd = f[1], &data = f[2];
    c.head = "$" + f[0] + "#" + cmd;
    if (cmd == "reboot") {
        if (data == "0") {
            c.kind = com_command::reboot_now;
        } else if (all_digits(data, 12)) {
            c.kind = com_command::reboot_later;
            decimal(data, 0, reboot_delay_max_s, c.delay_s);
        } else {
            c.kind = com_command::refuse;
        }
        return c;
    }
    if (cmd == "seturl") {
        c.kind = com_command::refuse;
        std::vector<std::string> v = split(data, ',');
        if (v.size() != 5)
            return c;
        // the window id counts as 0 when it is not a number
        int id = 0;
        if (!decimal(v[0], INT_MIN, INT_MAX, id))
            id = 0;
        if (id != 0 || !plain(v[1]))
            return c;
        if ((!v[2].empty() && !decimal(v[2], 0, 1, c.audio)) ||
            (!v[3].empty() && !decimal(v[3], INT_MIN, INT_MAX, c.cache_ms)) ||
            (!v[4].empty() && !decimal(v[4], 0, INT_MAX, c.index)))
            return c;
        c.has_url = !v[1].empty();
        c.url = v[1];
        c.has_audio = !v[2].empty();
        c.has_cache = !v[3].empty();
        c.cache_ms = clamp_cache_ms(c.cache_ms);
        c.has_index = !v[4].empty();
        c.kind = com_command::seturl;
        return c;
    }
    if (cmd == "setosd") {
        c.kind = com_command::refuse;
        std::vector<std::string> v = split(data, ',');
        if (v.size() != 10 || !decimal(v[0], INT_MIN, INT_MAX, c.item) || c.item < 0 || c.item > 3 ||
            !plain(v[9]) || v[9].size() > osd_text_max)
            return c;
        for (int i = 0; i < 8; i++) {
            if (v[i + 1].empty())
                continue;
            if (!decimal(v[i + 1], osd_lo[i], osd_hi[i], c.num[i]))
                return c;
            c.has_num[i] = true;
        }
        c.txt = v[9];
        c.kind = com_command::setosd;
        return c;
    }
    c.head.clear();
    return c;
}

// ---- com_manager ---------------------------------------------------------------------------

com_manager &get_com_manager()
{
    static com_manager instance;
    return instance;
}

com_manager::~com_manager()
{
    worker.stop();
    close_com();
}

int com_manager::open_com(const char *device)
{
    fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return fd < 0 ? -1 : 0;
}

void com_manager::close_com()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int com_manager::set_com_speed(int baud)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    cfmakeraw(&t);
    const speed_row *row = nullptr;
    for (const speed_row &r : speed_table)
        if (r.baud == baud)
            row = &r;
    if (!row)
        return -1;
    tcflush(fd, TCIOFLUSH);
    cfsetispeed(&t, row->speed);
    cfsetospeed(&t, row->speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return -1;
    tcflush(fd, TCIOFLUSH);
    return 0;
}

int com_manager::set_com_parity(int data_bits, char parity, int stop_bits)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    t.c_cflag &= ~CSIZE;
    if (data_bits == 7)
        t.c_cflag |= CS7;
    else if (data_bits == 8)
        t.c_cflag |= CS8;
    else
        return -1;
    switch (parity) {
    case 'N': case 'n':
        t.c_cflag &= ~PARENB;
        t.c_iflag &= ~INPCK;
        break;
    case 'E': case 'e':
        t.c_cflag |= PARENB;
        t.c_cflag &= ~PARODD;
        t.c_iflag |= INPCK;
        break;
    case 'O': case 'o':
        t.c_cflag |= PARENB | PARODD;
        t.c_iflag |= INPCK;
        break;
    case 'S': case 's':
        t.c_cflag &= ~PARENB;
        t.c_cflag &= ~CSTOPB;
        break;
    default:
        return -1;
    }
    if (stop_bits == 1)
        t.c_cflag &= ~CSTOPB;
    else if (stop_bits == 2)
        t.c_cflag |= CSTOPB;
    else
        return -1;
    t.c_cc[VTIME] = 150;
    t.c_cc[VMIN] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return -1;
    tcflush(fd, TCIFLUSH);
    return 0;
}

static int wait_fd(int fd, bool for_write, int timeout_ms)
{
    if (fd < 0 || fd >= FD_SETSIZE)
        return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = select(fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
    return r > 0 ? 0 : -1;
}

int com_manager::wait_readable(int timeout_ms)
{
    return wait_fd(fd, false, timeout_ms);
}

int com_manager::wait_writable(int timeout_ms)
{
    return wait_fd(fd, true, timeout_ms);
}

int com_manager::read_com(uint8_t *buf, size_t size)
{
    if (fd < 0 || wait_readable(reply_wait_ms) != 0)
        return -1;
    return (int)read(fd, buf, size);
}

int com_manager::write_com(const uint8_t *buf, size_t len)
{
    if (fd < 0) {
        printf("write_com failed %d\n", 240);
        return -1;
    }
    if (wait_writable(reply_wait_ms) != 0) {
        printf("write_com failed %d\n", 247);
        return -1;
    }
    return (int)write(fd, buf, len);
}

int com_manager::start(const std::string &addr, const std::string &device, int baud)
{
    std::lock_guard<std::mutex> g(lock);
    if (worker.running())
        return 1;
    // the previous worker has ended: the port it left open is closed before the device is opened
    worker.stop();
    close_com();
    if (open_com(device.c_str()) != 0) {
        serial_log.weblog("open_com %s failed", device.c_str());
        return -1;
    }
    if (set_com_speed(baud) != 0) {
        serial_log.weblog("set_com_speed %d failed", baud);
        close_com();
        return -1;
    }
    if (set_com_parity(8, 'N', 1) != 0) {
        serial_log.weblog("set_com_parity %s failed", device.c_str());
        close_com();
        return -1;
    }
    printf("com_manager start %s %s %d\n", addr.c_str(), device.c_str(), baud);
    address = addr;
    if (worker.start("com_manager", [this] { do_work(); }) != 0) {
        close_com();
        return -1;
    }
    return 0;
}

void com_manager::stop()
{
    std::lock_guard<std::mutex> g(lock);
    printf("com_manager stop %s\n", address.c_str());
    worker.stop();
}

void com_manager::request_stop()
{
    worker.request_stop();
}

void com_manager::do_work()
{
    ring_buffer window(frame_max);
    while (worker.running()) {
        window.reset();
        int64_t start_ms = monotonic_ms();
        bool overflow = false;
        while (worker.running()) {
            uint8_t byte;
            int64_t asked_ms = monotonic_ms();
            int got = read_com(&byte, 1);
            // a port that reports readable but gives nothing (hung up) must not spin
            if (got != 1 && monotonic_ms() - asked_ms < 5)
                worker.wait_for(20);
            if (got == 1) {
                if (window.write(&byte, 1) != 1)
                    overflow = true;
                if (!overflow)
                    continue;
            } else if (monotonic_ms() - start_ms <= reply_wait_ms) {
                continue;
            }
            break;
        }
        uint32_t n = window.size();
        if (n == 0)
            continue;
        std::vector<uint8_t> bytes(n);
        window.read(bytes.data(), n);
        std::string body;
        if (overflow || com_check_frame(bytes.data(), n, body) != 0) {
            // the status log masks the credentials a "seturl" may carry
            serial_log.weblog("com_manager do_work check failed %s",
                              shown(std::string(bytes.begin(), bytes.end())).c_str());
            continue;
        }
        std::string reply = do_width_data(body);
        if (reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "#1*") == 0)
            serial_log.weblog("com_manager frame refused %s", shown(body).c_str());
        if (!reply.empty())
            write_com((const uint8_t *)reply.data(), reply.size());
    }
}

std::string com_manager::do_width_data(const std::string &body)
{
    // a URL may carry credentials: the console never shows them
    printf("com_manager do_width_data str=%s\n", mask_secrets(body).c_str());
    std::vector<std::string> f = split(body, '#');
    if (f.size() != 3)
        return "";
    printf("com_manager do_width_data addr=%s,cmd=%s,data=%s\n", f[0].c_str(), f[1].c_str(),
           mask_secrets(f[2]).c_str());
    com_command c = com_parse_command(body, address);
    switch (c.kind) {
    case com_command::ignore:
        return "";
    case com_command::refuse:
        return c.head + "#1*";
    case com_command::reboot_now:
        synced_reboot({"reboot", "-f"}, false);
        return "";
    case com_command::reboot_later:
        synced_reboot({"reboot", "-f", "-d", std::to_string(c.delay_s)}, true);
        return c.head + "#0*";
    case com_command::seturl: {
        std::vector<std::string> v = split(f[2], ',');
        printf("URL=%s,AUDIO=%s,CACHE=%s,INDEX=%s\n", mask_secrets(v[1]).c_str(), v[2].c_str(), v[3].c_str(),
               v[4].c_str());
        window_config w;
        {
            std::lock_guard<std::recursive_mutex> g(config_mutex);
            window_config &cfg = window_cfg[0];
            if (c.has_url)
                config_set_text(cfg.rul, c.url);
            if (c.has_audio)
                cfg.audio_enable = c.audio;
            if (c.has_cache)
                cfg.cache_ms = c.cache_ms;
            if (c.has_index)
                cfg.rulpindex = c.index;
            save_config();
            w = cfg;
        }
        // Window 0 alone, as the playlist page switches it: the encoder, the outputs and their
        // viewers stay.
        int r = player_open_uri(0, w.rul.c_str(), w.audio_enable != 0, w.rulpindex, w.rulpindexaudio, w.cache_ms);
        if (r != 0) {
            printf("com_manager switch failed id:%d result:%d\n", 0, r);
            return c.head + "#1*";
        }
        return c.head + "#0*";
    }
    case com_command::setosd: {
        std::vector<std::string> v = split(f[2], ',');
        printf("ENABLE=%s,TYPE=%s,X=%s,Y=%s,ALPHA=%s,SIZE=%s,COLOR=%s,BCOLOR=%s,TXT=%s\n", v[1].c_str(),
               v[2].c_str(), v[3].c_str(), v[4].c_str(), v[5].c_str(), v[6].c_str(), v[7].c_str(),
               v[8].c_str(), v[9].c_str());
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        osd_item &o = osd_cfg[c.item];
        int32_t *fields[8] = {&o.enable, &o.type, &o.x, &o.y, &o.alpha, &o.font_size, &o.color, &o.bcolor};
        for (int i = 0; i < 8; i++)
            if (c.has_num[i])
                *fields[i] = c.num[i];
        config_set_text(o.txt, c.txt);
        save_config();
        return c.head + "#0*";
    }
    }
    return "";
}

// ---- the serial service ----------------------------------------------------------------------

int start_com_manager(const std::string &address, const std::string &device, int baud)
{
    return get_com_manager().start(address, device, baud);
}

void stop_com_manager()
{
    get_com_manager().stop();
}

bool com_manager_running()
{
    return get_com_manager().running();
}

bool remserial_running()
{
    return process_probe("remserial") != 0;
}

void start_serial()
{
    std::lock_guard<std::mutex> g(serial_lock);
    if (stopping || remserial_running() || com_manager_running())
        return;
    std::string mode, id, ip, port, baud, addr;
    {
        std::lock_guard<std::recursive_mutex> c(config_mutex);
        mode = serial_mod;
        id = serial_id;
        ip = serial_ip;
        port = serial_port;
        baud = serial_baud;
        addr = serial_addr;
    }
    bool bridge = mode == "server" || mode == "client";
    if (bridge || mode == "control") {
        bool ok = all_digits(id, 3) && all_digits(baud, 7) && (mode == "control" || all_digits(port, 5)) &&
                  (mode != "client" || host_text(ip));
        if (!ok) {
            serial_log.weblog("start_seria %s refused: serial_id, serial_port and serial_baud must be decimal, "
                              "serial_ip an address or host name", mode.c_str());
            return;
        }
    }
    std::string device = "/dev/ttyAMA" + id;
    if (bridge) {
        int64_t now = monotonic_ms();
        if (!bridge_backoff.due(now))
            return;
        bridge_backoff.started(now);
        std::vector<std::string> argv = {"./remserial", "-d"};
        if (mode == "client")
            argv.insert(argv.end(), {"-r", ip});
        argv.insert(argv.end(), {"-p", port, "-s", baud + " raw", device});
        int r = device_exec_background(argv);
        if (r != 0) {
            serial_log.weblog("start_seria %s %s %s %s failed %d", mode.c_str(), addr.c_str(), port.c_str(),
                              baud.c_str(), r);
            return;
        }
    } else if (mode == "control") {
        if (start_com_manager(addr, device, std::stoi(baud)) < 0)
            return;
    } else {
        // the serial page's "none" leaves the port unused by choice: nothing to report
        if (mode != "none" && mode != "0")
            serial_log.weblog("serial mod %s not support", mode.c_str());
        return;
    }
    printf("start_seria %s %s %s %s succeed\n", mode.c_str(), addr.c_str(), port.c_str(), baud.c_str());
}

void serial_set_process_probe(int (*probe)(const char *name))
{
    process_probe = probe ? probe : process_exists;
}

void stop_serial()
{
    {
        std::lock_guard<std::mutex> g(serial_lock);
        bridge_backoff.reset();
        if (remserial_running())
            device_exec({"killall", "remserial"});
        stopping++;
        get_com_manager().request_stop();
    }
    // joined without serial_lock: the worker may be busy in a command, and the supervision
    // loop (watchdog, lights, leases, frp) must not wait for it in start_serial
    stop_com_manager();
    std::lock_guard<std::mutex> g(serial_lock);
    stopping--;
}
