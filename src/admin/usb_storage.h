// usb_storage.h - removable storage on /tmp/usb: the stick mounted at start-up, the hot-plug
// monitor that mounts and unmounts it, and the start-up check that mounts a USB or SD medium.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "worker.h"

struct statfs;

// What is known of the medium on "/tmp/usb/"; written on the main thread only.
struct storage_state {
    int present = 0;       // a candidate device node exists
    int mounted = 0;
    int usb = 1;           // 1 USB stick, 0 SD card
    int full = 0;          // below 900 MiB in all or 300 MiB free
    uint64_t total_mb = 0;
    uint64_t free_mb = 0;
};
extern storage_state disk_state;

// Set by the hot-plug monitor while a stick is mounted by it.
extern std::atomic<int> usb_stick_present;

// Listens to the kernel's hot-plug events and mounts or unmounts the stick on "/tmp/usb".
class usb_monitor {
public:
    ~usb_monitor();
    // Starts the worker; 0, or -1 when the thread cannot be started.
    int start();
    // Stops and joins the worker: it looks at its flag at least every 200 ms.
    void stop();

private:
    void run();
    int open_socket();

    int socket = -1;
    worker_thread worker;
};

// Mounts a stick that is already plugged in and starts the hot-plug monitor.
void start_usb_monitor();
// Makes sure something is mounted on "/tmp/usb/".
void init_disk();

// Measures a medium that is already mounted, else mount_disk.
void ensure_disk_mounted();
// Mounts the first usable USB or SD medium read-only; 0, or -1 when none could be mounted.
int mount_disk();
// 0 when "/tmp/usb/" was unmounted, else -1.
int unmount_disk();
// "sync", then a read-only remount of "/tmp/usb/"; the remount's result (0 or not).
int remount_disk_ro();
// Total and free MiB of "/tmp/usb/" and the full flag; a failed statfs counts as 0 MiB.
void refresh_disk_size();

// 1 when dir (not followed when a link) is a directory on which a file system is mounted.
int is_mount_point(const char *dir);
// 1 when the path exists.
int file_exist(const char *path);

// Waits up to timeout_ms for one hot-plug message on fd and copies its header (the text up to the
// first zero byte) into text. Only messages whose sender credentials say root (the kernel, udev)
// count. Returns the header's length, 0 for nothing or an ignored message, -1 on a socket error.
int read_uevent(int fd, char *text, size_t size, int timeout_ms);
// Runs the mount or unmount an "add@" or "remove@" event of the SoC's devices asks for.
void handle_uevent(const char *text);

// The system calls behind the storage functions; tests put their own in, nullptr members (or a
// nullptr argument) mean the real ones. Nothing but these touches the host's mounts or /tmp.
struct disk_calls {
    int (*mount)(const char *source, const char *target, const char *fstype, unsigned long flags,
                 const void *data);
    int (*umount)(const char *target);
    int (*statfs)(const char *path, struct statfs *buf);
    int (*access)(const char *path, int mode);
    int (*mkdir)(const char *path, unsigned int mode);
};
void set_disk_calls(const disk_calls *calls);
