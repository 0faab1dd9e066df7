// frp_client.cpp - frp client control: the configuration file from the settings, a checked
// binary, one start at a time, restarts with back-off.
#include "frp_client.h"

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "log_limiter.h"
#include "restart_backoff.h"
#include "shell.h"
#include "timeutil.h"

namespace {

std::mutex frp_lock;                    // serialises start_frpc and stop_frpc
std::string binary_path = "/tmp/frpc";  // protected by frp_lock
std::string ini_path = "/tmp/frpc.ini"; // protected by frp_lock
std::unique_ptr<restart_backoff> backoff(new restart_backoff());  // protected by frp_lock
int (*process_probe)(const char *name) = process_exists;
// A client that will not start is tried again and again: the status log gets each reason once
// per period.
line_limiter frp_log;

bool digits(const std::string &s, size_t max_len)
{
    if (s.empty() || s.size() > max_len)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool port_text(const std::string &s)
{
    return digits(s, 5) && std::stoi(s) >= 1 && std::stoi(s) <= 65535;
}

// A host name or an IPv4/IPv6 address.
bool host_text(const std::string &s)
{
    if (s.empty() || s.size() > 253)
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != ':')
            return false;
    return true;
}

bool word_text(const std::string &s)
{
    if (s.empty() || s.size() > 16)
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c))
            return false;
    return true;
}

// The token goes into the file as it is: printable, no blank at its ends, no line break.
bool token_text(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return s.empty() || (s.front() != ' ' && s.back() != ' ');
}

// The client runs as root: only a file of ours that nobody else can change is run. A file
// without its execute bit (an upload) gets it for the owner alone.
bool binary_ok(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        frp_log.weblog("start frpc: %s is missing", path.c_str());
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!ok)
        frp_log.weblog("start frpc: %s is not a regular file of this user, or others may write it", path.c_str());
    else if (!(st.st_mode & S_IXUSR) && fchmod(fd, S_IRWXU) != 0)
        ok = false;
    close(fd);
    return ok;
}

bool write_private_file(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    fchmod(fd, 0600);
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

int frpc_ini_text(const frp_config &cfg, const std::string &device_name, std::string &text)
{
    const frp_server_config &s = cfg.server;
    if (!host_text(s.frp_proxy_server_addr) || !port_text(s.frp_proxy_server_port) ||
        !token_text(s.frp_proxy_server_token) || !token_text(device_name))
        return -1;
    text = "[common]\r\n";
    text += "server_addr = " + s.frp_proxy_server_addr + "\r\n";
    text += "server_port = " + s.frp_proxy_server_port + "\r\n";
    text += "token = " + s.frp_proxy_server_token + "\r\n";
    for (const frp_channel_config &c : cfg.channels) {
        if (c.local_ip.empty() || c.local_port.empty() || c.remote_port.empty())
            continue;
        if (!word_text(c.type) || !host_text(c.local_ip) || !port_text(c.local_port) ||
            !port_text(c.remote_port)) {
            frp_log.weblog("frpc channel %s_%s left out: a value is malformed", device_name.c_str(),
                           c.local_port.c_str());
            continue;
        }
        text += "[" + device_name + "_" + c.local_port + "]\r\n";
        text += "type = " + c.type + "\r\n";
        text += "local_ip = " + c.local_ip + "\r\n";
        text += "local_port = " + c.local_port + "\r\n";
        text += "remote_port = " + c.remote_port + "\r\n";
    }
    return 0;
}

bool frpc_running()
{
    return process_probe("frpc") != 0;
}

void start_frpc()
{
    std::lock_guard<std::mutex> g(frp_lock);
    if (frpc_running())
        return;
    frp_config cfg;
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> c(config_mutex);
        if (frp_cfg.server.frp_proxy_server_enable != 1)
            return;
        cfg = frp_cfg;
        name = devicename;
    }
    int64_t now = monotonic_ms();
    if (!backoff->due(now))
        return;
    backoff->started(now);
    std::string text;
    if (frpc_ini_text(cfg, name, text) != 0) {
        frp_log.weblog("start frpc: server address, port or token refused");
        return;
    }
    if (!write_private_file(ini_path, text))
        frp_log.weblog("start frpc: cannot write %s", ini_path.c_str());
    if (!binary_ok(binary_path))
        return;
    int r = device_exec_background({binary_path, "-c", ini_path});
    if (r != 0)
        frp_log.weblog("start frpc failed: %d", r);
    else
        printf("start frpc %s:%s\n", cfg.server.frp_proxy_server_addr.c_str(),
               cfg.server.frp_proxy_server_port.c_str());
}

void stop_frpc()
{
    std::lock_guard<std::mutex> g(frp_lock);
    backoff->reset();
    if (frpc_running())
        device_exec({"busybox", "killall", "frpc"});
}

void frpc_set_paths(const char *binary, const char *ini)
{
    std::lock_guard<std::mutex> g(frp_lock);
    binary_path = binary;
    ini_path = ini;
}

void frpc_set_process_probe(int (*probe)(const char *name))
{
    process_probe = probe ? probe : process_exists;
}

void frpc_set_first_pause_ms(int ms)
{
    std::lock_guard<std::mutex> g(frp_lock);
    backoff.reset(new restart_backoff(ms));
}
