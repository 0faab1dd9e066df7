// shell.h - shell command runners, the process-wide lock they share with window open and close,
// and small file utilities (process test, whole-file read, line split, media listing, path mapping).
#pragma once

#include <mutex>
#include <string>
#include <vector>

// The one process-wide lock of the runners and of a window's open and close; never destroyed.
// Lock order: global_mutex before a window player's own lock.
std::mutex &global_mutex();

// Runs the command under global_mutex and appends its standard output to out.
void run_shell(const char *cmd, std::string &out);
// Runs the command under global_mutex; returns system()'s result.
int run_system(const char *cmd);

// system() without the lock. The child keeps only descriptors 0, 1 and 2, so daemons started with
// "&" never hold the program's ports even when a library opened a socket without CLOEXEC.
int spawn_system(const char *cmd);
// Starts the command like "cmd &" but reports a command that fails at once (missing tool, bad
// arguments): 0 when it is still running after 200 ms or ended with 0, else system()'s result.
int spawn_background(const char *cmd);

// Every command that changes the device (reboot, killall, date -s, mount, driver settings under
// /proc) goes through here, never through the runners above: on the host it runs only inside a
// devbox, and tests can catch it with a hook instead.
// background: as spawn_background, else as spawn_system.
int device_command(const char *cmd, bool background);
using device_command_hook = int (*)(const char *cmd, bool background);
void set_device_command_hook(device_command_hook hook);

// Device commands as argument vectors (argv[0] looked up on PATH): no shell ever sees the values,
// so a setting cannot add a command. Same devbox rule as device_command.
// Runs it and waits: the wait status, or -1 when it cannot start.
int device_exec(const std::vector<std::string> &argv);
// The same with its output thrown away.
int device_exec_quiet(const std::vector<std::string> &argv);
// Starts it in the background: its pid, or -1. The child stays ours until it ends or is killed.
int device_exec_start(const std::vector<std::string> &argv);
// SIGKILL to a background child started above, only while it is still ours and running (never a
// stranger that reused the pid); 0 when killed and reaped, else -1.
int device_child_kill(int pid);
// Longest a helper whose output is read may hold global_mutex: every window open and close
// waits behind it.
constexpr int device_output_timeout_ms = 10000;
// Runs it and waits, appending its standard output to out (a status query such as wpa_cli's),
// under global_mutex as run_shell, for at most timeout_ms: the wait status, or -1 when it cannot
// start or was killed at the time-out (with what it wrote until then in out).
int device_exec_output(const std::vector<std::string> &argv, std::string &out,
                       int timeout_ms = device_output_timeout_ms);
// The same without the devbox rule, for commands that change nothing (and for tests). At most
// max_output bytes are kept; the rest is read and dropped.
int run_argv_output(const std::vector<std::string> &argv, std::string &out, int timeout_ms,
                    size_t max_output = 1 << 20);
// Starts it like "tool &" under global_mutex, but reports a tool that fails at once (missing, bad
// arguments): 0 while it still runs after 200 ms or when it ended with 0, else its wait status.
int device_exec_background(const std::vector<std::string> &argv);
// Tests catch the vectors instead; device_child_kill reaches it as {"kill", "-9", pid}.
using device_exec_hook = int (*)(const std::vector<std::string> &argv, bool background);
void set_device_exec_hook(device_exec_hook hook);
// Tests answer device_exec_output with text of their own (unset: the exec hook, no output).
using device_output_hook = int (*)(const std::vector<std::string> &argv, std::string &out);
void set_device_output_hook(device_output_hook hook);
// The vector as one printable line, for the command log lines.
std::string argv_text(const std::vector<std::string> &argv);

// 1 when some /proc/<pid>/comm holds exactly this name (a child that ended and waits to be
// reaped does not count).
int process_exists(const char *name);
// 0 when "ls pattern" lists the pattern itself, -1 otherwise.
int is_devs(const char *pattern);

std::string read_whole_file(const char *path);
// A regular file of at most max_bytes, read without blocking (a FIFO, a device node or a folder
// is refused, so nothing can hold the caller): true with its bytes, false otherwise.
bool read_regular_file(const std::string &path, size_t max_bytes, std::string &out);
// Splits at LF, dropping a CR right before it; a last piece without LF counts unless empty.
void split_lines(const char *data, size_t len, std::vector<std::string> &lines);

// eth0's address: the DHCP lease when DHCP is on and a lease was written, else the configured one.
std::string get_eth0_ip();

// Appends dir + "*.*" and then the sorted media files of dir; returns the list's new size.
int get_sub_files(const std::string &dir, std::vector<std::string> &files);

// Device path shown to the web page: "/tmp/usb/x" -> "/usb/x".
std::string strip_tmp_prefix(const std::string &path);
// Device path of a web page path: "/usb/x" -> "/tmp/usb/x"; empty when ".." would leave /tmp/usb.
std::string usb_to_tmp_path(const std::string &path);

const char *tmp_dir();
const char *box_dir();

// Converts text from the named character set to UTF-16 units, one per wide character (a character
// outside the basic plane gives its two surrogate units); 0, or -1 with nothing appended.
int iconv_to_wstring(const std::string &text, std::wstring &out, const char *charset);
