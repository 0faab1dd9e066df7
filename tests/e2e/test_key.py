# test_key.py - the front-panel key and the status lights through the device's register file:
# a press (also a bouncing one) pauses the picture and mutes the sound once, the lights follow
# the link and the play state.
import json
import time

from devbox import wait_for

KEY = 0xF8B223FC
LEDS = 0xF800407C
DEV = "192.168.1.169"
LIVE = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
        "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "10", "-bf", "0",
        "-c:a", "aac", "-f", "mpegts", "udp://%s:5002?pkt_size=1316" % DEV]

# Writes the key's data byte: each step is (value, seconds to hold it), held by a busy wait;
# prints how long each step really lasted (a busy machine may stretch one).
PRESS = r"""
import json, os, sys, time
fd = os.open("/dev/mem", os.O_RDWR)
held = []
for value, hold in json.loads(sys.argv[1]):
    start = time.monotonic()
    os.pwrite(fd, bytes([value]), %d)
    while time.monotonic() - start < hold:
        pass
    held.append(time.monotonic() - start)
print(json.dumps(held))
""" % KEY
DOWN, UP = 0xDF, 0xFF


def press(box, steps):
    """The steps' real lengths."""
    r = box.exec("/usr/bin/python3", "-c", PRESS, json.dumps(steps), check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def leds(box):
    r = box.exec("/usr/bin/python3", "-c",
                 "import os; fd = os.open('/dev/mem', os.O_RDONLY); print(os.pread(fd, 1, %d)[0])" % LEDS,
                 check=True)
    return int(r.stdout.strip())


def status(box):
    r = box.soc("status", timeout=10)
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {}


def downs(box):
    return box.read_file("/run/devbox/console.log").decode(errors="replace").count("DOWN\r")


def shown_over(box, seconds):
    a = status(box).get("frames_shown", 0)
    box.exec("sleep", str(seconds))
    return status(box).get("frames_shown", 0) - a


def press_until_counted(box, steps):
    """Presses until the key thread took one more press (a press right after a release it has
    not yet seen as steady does not count); the steps' real lengths of the press that counted."""
    before = downs(box)
    for _ in range(20):
        held = press(box, steps)
        end = time.monotonic() + 2
        while time.monotonic() < end:
            if downs(box) > before:
                return held
            time.sleep(0.05)
    raise AssertionError("no press counted")


def test_key_pauses_once_and_lights_follow(devbox_factory, tmp_path):
    ini = tmp_path / "box.ini"
    ini.write_text("playkey=1\nrul0=udp://@:5002\naudio_enable0=1\n")
    box = devbox_factory("key", box_ini=str(ini))
    box.lan_popen(*LIVE)
    wait_for(lambda: status(box).get("frames_shown", 0) > 25, 30, what="the input playing")
    assert [c["argv"][1:] for c in box.calls("himm")] == [["0xF8A21054", "0x00000130"],
                                                          ["0xF8B22420", "0x00"]]
    # playing, linked, not paused: bit 0 off, 1 off, 3 on, 4 on, and bit 2 blinks
    seen = set()
    wait_for(lambda: seen.add(leds(box)) or len({v & 0x04 for v in seen}) == 2, 5,
             what="bit 2 blinking")
    assert {v & 0x1B for v in seen} == {0x18}

    # A bouncing press, several edges within 20 ms, then held: one toggle. A round whose bounce
    # the machine stretched past the debounce time is not judged; another is tried.
    bounce = [(DOWN, 0.003), (UP, 0.003), (DOWN, 0.002), (UP, 0.004), (DOWN, 0.3), (UP, 0.3)]
    judged = False
    for _ in range(10):
        before = downs(box)
        held = press_until_counted(box, bounce)
        box.exec("sleep", "0.5")
        if max(held[1], held[3]) < 0.015:
            assert downs(box) == before + 1, held
            judged = True
            break
    assert judged
    if downs(box) % 2 == 0:    # an even count of rounds left it playing: pause it
        press_until_counted(box, [(DOWN, 0.2), (UP, 0.2)])
    wait_for(lambda: leds(box) & 0x10 == 0, 3, what="the pause light")
    assert shown_over(box, 1.5) <= 2          # the picture stands still
    assert "on_video pause" in box.read_file("/run/devbox/console.log").decode(errors="replace")

    # a clean press: playing again
    before = downs(box)
    press_until_counted(box, [(DOWN, 0.2), (UP, 0.2)])
    wait_for(lambda: leds(box) & 0x10, 3, what="the pause light off")
    assert downs(box) == before + 1
    a = status(box).get("frames_shown", 0)
    wait_for(lambda: status(box).get("frames_shown", 0) > a + 15, 60, step=0.2,
             what="pictures shown again")

    # cable pulled: bit 1 on; back: off
    box.lan("ip", "link", "set", "dev-eth0", "down", check=True)
    wait_for(lambda: leds(box) & 0x02, 3, what="the no-link light")
    box.lan("ip", "link", "set", "dev-eth0", "up", check=True)
    wait_for(lambda: leds(box) & 0x02 == 0, 3, what="the link light back")

    # the source stops: the window is open but not playing, bit 2 stays on
    for p in box.procs:
        p.kill()
    samples = []
    wait_for(lambda: samples.append(leds(box) & 0x04) or samples[-10:] == [0x04] * 10, 15,
             step=0.1, what="bit 2 steady while nothing plays")


def test_no_key_thread_without_playkey(devbox_factory):
    box = devbox_factory("nokey")
    box.wait_log("Build:")
    press(box, [(DOWN, 0.2), (UP, 0.2)])
    box.exec("sleep", "0.5")
    assert downs(box) == 0
    assert box.calls("himm") == []
    assert leds(box) & 0x10
