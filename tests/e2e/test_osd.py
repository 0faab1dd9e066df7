# test_osd.py - the on-screen overlay as HDMI shows it: snapshots of a playing device compared at
# known places with what the settings ask for (address lines, a text item, the clock, a logo from
# /box, the no-signal text, the level bars), and a frame of the re-encoded /0.ts without it.
import struct
import subprocess
import tempfile
import time

import pytest

from devbox import Devbox, wait_for

DEV = "192.168.1.169"
W, H = 1920, 1080
VIDEO = (0x30, 0x60, 0xA0)  # the source's one colour
# A tone whose amplitude steps between 0.03 and 0.1 every 5 s.
TONE = "sine=frequency=440:sample_rate=48000,volume='if(lt(mod(t,10),5),0.24,0.8)':eval=frame"
SOURCE = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
          "-f", "lavfi", "-i", "color=c=0x%02x%02x%02x:s=640x360:r=25" % VIDEO,
          "-f", "lavfi", "-i", TONE, "-t", "600",
          "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-bf", "0",
          "-c:a", "aac", "-b:a", "128k", "-f", "mpegts", "udp://%s:5002?pkt_size=1316" % DEV]

TEXT_AT, CLOCK_AT, LOGO_AT = (200, 300), (200, 500), (1400, 200)
INI = {
    "rul0": "udp://@:5002", "cache_ms0": "200", "audio_enable0": "1",
    "g0_s0_http_ts_enable": "1", "showip": "1", "shownosingle": "1", "tipvolume": "1",
    # a red text on a black box
    "osd0_enable": "1", "osd0_type": "0", "osd0_x": TEXT_AT[0], "osd0_y": TEXT_AT[1],
    "osd0_font_size": "48", "osd0_color": 0xFF0000, "osd0_bcolor": "2", "osd0_txt": "OSD TEXT",
    # the clock, yellow on black
    "osd1_enable": "1", "osd1_type": "1", "osd1_x": CLOCK_AT[0], "osd1_y": CLOCK_AT[1],
    "osd1_font_size": "36", "osd1_color": 0xFFFF00, "osd1_bcolor": "2",
    # a picture: item 2's file is always /box/logo3.bmp
    "osd2_enable": "1", "osd2_type": "3", "osd2_x": LOGO_AT[0], "osd2_y": LOGO_AT[1],
}


def bmp(width, height, top, bottom):
    """A 24-bit bitmap, upper half colour top, lower half bottom (RGB), rows stored bottom-up."""
    stride = (width * 3 + 3) // 4 * 4
    rows = b""
    for r in range(height):  # file row 0 is the bottom picture row
        red, green, blue = bottom if r < height // 2 else top
        rows += bytes((blue, green, red)) * width + b"\0" * (stride - width * 3)
    head = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return head + info + rows


class Picture:
    def __init__(self, raw, width=W, height=H):
        self.raw, self.w, self.h = raw, width, height

    def px(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.raw[i:i + 3])

    def count(self, x0, y0, x1, y1, pred):
        return sum(1 for y in range(y0, y1) for x in range(x0, x1) if pred(self.px(x, y)))

    def region(self, x0, y0, x1, y1):
        return b"".join(self.raw[(y * self.w + x0) * 3:(y * self.w + x1) * 3] for y in range(y0, y1))


def near(p, q, tol=24):
    return all(abs(a - b) <= tol for a, b in zip(p, q))


def white(p):
    return min(p) > 230


def to_raw(box, path, *vf):
    r = box.exec("ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", "1", *vf,
                 "-f", "rawvideo", "-pix_fmt", "rgb24", "-", text=False, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def snapshot(box):
    box.soc("snapshot", "/tmp/osd.png", check=True)
    raw = to_raw(box, "/tmp/osd.png")
    assert len(raw) == W * H * 3
    return Picture(raw)


def bar_height(pic, x):
    h = 0
    while h < H and near(pic.px(x, H - 1 - h), (0, 231, 0), 12):
        h += 1
    return h


def playing(pic):
    return near(pic.px(W // 2, H // 2), VIDEO)


@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="osd-")
    with open(d + "/box.ini", "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in INI.items()))
    b = Devbox("osd", box_ini=d + "/box.ini")
    b.up()
    b.write_file("/box/logo3.bmp", bmp(64, 32, (255, 0, 0), (0, 255, 0)))
    yield b
    b.down()
    subprocess.run(["rm", "-rf", d])


def start_source(box):
    box.source = box.lan_popen(*SOURCE)


def stop_source(box):
    box.source.kill()
    box.source.wait(timeout=10)


def test_idle_device_shows_its_address_and_no_signal(box):
    pic = wait_for(lambda: (lambda p: p if p.count(10, 10, 300, 40, white) > 200 else None)(snapshot(box)),
                   15, what="the LAN line")
    assert pic.count(400, 10, 900, 40, white) == 0  # nothing beyond "LAN:192.168.1.169"
    assert pic.count(W // 2 - 200, H // 2 - 20, W // 2 + 200, H // 2 + 20, white) > 300  # NO INPUT SIGNAL
    assert bar_height(pic, W - 30) == 0  # no bars without sound


def test_items_and_bars_over_the_playing_picture(box):
    start_source(box)
    pic = wait_for(lambda: (lambda p: p if playing(p) else None)(snapshot(box)), 30,
                   what="the source's picture on HDMI")
    pic = snapshot(box)  # a pass later: the address lines and the no-signal text are gone
    assert pic.count(10, 10, 300, 40, white) == 0
    assert pic.count(W // 2 - 200, H // 2 - 20, W // 2 + 200, H // 2 + 20, white) == 0

    x, y = TEXT_AT
    assert near(pic.px(x, y), (0, 0, 0), 8) and near(pic.px(x - 1, y), VIDEO)
    assert pic.count(x, y, x + 300, y + 70, lambda p: near(p, (255, 0, 0), 8)) > 500

    x, y = LOGO_AT
    assert near(pic.px(x, y), (255, 0, 0), 8) and near(pic.px(x + 63, y + 15), (255, 0, 0), 8)
    assert near(pic.px(x, y + 16), (0, 255, 0), 8) and near(pic.px(x + 63, y + 31), (0, 255, 0), 8)
    assert near(pic.px(x + 64, y), VIDEO) and near(pic.px(x, y + 32), VIDEO)

    # the clock: yellow figures on black that change within a few seconds
    x, y = CLOCK_AT
    assert pic.count(x, y, x + 600, y + 50, lambda p: near(p, (255, 255, 0), 8)) > 300
    first = pic.region(x, y, x + 600, y + 50)
    wait_for(lambda: snapshot(box).region(x, y, x + 600, y + 50) != first, 5, step=0.3,
             what="the clock to advance")

    # bars: level x 8 % of the height, both alike, following the tone's quiet and loud halves
    heights = set()

    def both_seen():
        p = snapshot(box)
        h = bar_height(p, W - 30)
        assert h == bar_height(p, W - 54)
        assert h in {H * min(100, max(2, 8 * level)) // 100 for level in range(14)}, h
        heights.add(h)
        return min(heights) <= H * 16 // 100 and max(heights) >= 3 * min(heights)
    wait_for(both_seen, 30, step=0.5, what="a quiet and a loud bar")


def test_overlay_is_not_in_the_re_encoded_stream(box):
    # The encoder reads the player's virtual window, below the framebuffer: the output carries
    # the picture without the overlay.
    raw = to_raw(box, "http://127.0.0.1:8000/0.ts", "-vf", "scale=%d:%d" % (W, H))
    pic = Picture(raw)
    assert near(pic.px(W // 2, H // 2), VIDEO)
    for x, y in (TEXT_AT, CLOCK_AT, LOGO_AT, (W - 30, H - 10), (W - 54, H - 10)):
        assert near(pic.px(x + 5, y + 5), VIDEO), (x, y)


def test_no_signal_shows_when_the_input_stops_and_goes_when_it_returns(box):
    stop_source(box)
    t0 = time.monotonic()
    centre = (W // 2 - 200, H // 2 - 20, W // 2 + 200, H // 2 + 20)
    wait_for(lambda: snapshot(box).count(*centre, white) > 300, 10, step=0.3,
             what="NO INPUT SIGNAL after the input stopped")
    assert time.monotonic() - t0 < 15    # soon after the input stopped, not at some later redraw
    assert snapshot(box).count(10, 10, 300, 40, white) > 200  # the address again
    start_source(box)
    wait_for(lambda: (lambda p: playing(p) and p.count(*centre, white) == 0)(snapshot(box)), 30,
             step=0.3, what="the no-signal text gone with the input back")
    stop_source(box)


def test_lost_bmp_is_the_no_signal_picture_when_present_at_start(box):
    # /tmp/lost.bmp is device data present before the program starts: put it in the devbox's
    # /tmp data and restart the program (a fresh /tmp, as after a reboot).
    box.write_file("/run/devbox/tmp-data/lost.bmp", bmp(200, 100, (255, 0, 255), (0, 255, 255)))
    boots = box.boots()
    box.exec("sh", "-c", "kill -9 $(pidof media_gateway)", check=True)
    wait_for(lambda: box.boots() > boots, 30, what="the program started again")
    x, y = (W - 200) // 2, (H - 100) // 2

    def lost_shown():
        try:
            p = snapshot(box)
        except AssertionError:
            return False  # the control channel is not back yet
        return (near(p.px(x, y), (255, 0, 255), 8) and near(p.px(x + 199, y + 49), (255, 0, 255), 8) and
                near(p.px(x, y + 50), (0, 255, 255), 8) and near(p.px(x + 199, y + 99), (0, 255, 255), 8))
    wait_for(lost_shown, 30, step=0.5, what="lost.bmp centred while the input is missing")
    pic = snapshot(box)
    assert not near(pic.px(x - 1, y), (255, 0, 255), 8) and not near(pic.px(x, y + 100), (0, 255, 255), 8)


def test_a_full_screen_lost_bmp_fills_the_screen(box):
    if getattr(box, "source", None) is not None and box.source.poll() is None:
        stop_source(box)
    picture = bmp(W, H, (255, 0, 255), (0, 255, 255))
    assert len(picture) == 6220854    # the largest picture, at its exact size
    box.write_file("/run/devbox/tmp-data/lost.bmp", picture)
    boots = box.boots()
    box.exec("sh", "-c", "kill -9 $(pidof media_gateway)", check=True)
    wait_for(lambda: box.boots() > boots, 30, what="the program started again")

    def filled():
        try:
            p = snapshot(box)
        except AssertionError:
            return None  # the control channel is not back yet
        edges = [(W // 2, 0), (W - 1, H // 4), (0, H // 2 - 1), (W // 2, H // 2 + 1), (W - 1, H - 1)]
        want = [(255, 0, 255)] * 3 + [(0, 255, 255)] * 2
        return p if all(near(p.px(x, y), c, 8) for (x, y), c in zip(edges, want)) else None
    pic = wait_for(filled, 30, step=0.5, what="the full-screen lost.bmp while the input is missing")
    assert pic.count(0, H // 4, W, H // 4 + 1, lambda p: near(p, (255, 0, 255), 8)) > W - 100
