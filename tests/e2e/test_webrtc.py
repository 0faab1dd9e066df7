# test_webrtc.py - WebRTC viewers of a playing device: an aiortc viewer in the lan posts its offer
# to /webrtc_stream, decodes H.264 and Opus from a key frame with the sound in step, and its
# disconnect frees the client; the page's JSON answers; other pages go on while an offer waits;
# headless Chromium on another site's page shows the picture and plays the sound.
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

import webrtc_peer as wp
from devbox import Devbox, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
DEV = "192.168.1.169"
PAGE = "http://%s:8000/webrtc_stream" % DEV
PY = "/usr/bin/python3"

INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_http_ts_enable": "1",
    "g0_s0_webrtc_p2p_http_enable": "1",
    "g0_s0_webrtc_p2p_http_max_clients": "2",
}


@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="webrtc-")
    with open(d + "/box.ini", "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in INI.items()))
    b = Devbox("rtc", box_ini=d + "/box.ini")
    b.up()
    b.lan_popen(*wp.lan_source(DEV, flash=True))
    try:
        wait_for(lambda: "P2P_HTTP[0]: opened, max clients: 2" in b.log(), 30, what="the viewers' output")
        wait_for(lambda: page(b, "status").get("enabled") == 1, 30, what="status")
        yield b
    finally:
        b.down()
        shutil.rmtree(d, ignore_errors=True)


def page(box, action, *extra, timeout=30):
    r = box.lan("curl", "-s", "--max-time", "20", "-u", "kestr:kestr", "-d", "group=0", "-d", "stream=0",
                "-d", "action=" + action, *extra, PAGE, timeout=timeout)
    try:
        return json.loads(r.stdout)
    except ValueError:
        return {"raw": r.stdout, "err": r.stderr}


def viewer(box, seconds, *flags):
    r = box.lan("env", "PYTHONPATH=" + HERE, PY, os.path.join(HERE, "webrtc_viewer.py"), PAGE,
                str(seconds), *flags, timeout=seconds * 3 + 90)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    assert lines, r.stdout + r.stderr
    return json.loads(lines[-1])


def program_figures(box):
    pid = box.exec("pidof", "media_gateway").stdout.split()[0]
    threads = len(box.exec("ls", "/proc/%s/task" % pid).stdout.split())
    fds = len(box.exec("ls", "/proc/%s/fd" % pid).stdout.split())
    return threads, fds


def test_viewer_decodes_picture_and_sound_in_step_and_disconnect_frees_it(box):
    # GStreamer keeps a few threads of its own once a first peer has run.
    viewer(box, 2)
    wait_for(lambda: page(box, "status")["clients"] == 0, 10, what="the first client gone")
    before = program_figures(box)
    out = viewer(box, 20)
    assert "client_id" in out["answer"], out
    assert len(out["answer"]["client_id"]) == 24
    # 20 s of the picture's media time, decoded at the source's rates against it
    assert out["video_s"] >= 20, out
    assert out["video"] >= out["video_s"] * 25 * 0.8 and out["audio"] >= out["video_s"] * 50 * 0.8, out
    assert out["sizes"] == [[1280, 720]], out
    assert out["pairs"] >= 10 and abs(out["offset"]) <= 0.080, out
    assert out["status"]["clients"] == 1, out
    assert out["disconnect"] == {"status": "ok"}, out
    wait_for(lambda: page(box, "status")["clients"] == 0, 10, what="the client gone")
    print("answer %.0f ms, first frame %.0f ms, sound %+.0f ms" % (
        out["answer_ms"], out["first_ms"], out["offset"] * 1000))
    # Its threads and descriptors are given back.
    wait_for(lambda: all(a <= b for a, b in zip(program_figures(box), before)), 15,
             what="threads and descriptors back to %s" % (before,))


def test_page_answers(box):
    assert page(box, "status").keys() >= {"enabled", "clients", "max_clients", "whip", "p2p_ws"}
    r = box.lan("curl", "-s", "-u", "kestr:kestr", PAGE + "?action=status").stdout
    assert json.loads(r) == {"error": "invalid stream"}
    assert page(box, "offer") == {"error": "invalid SDP offer"}
    assert page(box, "foo") == {"error": "invalid action"}
    assert page(box, "disconnect", "-d", "client_id=" + "a" * 64) == {"status": "ok"}
    assert page(box, "disconnect", "-d", "client_id=" + "a" * 65) == {"error": "invalid client"}
    assert page(box, "offer", "-d", "sdp=v=0 garbage") == {"error": "SDP negotiation failed"}


def test_viewers_that_never_connect_or_vanish_do_not_hold_the_places(box):
    # One viewer takes its answer and never connects, one plays and goes without a word: the
    # limit (2) is reached...
    for flags in (("--silent",), ("--keep",)):
        out = viewer(box, 1, *flags)
        assert "client_id" in out["answer"], out
    third = viewer(box, 0.1, "--silent")
    assert third["answer"] == {"error": "maximum clients reached"}, third
    # ...until their places expire; then a viewer plays again.
    time.sleep(1)
    wait_for(lambda: "client_id" in viewer(box, 3)["answer"], 40, step=2, what="a free place")


# Two offers posted at once (the control thread works them one after the other) while the status
# page is asked every 20 ms: every status comes back at once, also while the offers wait.
OFFERS_AND_STATUS = """
import asyncio, json, threading, time, sys
sys.path.insert(0, %r)
import webrtc_peer as wp, webrtc_viewer as wv
async def offers():
    return [await wp.Viewer().offer() for _ in range(2)]
sdps = asyncio.new_event_loop().run_until_complete(offers())
answers, lat, pending = [], [], [True]
def post(sdp):
    t = time.monotonic(); a = wv.call(%r, action="offer", sdp=sdp); answers.append((a, time.monotonic() - t))
ts = [threading.Thread(target=post, args=(s,)) for s in sdps]
for t in ts: t.start()
while any(t.is_alive() for t in ts):
    t0 = time.monotonic(); wv.call(%r, action="status"); lat.append(time.monotonic() - t0)
    time.sleep(0.02)
for a, _ in answers:
    if "client_id" in a: wv.call(%r, action="disconnect", client_id=a["client_id"])
print(json.dumps({"answers": [(sorted(a), d) for a, d in answers], "status": lat}))
"""


def test_an_offer_in_progress_does_not_hold_other_pages(box):
    wait_for(lambda: page(box, "status")["clients"] == 0, 30, what="no clients")
    r = box.lan("env", "PYTHONPATH=" + HERE, PY, "-c", OFFERS_AND_STATUS % (HERE, PAGE, PAGE, PAGE), timeout=60)
    out = json.loads(r.stdout.splitlines()[-1])
    assert [a for a, _ in out["answers"]] == [["client_id", "sdp"]] * 2, out
    slowest_offer = max(d for _, d in out["answers"])
    assert len(out["status"]) >= 3, out
    # A dispatcher held by the offers would answer the status only after them: measured against
    # the offers' own time, which a busy machine stretches as much.
    assert max(out["status"]) < slowest_offer / 2, out


def test_headless_chromium_on_another_sites_page_shows_the_picture_and_plays_the_sound(box):
    # The page comes from an origin of its own (the lan peer), as a site that embeds the device's
    # viewer would serve it; the browser decoding frames is not enough, they must reach the page.
    wait_for(lambda: page(box, "status")["clients"] == 0, 40, what="no clients")
    r = box.lan(PY, os.path.join(HERE, "webrtc_browser.py"), PAGE, "8", "--host", "192.168.1.1",
                "--timeout", "90", timeout=150)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    assert lines, r.stdout + r.stderr
    fig = json.loads(lines[-1])
    lumas = fig.pop("lumas", [])
    print("chromium: %s" % fig)
    assert fig["state"] == "connected" and not fig["paused"], fig
    span = fig["media_span"]
    assert span >= 8, fig
    # Presented frames counted against the media time they cover (the source runs at 25 fps).
    assert fig["presented"] >= span * 25 * 0.5, fig
    assert (fig["width"], fig["height"]) == (1280, 720), fig
    # The picture flashes white each second: the page's pixels follow it.
    assert fig["flashes"] >= span * 0.5 and max(lumas) > 200 and min(lumas) < 50, (fig, lumas)
    # And the beep of each second is heard, with little concealed.
    assert fig["audio_state"] == "running" and fig["peak"] > 0.05 and fig["beeps"] >= 3, fig
    assert fig["samples_received"] > 0 and fig["samples_concealed"] < 0.2 * fig["samples_received"], fig
