// shell.cpp - shell command runners under the global lock, device commands, and file utilities.
#include "shell.h"

#include "config.h"
#include "timeutil.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iconv.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::mutex &global_mutex()
{
    static std::mutex *lock = new std::mutex;
    return *lock;
}

// Starts argv (argv[0] searched on PATH) with default signals and an empty mask; quiet sends its
// output and errors to /dev/null, else out_fd, when >= 0, becomes its standard output.
// Everything above 2 is closed in the child. own_group puts it at the head of a process group of
// its own, so that it can be killed with everything it started.
static pid_t spawn_argv(const std::vector<std::string> &argv, bool quiet = false, int out_fd = -1,
                        bool own_group = false)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // the program ignores SIGPIPE; its children must not inherit that
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// "/bin/sh -c cmd", as spawn_argv.
static pid_t spawn_shell(const char *cmd, int out_fd)
{
    return spawn_argv({"/bin/sh", "-c", cmd}, false, out_fd);
}

static int wait_child(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// What wait_child_for answers for a child that still runs at the deadline.
static const int still_running = -2;

// The child's wait status once it ends before the deadline (monotonic ms), -1 when it cannot be
// waited for, else still_running.
static int wait_child_for(pid_t pid, int64_t deadline_ms)
{
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (monotonic_ms() >= deadline_ms)
            return still_running;
        usleep(10000);
    }
}

// A child that ended and was not yet reaped still shows its comm in /proc: it is not running.
static bool process_ended(const char *pid_dir)
{
    char path[300];
    snprintf(path, sizeof path, "/proc/%s/stat", pid_dir);
    FILE *f = fopen(path, "re");
    if (!f)
        return true;
    char line[512] = "";
    bool ended = false;
    if (fgets(line, sizeof line, f)) {
        // the state follows the ")" that closes the command name
        const char *close_paren = strrchr(line, ')');
        ended = close_paren && close_paren[1] == ' ' && (close_paren[2] == 'Z' || close_paren[2] == 'X');
    }
    fclose(f);
    return ended;
}

int spawn_system(const char *cmd)
{
    if (!cmd)
        return -1;
    pid_t pid = spawn_shell(cmd, -1);
    if (pid < 0)
        return -1;
    return wait_child(pid);
}

// Appends everything up to end of file, in blocks of up to 1024 bytes, and closes the descriptor.
static void read_to_end(int fd, std::string &out)
{
    char block[1024];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n > 0)
            out.append(block, n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fd);
}

void run_shell(const char *cmd, std::string &out)
{
    std::lock_guard<std::mutex> g(global_mutex());
    int fds[2];
    if (!cmd || pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_t pid = spawn_shell(cmd, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    read_to_end(fds[0], out);
    wait_child(pid);
}

int run_system(const char *cmd)
{
    std::lock_guard<std::mutex> g(global_mutex());
    return spawn_system(cmd);
}

static device_command_hook command_hook;

void set_device_command_hook(device_command_hook hook)
{
    command_hook = hook;
}

// Background children still running; reaped at the next background start so none stays a zombie.
static std::mutex background_lock;
static std::vector<pid_t> background_children;   // protected by background_lock

// Starts the vector in the background: 200 ms for it to fail, then it is kept for reaping.
static int start_background(const std::vector<std::string> &argv)
{
    std::lock_guard<std::mutex> g(background_lock);
    background_children.erase(std::remove_if(background_children.begin(), background_children.end(),
                                             [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; }),
                              background_children.end());
    pid_t pid = spawn_argv(argv);
    if (pid < 0)
        return -1;
    // a missing tool or bad arguments end the command at once; give it that long to say so
    int status = wait_child_for(pid, monotonic_ms() + 200);
    if (status != still_running)
        return status;
    background_children.push_back(pid);
    return 0;
}

int spawn_background(const char *cmd)
{
    return start_background({"/bin/sh", "-c", cmd});
}

int device_command(const char *cmd, bool background)
{
    if (command_hook)
        return command_hook(cmd, background);
#ifdef MG_HOST_BUILD
    // on a PC these would reboot or reconfigure the machine itself
    if (access("/run/devbox/name", F_OK) != 0) {
        printf("device command refused outside a devbox: %s\n", cmd);
        return -1;
    }
#endif
    return background ? spawn_background(cmd) : spawn_system(cmd);
}

static device_exec_hook exec_hook;

void set_device_exec_hook(device_exec_hook hook)
{
    exec_hook = hook;
}

std::string argv_text(const std::vector<std::string> &argv)
{
    std::string line;
    for (const std::string &a : argv) {
        if (!line.empty())
            line += ' ';
        line += a;
    }
    return line;
}

static bool device_allowed(const std::vector<std::string> &argv)
{
    if (argv.empty())
        return false;
#ifdef MG_HOST_BUILD
    if (access("/run/devbox/name", F_OK) != 0) {
        printf("device command refused outside a devbox: %s\n", argv_text(argv).c_str());
        return false;
    }
#endif
    return true;
}

int device_exec(const std::vector<std::string> &argv)
{
    if (exec_hook)
        return exec_hook(argv, false);
    if (!device_allowed(argv))
        return -1;
    pid_t pid = spawn_argv(argv);
    return pid < 0 ? -1 : wait_child(pid);
}

int device_exec_quiet(const std::vector<std::string> &argv)
{
    if (exec_hook)
        return exec_hook(argv, false);
    if (!device_allowed(argv))
        return -1;
    pid_t pid = spawn_argv(argv, true);
    return pid < 0 ? -1 : wait_child(pid);
}

int device_exec_start(const std::vector<std::string> &argv)
{
    if (exec_hook)
        return exec_hook(argv, true);
    if (!device_allowed(argv))
        return -1;
    std::lock_guard<std::mutex> g(background_lock);
    background_children.erase(std::remove_if(background_children.begin(), background_children.end(),
                                             [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; }),
                              background_children.end());
    pid_t pid = spawn_argv(argv);
    if (pid > 0)
        background_children.push_back(pid);
    return pid;
}

int device_child_kill(int pid)
{
    if (pid <= 0)
        return -1;
    if (exec_hook)
        return exec_hook({"kill", "-9", std::to_string(pid)}, false);
    std::lock_guard<std::mutex> g(background_lock);
    auto it = std::find(background_children.begin(), background_children.end(), (pid_t)pid);
    if (it == background_children.end())
        return -1;
    background_children.erase(it);
    // an unreaped child keeps its pid: no other process can hold it yet
    if (waitpid(pid, nullptr, WNOHANG) != 0)
        return -1;
    kill(pid, SIGKILL);
    wait_child(pid);
    return 0;
}

static device_output_hook output_hook;

void set_device_output_hook(device_output_hook hook)
{
    output_hook = hook;
}

// Reads fd until end of file or the deadline, keeping at most max bytes in out; false at the
// deadline. A grandchild that inherited the pipe cannot hold the reader past it.
static bool read_until(int fd, std::string &out, int64_t deadline_ms, size_t max)
{
    char block[1024];
    for (;;) {
        int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)std::min<int64_t>(left, 1000));
        if (r < 0 && errno != EINTR)
            return true;
        if (r <= 0)
            continue;
        ssize_t n = read(fd, block, sizeof block);
        if (n > 0) {
            if (out.size() < max)
                out.append(block, std::min((size_t)n, max - out.size()));
        } else if (n == 0 || errno != EINTR) {
            return true;
        }
    }
}

// The wait status once the child ends, or -1 after it was killed at the deadline together with
// its process group.
static int wait_child_until(pid_t pid, int64_t deadline_ms)
{
    int status = wait_child_for(pid, deadline_ms);
    if (status != still_running)
        return status;
    kill(-pid, SIGKILL);
    wait_child(pid);
    return -1;
}

int run_argv_output(const std::vector<std::string> &argv, std::string &out, int timeout_ms, size_t max_output)
{
    if (argv.empty())
        return -1;
    std::lock_guard<std::mutex> g(global_mutex());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = spawn_argv(argv, false, fds[1], true);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    const int64_t deadline = monotonic_ms() + timeout_ms;
    std::string got;
    bool ended = read_until(fds[0], got, deadline, max_output);
    close(fds[0]);
    out += got;
    int status = wait_child_until(pid, ended ? deadline : monotonic_ms());
    // only the tool's name: its arguments may carry a pass phrase
    if (status == -1)
        printf("%s killed after %d ms\n", argv[0].c_str(), timeout_ms);
    return status;
}

int device_exec_output(const std::vector<std::string> &argv, std::string &out, int timeout_ms)
{
    if (output_hook)
        return output_hook(argv, out);
    if (exec_hook)
        return exec_hook(argv, false);
    if (!device_allowed(argv))
        return -1;
    return run_argv_output(argv, out, timeout_ms);
}

int device_exec_background(const std::vector<std::string> &argv)
{
    if (exec_hook)
        return exec_hook(argv, true);
    if (!device_allowed(argv))
        return -1;
    std::lock_guard<std::mutex> g(global_mutex());
    return start_background(argv);
}

int process_exists(const char *name)
{
    if (!name || !*name)
        return 0;
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    int found = 0;
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        char path[300];
        snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
        FILE *f = fopen(path, "re");
        if (!f)
            continue;
        char comm[64] = "";
        if (fgets(comm, sizeof comm, f))
            comm[strcspn(comm, "\r\n")] = 0;
        fclose(f);
        if (strcmp(comm, name) == 0 && !process_ended(e->d_name)) {
            found = 1;
            break;
        }
    }
    closedir(proc);
    return found;
}

int is_devs(const char *pattern)
{
    std::string cmd = std::string("ls ") + pattern + " > /tmp/d.txt";
    spawn_system(cmd.c_str());
    FILE *f = fopen("/tmp/d.txt", "re");
    if (!f)
        return -1;
    char dump[1025];
    size_t n = fread(dump, 1, sizeof dump - 1, f);
    dump[n] = 0;
    fclose(f);
    printf("is_devs cmd: %s dump: %s\r\n", cmd.c_str(), dump);
    return strstr(dump, pattern) ? 0 : -1;
}

std::string read_whole_file(const char *path)
{
    std::string text;
    FILE *f = fopen(path, "rbe");
    if (!f)
        return text;
    char block[1024];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0)
        text.append(block, n);
    fclose(f);
    return text;
}

bool read_regular_file(const std::string &path, size_t max_bytes, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > max_bytes) {
        close(fd);
        return false;
    }
    out.clear();
    char block[16384];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0 || out.size() + (size_t)n > max_bytes)   // a file that grows is cut at the bound
            break;
        out.append(block, (size_t)n);
    }
    close(fd);
    return true;
}

void split_lines(const char *data, size_t len, std::vector<std::string> &lines)
{
    size_t start = 0;
    for (size_t i = 0; i < len; i++) {
        if (data[i] != '\n')
            continue;
        size_t end = i;
        if (end > start && data[end - 1] == '\r')
            end--;
        lines.emplace_back(data + start, end - start);
        start = i + 1;
    }
    size_t end = len;
    if (end > start && data[end - 1] == '\r')
        end--;
    if (end > start)
        lines.emplace_back(data + start, end - start);
}

static std::string lease_value(const char *path)
{
    std::string text = read_whole_file(path);
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
               text.end());
    return text;
}

std::string get_eth0_ip()
{
    int32_t dhcp;
    std::string ip;
    {
        std::lock_guard<std::recursive_mutex> g(config_mutex);
        dhcp = net_cfg.dhcp_enable;
        ip = net_cfg.ip;
    }
    if (dhcp) {
        std::string lease = lease_value("/tmp/eth0_dhcp_ip");
        if (!lease.empty())
            return lease;
    }
    return ip;
}

static bool is_media_name(const std::string &name)
{
    static const char *const kinds[] = {".ts", ".ps", ".mp4", ".mov", ".mkv", ".flv"};
    for (const char *k : kinds)
        if (name.find(k) != std::string::npos)
            return true;
    return false;
}

int get_sub_files(const std::string &dir, std::vector<std::string> &files)
{
    namespace fs = std::filesystem;
    printf("get_sub_files %s\n", dir.c_str());
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return (int)files.size();

    // a stick pulled during the listing gives an error here, never an exception
    std::vector<fs::path> entries;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) {
        printf("get_sub_files %s: %s\n", dir.c_str(), ec.message().c_str());
        return (int)files.size();
    }
    std::sort(entries.begin(), entries.end());

    bool marked = false;
    for (const fs::path &p : entries) {
        if (!fs::is_regular_file(p, ec))
            continue;
        printf("is_regular_file %s\n", p.c_str());
        if (!is_media_name(p.filename().string()))
            continue;
        if (!marked) {
            files.push_back(dir + "*.*");
            marked = true;
        }
        files.push_back(p.string());
    }
    return (int)files.size();
}

std::string strip_tmp_prefix(const std::string &path)
{
    return path.compare(0, 4, "/tmp") == 0 ? path.substr(4) : path;
}

std::string usb_to_tmp_path(const std::string &path)
{
    if (path.compare(0, 4, "/usb") != 0)
        return path;
    // resolve "." and ".." by the text alone; the result has to stay inside /tmp/usb
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        std::string part = path.substr(pos, next - pos);
        if (part == "..") {
            if (parts.size() <= 1)
                return "";
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    if (parts.empty() || parts[0] != "usb")
        return "";
    std::string out = "/tmp";
    for (const std::string &part : parts)
        out += "/" + part;
    if (path.back() == '/')
        out += "/";
    return out;
}

const char *tmp_dir()
{
    return "/tmp/";
}

const char *box_dir()
{
    return "/box/";
}

int iconv_to_wstring(const std::string &text, std::wstring &out, const char *charset)
{
    // explicit byte order: glibc's plain "utf-16" writes a little-endian BOM on this machine
    iconv_t cd = iconv_open("UTF-16LE", charset);
    if (cd == (iconv_t)-1)
        return -1;
    std::vector<char> area((text.size() + 7) * 4, 0);
    char *in = const_cast<char *>(text.data());
    size_t in_left = text.size();
    char *o = area.data();
    size_t out_left = area.size();
    size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
    if (rc != (size_t)-1)
        rc = iconv(cd, nullptr, nullptr, &o, &out_left);
    iconv_close(cd);
    if (rc == (size_t)-1)
        return -1;
    size_t units = (area.size() - out_left) / 2;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(area.data());
    for (size_t i = 0; i < units; i++) {
        wchar_t c = (wchar_t)(u[2 * i] | (u[2 * i + 1] << 8));
        if (c == 0)
            break;
        out.push_back(c);
    }
    return 0;
}
