# test_usb.py - the USB stick in a devbox: mounted on /tmp/usb at start-up, unmounted and mounted
# again by hot-plug events, the fallback walk to the NTFS driver with a read-only remount, and a
# clip on the stick played by the window player.
import json
import subprocess

import pytest

from devbox import wait_for

# A root process in the device stands in for the kernel: one uevent on group 1.
SEND_UEVENT = ("import socket, sys\n"
               "s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 15)\n"
               "action = sys.argv[1].split('@')[0]\n"
               "s.sendto((sys.argv[1] + '\\0ACTION=' + action + '\\0SUBSYSTEM=usb\\0').encode(), (0, 1))\n")
STICK = "/devices/platform/soc/f9890000.ehci/usb1/1-1"
STICK_DISK = STICK + "/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda/sda1"
OTHER = "/devices/platform/soc/f9890000.ehci/usb1/1-2"
OTHER_DISK = OTHER + "/1-2:1.0/host1/target1:0:0/1:0:0:0/block/sdb"


def send_uevent(box, event):
    box.exec("/usr/bin/python3", "-c", SEND_UEVENT, event, check=True)


def console(box):
    return box.read_file("/run/devbox/console.log").decode(errors="replace")


def pull_other_disk(box):
    """The events of a second USB disk pulled out; returns once the monitor has taken the last."""
    seen = console(box).count("usb msg: remove@%s\r" % OTHER)
    for path in (OTHER_DISK + "/sdb1", OTHER_DISK, OTHER):
        send_uevent(box, "remove@" + path)
    wait_for(lambda: console(box).count("usb msg: remove@%s\r" % OTHER) > seen, 10,
             what="the monitor took the events")


def mount_of(box, path="/tmp/usb"):
    """The options of the mount on path in the device, or None."""
    for line in box.read_file("/proc/self/mounts").decode().splitlines():
        f = line.split()
        if len(f) >= 4 and f[1] == path:
            return f[3]
    return None


def mount_calls(box, tool="mount"):
    return [c["argv"][1:] for c in box.calls(tool)]


@pytest.fixture
def stick(tmp_path):
    d = tmp_path / "stick"
    d.mkdir()
    (d / "hello.txt").write_text("on the stick\n")
    return d


def test_stick_is_mounted_at_start_and_follows_hot_plug(devbox_factory, stick):
    box = devbox_factory("usb", usb=str(stick))
    wait_for(lambda: mount_of(box), 10, what="/tmp/usb mounted")
    assert box.read_file("/tmp/usb/hello.txt") == b"on the stick\n"
    assert ["/dev/sda1", "/tmp/usb"] in mount_calls(box)
    # the start-up check finds it mounted and leaves it as it is (read-write)
    assert mount_of(box).split(",")[0] == "rw"
    assert mount_calls(box, "ntfs-3g") == []

    # a second disk pulled leaves the stick mounted, before and after the monitor knows the
    # stick's device (here mounted at start-up, so not yet)
    pull_other_disk(box)
    assert mount_of(box) and box.read_file("/tmp/usb/hello.txt") == b"on the stick\n"

    # the stick's own removal: its disk, then its device
    send_uevent(box, "remove@" + STICK_DISK)
    send_uevent(box, "remove@" + STICK)
    wait_for(lambda: mount_of(box) is None, 10, what="umount -f /tmp/usb")
    assert box.exec("test", "-e", "/tmp/usb/hello.txt").returncode != 0

    # other devices do not touch the stick
    before = len(mount_calls(box))
    send_uevent(box, "add@/devices/virtual/net/eth0.20")
    send_uevent(box, "change@" + STICK)

    send_uevent(box, "add@" + STICK)
    wait_for(lambda: mount_of(box), 10, what="the stick mounted again")
    assert box.read_file("/tmp/usb/hello.txt") == b"on the stick\n"
    assert mount_calls(box)[before:] == [["/dev/sda1", "/tmp/usb"]]

    pull_other_disk(box)
    assert mount_of(box) and box.read_file("/tmp/usb/hello.txt") == b"on the stick\n"
    send_uevent(box, "remove@" + STICK)
    wait_for(lambda: mount_of(box) is None, 10, what="the stick's removal")


def test_unknown_file_system_falls_back_to_ntfs_and_read_only(devbox_factory, stick):
    box = devbox_factory("usb", usb=str(stick))
    # the shell's mount of the stick fails from now on; remounts still work
    box.set_fake("mount", exit=1)
    box.write_file("/run/devbox/fakes/mount.-o", "{}")
    boots = box.boots()
    box.exec("sh", "-c", "kill -9 $(pidof media_gateway)")
    wait_for(lambda: box.boots() > boots, 20, what="the program started again")
    wait_for(lambda: mount_of(box), 15, what="/tmp/usb mounted by the walk")
    wait_for(lambda: ["-o", "remount,ro", "/tmp/usb/"] in mount_calls(box), 10, what="the remount")

    calls = [c for c in box.calls() if c.get("boot") == boots + 1 and
             c["tool"] in ("mount", "ntfs-3g")]
    # mount(2) of vfat and exfat fails on this stick; the NTFS driver is next
    assert [c["argv"][1:] for c in calls] == [
        ["/dev/sda1", "/tmp/usb"], ["/dev/sda1", "/tmp/usb/"], ["-o", "remount,ro", "/tmp/usb/"]]
    assert calls[1]["tool"] == "ntfs-3g"
    assert mount_of(box).split(",")[0] == "ro"
    r = box.exec("touch", "/tmp/usb/new")
    assert r.returncode != 0 and "Read-only" in r.stderr
    assert box.read_file("/tmp/usb/hello.txt") == b"on the stick\n"


def status(box):
    r = box.soc("status", timeout=10)
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None


def test_clip_on_the_stick_plays(devbox_factory, stick, tmp_path):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "4",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-bf", "0",
                    str(stick / "clip.ts")], check=True, timeout=60, capture_output=True)
    ini = tmp_path / "box.ini"
    ini.write_text("rul0=/tmp/usb/*.*\n")
    box = devbox_factory("usb", usb=str(stick), box_ini=str(ini))
    wait_for(lambda: (status(box) or {}).get("frames_shown", 0) > 25, 30,
             what="pictures of the clip shown\n" + box.log()[-2000:])
    st = status(box)
    assert st["frames_decoded"] >= st["frames_shown"] > 25, st
    assert "url:/tmp/usb/clip.ts" in box.log()
