// usb_storage.cpp - removable storage on /tmp/usb: start-up mount, hot-plug monitor over the
// kernel's uevent socket, and the USB/SD mount walk with its size check.
#include "usb_storage.h"

#include "shell.h"

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <system_error>
#include <unistd.h>

storage_state disk_state;
std::atomic<int> usb_stick_present{0};

// the monitor's name of the mount point, and the storage functions' one
static const char usb_mount_point[] = "/tmp/usb";
static const char disk_mount_point[] = "/tmp/usb/";

static const char *const disk_candidates[] = {"/dev/sda1",      "/dev/sda",       "/dev/mmcblk0p1",
                                              "/dev/mmcblk0",   "/dev/mmcblk1p1", "/dev/mmcblk1"};
static const int usb_candidates = 2;   // the first two are USB, the rest SD cards

static const size_t uevent_max = 4096;

static int real_umount(const char *target)
{
    return umount(target);
}

static int real_statfs(const char *path, struct statfs *buf)
{
    return statfs(path, buf);
}

static int real_mkdir(const char *path, unsigned int mode)
{
    return mkdir(path, mode);
}

static const disk_calls real_calls = {mount, real_umount, real_statfs, access, real_mkdir};
static disk_calls calls = real_calls;

void set_disk_calls(const disk_calls *c)
{
    calls = real_calls;
    if (!c)
        return;
    if (c->mount)
        calls.mount = c->mount;
    if (c->umount)
        calls.umount = c->umount;
    if (c->statfs)
        calls.statfs = c->statfs;
    if (c->access)
        calls.access = c->access;
    if (c->mkdir)
        calls.mkdir = c->mkdir;
}

// /tmp is new at every start, so the mount point has to be made first.
static void make_mount_point()
{
    if (calls.mkdir(usb_mount_point, 0755) != 0 && errno != EEXIST)
        printf("mkdir %s failed: %s\n", usb_mount_point, strerror(errno));
}

static int run_mount_command(const std::string &cmd)
{
    return device_command(cmd.c_str(), false);
}

// ---------------------------------------------------------------- hot-plug monitor

usb_monitor::~usb_monitor()
{
    stop();
}

int usb_monitor::start()
{
    if (worker.running())
        return 0;
    return worker.start("usb_monitor", [this] { run(); });
}

void usb_monitor::stop()
{
    worker.stop();
}

int usb_monitor::open_socket()
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        printf("create netlink socket error\n");
        return -1;
    }
    int size = 0x1000000;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // the sender's credentials come with every message: only root's count
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);

    struct sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = getpid();
    addr.nl_groups = 1;
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        printf("bind usb socket failed\n");
        return -1;
    }
    printf("create netlink socket succeed\n");
    return fd;
}

void usb_monitor::run()
{
    while (worker.running()) {
        if (socket < 0) {
            socket = open_socket();
            if (socket < 0) {
                printf("netlink open failed, retry after 1s\n");
                worker.wait_for(1000);
                continue;
            }
        }
        char text[uevent_max + 1];
        int n = read_uevent(socket, text, sizeof text, 200);
        if (n > 0)
            handle_uevent(text);
        else if (n < 0) {
            printf("usb msg receive failed: %s\n", strerror(errno));
            close(socket);
            socket = -1;
        }
    }
    if (socket >= 0) {
        close(socket);
        socket = -1;
    }
}

int read_uevent(int fd, char *text, size_t size, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (r == 0)
        return 0;

    struct iovec iov = {text, size - 1};
    char control[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0)
        // a burst of events can overrun even the 16 MiB buffer; the next ones still come
        return (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) ? 0 : -1;
    text[n] = 0;

    const struct ucred *cred = nullptr;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred)))
            cred = (const struct ucred *)CMSG_DATA(c);
    if (!cred || cred->uid != 0) {
        printf("usb msg from uid %d ignored\n", cred ? (int)cred->uid : -1);
        return 0;
    }
    return (int)strlen(text);
}

// Device path of the event whose mount brought the stick in; only the monitor thread uses it.
static std::string usb_stick_path;

// One device path lies under the other (or they are the same), at a '/' boundary.
static bool on_one_line(const std::string &a, const std::string &b)
{
    const std::string &s = a.size() <= b.size() ? a : b;
    const std::string &l = a.size() <= b.size() ? b : a;
    return !s.empty() && l.compare(0, s.size(), s) == 0 && (l.size() == s.size() || l[s.size()] == '/');
}

// The disk the stick is mounted from: hot-plug mounts /dev/sda1, the start /dev/sda1 or /dev/sda.
static const char *const usb_stick_disk = "sda";

// The disk a device path names (".../block/sda" and ".../block/sda/sda1" give "sda"), or "".
static std::string event_disk(const std::string &path)
{
    size_t at = path.find("/block/");
    if (at == std::string::npos)
        return "";
    size_t from = at + 7, to = path.find('/', from);
    return path.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The device path of a block device as its events name it, when it sits on the SoC's buses.
static std::string sysfs_device_path(const char *link)
{
    char real[PATH_MAX];
    if (!realpath(link, real) || strncmp(real, "/sys/devices/platform/soc/", 26) != 0)
        return "";
    return real + 4;
}

void handle_uevent(const char *text)
{
    printf("\r\nusb msg: %s\r\n", text);
    const char *at = strchr(text, '@');
    std::string path = at ? at + 1 : "";
    if (strstr(text, "add@/devices/platform/soc/")) {
        printf("+++++++++++++++++++++insert+++++++++++++++++++++\r\n");
        std::string cmd = std::string("mount /dev/sda1 ") + usb_mount_point;
        printf("mount cmd: %s\r\n", cmd.c_str());
        // every event of the stick repeats the mount; the repeats fail on the mounted stick
        int rc = run_mount_command(cmd);
        if (rc == 0)
            usb_stick_path = path;
        usb_stick_present = rc == 0 || is_mount_point(usb_mount_point);
    } else if (strstr(text, "remove@/devices/platform/soc/")) {
        // Only the stick's own removal unmounts it: its disk, or its device with one of its
        // parents or children. Another disk, or a WiFi dongle, going away leaves it mounted; a
        // stick whose device path is unknown (mounted before the monitor saw it) goes with the
        // removal of its disk, which a pulled stick always announces.
        std::string disk = event_disk(path);
        bool own = !disk.empty() ? disk == usb_stick_disk
                                 : !usb_stick_path.empty() && on_one_line(path, usb_stick_path);
        if (!own)
            return;
        printf("+++++++++++++++++++++remove+++++++++++++++++++++\r\n");
        std::string cmd = std::string("umount -f ") + usb_mount_point;
        printf("umount cmd: %s\r\n", cmd.c_str());
        run_mount_command(cmd);
        usb_stick_present = 0;
        usb_stick_path.clear();
    }
}

void start_usb_monitor()
{
    make_mount_point();
    const char *node = nullptr;
    if (is_devs("/dev/sda1") == 0)
        node = "/dev/sda1";
    else if (is_devs("/dev/sda") == 0)
        node = "/dev/sda";
    if (node) {
        std::string cmd = std::string("mount ") + node + " " + usb_mount_point;
        int rc = run_mount_command(cmd);
        usb_stick_present = rc == 0;
        if (rc != 0)
            printf("%s failed (%d)\n", cmd.c_str(), rc);
        else
            usb_stick_path = sysfs_device_path("/sys/block/sda");
    } else {
        usb_stick_present = 0;
    }
    static usb_monitor monitor;
    monitor.start();
}

// ---------------------------------------------------------------- storage

void init_disk()
{
    ensure_disk_mounted();
}

void ensure_disk_mounted()
{
    if (is_mount_point(disk_mount_point)) {
        disk_state.present = 1;
        disk_state.mounted = 1;
        refresh_disk_size();
        return;
    }
    mount_disk();
}

int mount_disk()
{
    const int count = sizeof disk_candidates / sizeof disk_candidates[0];
    disk_state.present = 0;
    disk_state.full = 1;   // until measured

    bool exists[count];
    bool any = false;
    for (int i = 0; i < count; i++) {
        exists[i] = file_exist(disk_candidates[i]);
        any = any || exists[i];
    }
    if (!any)
        return -1;
    disk_state.present = 1;
    make_mount_point();

    int found = -1;
    for (int i = 0; i < count && found < 0; i++) {
        if (!exists[i])
            continue;
        const char *dev = disk_candidates[i];
        for (const char *kind : {"vfat", "exfat"}) {
            if (calls.mount(dev, disk_mount_point, kind, 0, nullptr) == 0) {
                found = i;
                break;
            }
            printf("mount %s as %s failed: %s\n", dev, kind, strerror(errno));
        }
        if (found < 0) {
            std::string cmd = std::string("/tmp/ntfs-3g ") + dev + " " + disk_mount_point;
            if (run_mount_command(cmd) == 0)
                found = i;
            else
                printf("%s failed\n", cmd.c_str());
        }
    }
    if (found < 0)
        return -1;
    disk_state.usb = found < usb_candidates ? 1 : 0;
    disk_state.mounted = 1;
    remount_disk_ro();
    refresh_disk_size();
    return 0;
}

int unmount_disk()
{
    if (calls.umount(disk_mount_point) != 0) {
        printf("umount %s failed: %s\n", disk_mount_point, strerror(errno));
        return -1;
    }
    disk_state.present = 0;
    disk_state.mounted = 0;
    return 0;
}

int remount_disk_ro()
{
    run_mount_command("sync");
    return run_mount_command(std::string("mount -o remount,ro ") + disk_mount_point);
}

void refresh_disk_size()
{
    struct statfs s;
    uint64_t total = 0, avail = 0;
    if (calls.statfs(disk_mount_point, &s) != 0) {
        printf("statfs fail 0x%x %s\n", errno, disk_mount_point);
    } else {
        total = ((uint64_t)s.f_blocks * (uint64_t)s.f_bsize) >> 20;
        avail = ((uint64_t)s.f_bavail * (uint64_t)s.f_bsize) >> 20;
    }
    disk_state.total_mb = total;
    disk_state.free_mb = avail;
    disk_state.full = total < 900 || avail < 300;
}

int is_mount_point(const char *dir)
{
    struct stat self, parent;
    if (lstat(dir, &self) != 0 || !S_ISDIR(self.st_mode))
        return 0;
    std::string up = std::string(dir) + "/..";
    if (stat(up.c_str(), &parent) != 0)
        return 0;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

int file_exist(const char *path)
{
    int r = calls.access(path, F_OK);
    printf("file_exist:%s->%d\r\n", path, r);
    return r == 0;
}
