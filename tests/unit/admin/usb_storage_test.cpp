// usb_storage_test.cpp - the USB/SD mount walk, the size check, the mount point test and the
// hot-plug message handling, all through fakes of the system calls and of the device commands.
#include "shell.h"
#include "test_util.h"
#include "usb_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What the fake system calls and device commands see and answer.
struct fake_device {
    std::set<std::string> nodes;            // device nodes that exist
    std::set<std::string> mountable;        // "node kind" that mount(2) accepts
    std::set<std::string> failing;          // device commands that fail
    std::vector<std::string> log;           // every mount(2) and command, in order
    bool statfs_fails = false;
    uint64_t total_mb = 0, free_mb = 0;
};
fake_device *dev;

int fake_mount(const char *source, const char *target, const char *fstype, unsigned long flags,
               const void *data)
{
    std::string what = std::string(source) + " " + fstype;
    dev->log.push_back("mount(2) " + what + " on " + target + (flags || data ? " +options" : ""));
    if (dev->mountable.count(what))
        return 0;
    errno = ENODEV;
    return -1;
}

int fake_statfs(const char *, struct statfs *buf)
{
    if (dev->statfs_fails) {
        errno = ENOENT;
        return -1;
    }
    memset(buf, 0, sizeof *buf);
    buf->f_bsize = 4096;
    buf->f_blocks = dev->total_mb * 256;
    buf->f_bavail = dev->free_mb * 256;
    buf->f_bfree = buf->f_bavail + 100;   // reserved blocks do not count as free
    return 0;
}

int fake_access(const char *path, int)
{
    if (dev->nodes.count(path))
        return 0;
    errno = ENOENT;
    return -1;
}

int fake_umount(const char *)
{
    ADD_FAILURE() << "no unmount expected";
    return -1;
}

int fake_mkdir(const char *, unsigned int)
{
    return 0;
}

int fake_command(const char *cmd, bool)
{
    dev->log.push_back(cmd);
    return dev->failing.count(cmd) ? 1 : 0;
}

class storage : public ::testing::Test {
protected:
    fake_device device;
    void SetUp() override
    {
        dev = &device;
        static const disk_calls fakes = {fake_mount, fake_umount, fake_statfs, fake_access, fake_mkdir};
        set_disk_calls(&fakes);
        set_device_command_hook(fake_command);
        disk_state = storage_state();
    }
    void TearDown() override
    {
        set_disk_calls(nullptr);
        set_device_command_hook(nullptr);
        dev = nullptr;
    }
};

const std::string ro_remount[] = {"sync", "mount -o remount,ro /tmp/usb/"};

} // namespace

struct walk_case {
    const char *name;
    std::set<std::string> nodes, mountable, failing;
    int result;
    std::vector<std::string> log;
    int usb;   // -1: not mounted
};

TEST_F(storage, mount_disk_walks_the_candidates_in_order)
{
    const std::string ntfs_sda1 = "/tmp/ntfs-3g /dev/sda1 /tmp/usb/";
    const walk_case cases[] = {
        {"no medium", {}, {}, {}, -1, {}, -1},
        {"FAT stick", {"/dev/sda1", "/dev/mmcblk0p1"}, {"/dev/sda1 vfat"}, {}, 0,
         {"mount(2) /dev/sda1 vfat on /tmp/usb/", ro_remount[0], ro_remount[1]}, 1},
        {"NTFS stick without partitions", {"/dev/sda"}, {}, {}, 0,
         {"mount(2) /dev/sda vfat on /tmp/usb/", "mount(2) /dev/sda exfat on /tmp/usb/",
          "/tmp/ntfs-3g /dev/sda /tmp/usb/", ro_remount[0], ro_remount[1]}, 1},
        {"unreadable stick, exFAT SD card", {"/dev/sda1", "/dev/mmcblk0p1"},
         {"/dev/mmcblk0p1 exfat"}, {ntfs_sda1}, 0,
         {"mount(2) /dev/sda1 vfat on /tmp/usb/", "mount(2) /dev/sda1 exfat on /tmp/usb/", ntfs_sda1,
          "mount(2) /dev/mmcblk0p1 vfat on /tmp/usb/", "mount(2) /dev/mmcblk0p1 exfat on /tmp/usb/",
          ro_remount[0], ro_remount[1]}, 0},
        {"second SD card only", {"/dev/mmcblk1"}, {"/dev/mmcblk1 vfat"}, {}, 0,
         {"mount(2) /dev/mmcblk1 vfat on /tmp/usb/", ro_remount[0], ro_remount[1]}, 0},
        {"nothing mountable", {"/dev/sda1"}, {}, {ntfs_sda1}, -1,
         {"mount(2) /dev/sda1 vfat on /tmp/usb/", "mount(2) /dev/sda1 exfat on /tmp/usb/", ntfs_sda1},
         -1},
    };
    for (const walk_case &c : cases) {
        SCOPED_TRACE(c.name);
        device = fake_device();
        device.nodes = c.nodes;
        device.mountable = c.mountable;
        device.failing = c.failing;
        device.total_mb = 8192;
        device.free_mb = 4096;
        disk_state = storage_state();
        disk_state.usb = 7;

        EXPECT_EQ(c.result, mount_disk());
        EXPECT_EQ(c.log, device.log);
        EXPECT_EQ(c.nodes.empty() ? 0 : 1, disk_state.present);
        EXPECT_EQ(c.usb >= 0 ? 1 : 0, disk_state.mounted);
        if (c.usb >= 0) {
            EXPECT_EQ(c.usb, disk_state.usb);
            EXPECT_EQ(0, disk_state.full);
            EXPECT_EQ(8192u, disk_state.total_mb);
        } else {
            // not measured: counts as full
            EXPECT_EQ(1, disk_state.full);
        }
    }
}

TEST_F(storage, full_flag_follows_total_and_free_size)
{
    struct {
        uint64_t total, avail;
        bool statfs_fails;
        int full;
    } cases[] = {
        {800, 700, false, 1},
        {8192, 200, false, 1},
        {8192, 1024, false, 0},
        {900, 300, false, 0},
        {65536, 40000, false, 0},   // above 4 GiB in bytes: no 32-bit overflow
        {8192, 1024, true, 1},      // a failed statfs counts as 0 MiB
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " MiB, " + std::to_string(c.avail) + " free");
        device.total_mb = c.total;
        device.free_mb = c.avail;
        device.statfs_fails = c.statfs_fails;
        disk_state.total_mb = disk_state.free_mb = 12345;
        refresh_disk_size();
        EXPECT_EQ(c.full, disk_state.full);
        EXPECT_EQ(c.statfs_fails ? 0 : c.total, disk_state.total_mb);
        EXPECT_EQ(c.statfs_fails ? 0 : c.avail, disk_state.free_mb);
    }
}

TEST_F(storage, hot_plug_events_of_the_soc_mount_and_unmount_the_stick)
{
    const struct {
        const char *event;
        std::vector<std::string> log;
    } cases[] = {
        {"add@/devices/platform/soc/f9890000.ehci/usb1/1-1", {"mount /dev/sda1 /tmp/usb"}},
        // a dongle on the other port leaves the stick mounted
        {"remove@/devices/platform/soc/f9890000.ehci/usb1/1-2/1-2:1.0/net/wlan0", {}},
        {"remove@/devices/platform/soc/f9890000.ehci/usb1/1-10", {}},
        {"remove@/devices/platform/soc/f9890000.ehci/usb1/1-1/1-1:1.0", {"umount -f /tmp/usb"}},
        {"add@/devices/platform/soc/f9890000.ehci/usb1/1-2", {"mount /dev/sda1 /tmp/usb"}},
        // a second disk pulled leaves the stick mounted
        {"remove@/devices/platform/soc/f9890000.ehci/usb1/1-3/1-3:1.0/host1/target1:0:0/1:0:0:0/block/sdb/sdb1", {}},
        {"remove@/devices/platform/soc/f9890000.ehci/usb1/1-3/1-3:1.0/host1/target1:0:0/1:0:0:0/block/sdb", {}},
        {"remove@/devices/platform/soc/f9890000.ehci/usb1/1-3", {}},
        // the disk under the stick's device
        {"remove@/devices/platform/soc/f9890000.ehci/usb1/1-2/1-2:1.0/host0/target0:0:0/0:0:0:0/block/sda/sda1",
         {"umount -f /tmp/usb"}},
        {"change@/devices/platform/soc/f9890000.ehci/usb1/1-1", {}},
        {"add@/devices/virtual/net/eth0.20", {}},
        {"add@/devices/platform/serial8250", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.event);
        device.log.clear();
        handle_uevent(c.event);
        EXPECT_EQ(c.log, device.log);
    }
    // a stick mounted before the monitor knew its device goes with its own disk only
    const struct {
        const char *event;
        std::vector<std::string> log;
    } unknown[] = {
        {"remove@/devices/platform/soc/f9890000.ehci/usb1/1-3", {}},
        {"remove@/devices/platform/soc/f9890000.ehci/usb1/1-3/1-3:1.0/host1/target1:0:0/1:0:0:0/block/sdb", {}},
        {"remove@/devices/platform/soc/f9890000.ehci/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda/sda1",
         {"umount -f /tmp/usb"}},
    };
    for (const auto &c : unknown) {
        SCOPED_TRACE(c.event);
        device.log.clear();
        handle_uevent(c.event);
        EXPECT_EQ(c.log, device.log);
    }
    device.failing = {"mount /dev/sda1 /tmp/usb"};
    usb_stick_present = 1;
    handle_uevent("remove@/devices/platform/soc/x/block/sda");
    EXPECT_EQ(0, usb_stick_present);
    // a mount that failed is not a stick (unless the mount point is one already)
    handle_uevent("add@/devices/platform/soc/x");
    EXPECT_EQ(is_mount_point("/tmp/usb"), usb_stick_present);
}

TEST(is_mount_point, real_directories)
{
    test_util::temp_dir scratch("usb_storage_test");
    fs::path dir = scratch.path;
    test_util::write_file(dir / "file", "x");
    fs::create_directory_symlink("/proc", dir / "link");

    const struct {
        std::string path;
        int expected;
    } cases[] = {
        {"/", 1},                          // the root: parent and directory are one inode
        {"/proc", 1},                      // another file system than its parent
        {"/proc/", 1},
        {dir.string(), 0},                 // a plain directory
        {(dir / "file").string(), 0},      // not a directory
        {(dir / "link").string(), 0},      // a link is not followed
        {(dir / "missing").string(), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, is_mount_point(c.path.c_str())) << c.path;
}

namespace {

// A datagram pair standing in for the netlink socket: the kernel attaches the sender's
// credentials the same way when the receiver asks for them.
struct uevent_pair {
    int rx = -1, tx = -1;
    explicit uevent_pair(bool pass_credentials)
    {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds));
        rx = fds[0];
        tx = fds[1];
        int on = pass_credentials ? 1 : 0;
        setsockopt(rx, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    ~uevent_pair()
    {
        close(rx);
        close(tx);
    }
    // sends the text with its zero and a variable, as uevents are; uid -1: the sender's own
    void send_event(const std::string &header, int uid = -1)
    {
        std::string body = header + '\0' + "ACTION=add" + '\0';
        struct iovec iov = {&body[0], body.size()};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        char control[CMSG_SPACE(sizeof(struct ucred))] = {};
        if (uid >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_CREDENTIALS;
            c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
            struct ucred cred = {getpid(), (uid_t)uid, getgid()};
            memcpy(CMSG_DATA(c), &cred, sizeof cred);
        }
        ASSERT_EQ((ssize_t)body.size(), sendmsg(tx, &msg, 0)) << strerror(errno);
    }
};

} // namespace

TEST(read_uevent, takes_the_header_of_root_messages_only)
{
    char text[4097];
    {
        uevent_pair p(true);
        EXPECT_EQ(0, read_uevent(p.rx, text, sizeof text, 10));   // nothing: time-out
        p.send_event("add@/devices/platform/soc/usb1");
        int n = read_uevent(p.rx, text, sizeof text, 1000);
        if (geteuid() == 0) {
            EXPECT_EQ((int)strlen("add@/devices/platform/soc/usb1"), n);
            EXPECT_STREQ("add@/devices/platform/soc/usb1", text);
        } else {
            EXPECT_EQ(0, n);
        }
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "sending another uid's credentials needs root";
    {
        // a plain user process must not be able to make the device unmount the stick
        uevent_pair p(true);
        p.send_event("remove@/devices/platform/soc/usb1", 1000);
        EXPECT_EQ(0, read_uevent(p.rx, text, sizeof text, 1000));
    }
    {
        // no credentials at all: not taken either
        uevent_pair p(false);
        p.send_event("remove@/devices/platform/soc/usb1");
        EXPECT_EQ(0, read_uevent(p.rx, text, sizeof text, 1000));
    }
    {
        uevent_pair p(true);
        close(p.rx);
        p.rx = open("/dev/null", O_RDONLY | O_CLOEXEC);   // poll says readable, recvmsg fails
        EXPECT_EQ(-1, read_uevent(p.rx, text, sizeof text, 10));
    }
}

// The worker waits in short polls, so it ends soon after stop even when no event comes.
TEST(usb_monitor, stops_without_an_event)
{
    set_device_command_hook(fake_command);
    fake_device quiet;
    dev = &quiet;
    {
        usb_monitor m;
        ASSERT_EQ(0, m.start());
        usleep(300000);
        auto t0 = std::chrono::steady_clock::now();
        m.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));    // not a blocked receive
        ASSERT_EQ(0, m.start());   // can be started again
    }   // the destructor stops it too
    set_device_command_hook(nullptr);
    dev = nullptr;
}
