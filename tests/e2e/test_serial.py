# test_serial.py - the serial port in a devbox: a python peer on the other end of /dev/ttyAMA1
# sends control frames and reads the answers ("seturl" really switches the input, and only it), and
# the bridge mode keeps ./remserial running with back-off.
import json
import re
import time

import pytest

from devbox import wait_for

DEV = "192.168.1.169"
LIVE = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
        "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "10", "-bf", "0",
        "-c:a", "aac", "-f", "mpegts", "udp://%s:5002?pkt_size=1316" % DEV]

# The peer: sends each frame, then collects the answer (up to the closing "*") or nothing within
# the wait; prints one JSON list of the answers.
PEER = r"""
import json, os, select, sys, termios, time, tty
fd = os.open("/run/devbox/tty/ttyAMA1", os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
termios.tcflush(fd, termios.TCIOFLUSH)
answers = []
for frame, wait in json.loads(sys.argv[1]):
    os.write(fd, frame.encode())
    got, end = b"", time.monotonic() + wait
    while time.monotonic() < end and not got.endswith(b"*"):
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            got += os.read(fd, 256)
    answers.append(got.decode(errors="replace"))
    time.sleep(0.3)   # the device's reception window ends 200 ms after a frame
print(json.dumps(answers))
"""


def exchange(box, frames, timeout=120):
    """frames: [(frame, seconds to wait for an answer)] -> the answers."""
    r = box.exec("/usr/bin/python3", "-c", PEER, json.dumps(frames), timeout=timeout, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def status(box):
    r = box.soc("status", timeout=10)
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {}


def console(box):
    return box.read_file("/run/devbox/console.log").decode(errors="replace")


def write_ini(tmp_path, **settings):
    p = tmp_path / "box.ini"
    p.write_text("".join("%s=%s\n" % kv for kv in settings.items()))
    return str(p)


def test_control_frames_get_the_answers(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, serial_mod="control", serial_addr="1", serial_baud="9600", rul0="")
    box = devbox_factory("serial", box_ini=ini)
    wait_for(lambda: "com_manager start 1 /dev/ttyAMA1 9600" in console(box), 10,
             what="the control worker")
    box.lan_popen(*LIVE)
    displays = box.log().count("name2vo HI_UNF_ENC_FMT_PAL")
    answers = exchange(box, [
        ("$1#seturl#1,udp://@:5002,1,300,0*", 2),
        ("$1#seturl#0,udp://@:5002\nfrp_proxy_server_enable=1,1,300,0*", 2),
        ("$1#seturl#0,udp://@:5002,1,50,0*", 60),
        ("$2#reboot#5*", 0.5),
        ("1#reboot#0", 0.5),
        ("$1#setosd#2,1,0,10,20,100,36,255,0,Hello*", 3),
        ("$1#setosd#4,1,0,10,20,100,36,255,0,Hello*", 3),
        ("$1#setosd#-1,1,0,10,20,100,36,255,0,Hello*", 3),
        ("$1#setosd#1,1,0,10,20,100,36,255,0,a\nosd1_bmp=/etc/passwd*", 3),
        ("$1#setosd#3,1,0,10,20,100,36,255,0,%s*" % ("T" * 513), 3),
        ("1#seturl#0,rtsp://cam:s3cret@192.168.1.1/x,1,300,0", 0.5),
    ])
    assert answers == ["$1#seturl#1*", "$1#seturl#1*", "$1#seturl#0*", "", "",
                       "$1#setosd#0*", "$1#setosd#1*", "$1#setosd#1*", "$1#setosd#1*", "$1#setosd#1*", ""]
    # the device plays the new input
    wait_for(lambda: status(box).get("frames_shown", 0) > 25, 30, what="pictures of the new input")
    assert "udp://@:5002" in box.log()
    # window 0 reopened alone: the display was not set up again, nor the outputs
    assert box.log().count("name2vo HI_UNF_ENC_FMT_PAL") == displays == 1
    ini_now = box.read_file("/box/box.ini").decode()
    assert "rul0=udp://@:5002\n" in ini_now
    assert "cache_ms0=100\n" in ini_now          # 50 is clamped
    assert "osd2_txt=Hello\n" in ini_now
    assert "frp_proxy_server_enable=0\n" in ini_now
    assert "/etc/passwd" not in ini_now
    assert "com_manager do_work check failed 1#reboot#0" in console(box)
    assert box.calls("reboot") == []
    # the operator's status log names the refused frames, as plain single lines without credentials
    log = box.log()
    assert "com_manager frame refused 1#seturl#1,udp://@:5002,1,300,0" in log
    assert "com_manager frame refused 1#seturl#0,udp://@:5002\\x0afrp_proxy_server_enable=1,1,300,0" in log
    assert "com_manager do_work check failed 1#seturl#0,rtsp://cam:***@192.168.1.1/x" in log
    assert not [l for l in log.splitlines() if l.startswith(("frp_proxy", "osd1_bmp"))]
    assert "s3cret" not in log and "s3cret" not in console(box)
    assert "osd3_txt=TTT" not in ini_now

    boots = box.boots()
    assert exchange(box, [("$1#reboot#2*", 2)]) == ["$1#reboot#0*"]
    rec = wait_for(lambda: box.calls("reboot"), 10, what="the delayed reboot")[0]
    assert rec["argv"][1:] == ["-f", "-d", "2"]
    wait_for(lambda: box.boots() > boots, 20, what="the device rebooted")


def test_unsupported_rate_leaves_no_port_open(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, serial_mod="control", serial_baud="14400")
    box = devbox_factory("serialrate", box_ini=ini)
    # tried on every pass, reported in the status log once per period with the count held back
    wait_for(lambda: "set_com_speed 14400 failed (" in box.log(), 40, what="the refusal reported again")
    lines = [l for l in box.log().splitlines() if "set_com_speed 14400 failed" in l]
    held = int(re.search(r"failed \((\d+) more\)", lines[1]).group(1))
    assert held >= 1 and len(lines) <= 3, lines
    assert console(box).count("set_com_speed 14400 failed") == box.log().count("set_com_speed 14400 failed")
    pid = box.exec("pidof", "media_gateway").stdout.split()[0]
    fds = box.exec("ls", "-l", "/proc/%s/fd" % pid).stdout
    assert "ttyAMA" not in fds and "/dev/pts" not in fds
    assert "start_seria control" not in console(box)


def bridge_starts(box):
    return [c["time"] for c in box.calls("remserial")]


def test_bridge_restarts_with_back_off(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, serial_mod="server", serial_port="5150", serial_baud="9600")
    box = devbox_factory("bridge", box_ini=ini)
    rec = wait_for(lambda: box.calls("remserial"), 10, what="the bridge")[0]
    assert rec["argv"] == ["./remserial", "-d", "-p", "5150", "-s", "9600 raw", "/dev/ttyAMA1"]
    assert rec["cwd"] == "/app"
    assert "start_seria server 1 5150 9600 succeed" in console(box)

    # killed: started again, each time after a longer pause
    kills = []
    for n in (2, 3, 4):
        wait_for(lambda: box.exec("pidof", "remserial").returncode == 0, 10, what="remserial up")
        kills.append(time.time())
        box.exec("killall", "remserial", check=True)
        wait_for(lambda: len(bridge_starts(box)) >= n, 20, what="restart %d" % n)
    starts = bridge_starts(box)
    gaps = [s - k for s, k in zip(starts[1:], kills)]
    # after 1 s, then 2 s, then 4 s (a busy machine only adds to each)
    assert 0.8 < gaps[0] < 10 and gaps[1] > 1.8 and gaps[2] > 3.8, gaps

    # one that dies at once is not restarted on every pass
    box.set_fake("remserial", stay=False)
    box.exec("killall", "remserial", check=True)
    before = len(bridge_starts(box))
    box.exec("sleep", "6")
    assert len(bridge_starts(box)) - before <= 3


def test_unsupported_mode_is_not_reported_as_started(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, serial_mod="bridge")
    box = devbox_factory("serialmode", box_ini=ini)
    wait_for(lambda: "serial mod bridge not support" in box.log(), 10, what="the message in the status log")
    wait_for(lambda: "serial mod bridge not support (" in box.log(), 40, what="the message again, once")
    assert console(box).count("serial mod bridge not support") <= 3
    assert "start_seria" not in console(box)
    assert box.calls("remserial") == []
