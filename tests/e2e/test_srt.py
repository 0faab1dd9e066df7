# test_srt.py - the SRT output of a playing device, read by srt-live-transmit and ffprobe in the lan:
# the listener's TS (H.264 + AAC) decodes without a message, a pass phrase admits the right
# client only, a refused one leaves SRT closed, the publisher reaches a lan listener that comes up
# after it and again after that listener was killed, and one of two clients killed leaves the
# other without a gap.
# The read lasts MG_SRT_SECONDS (20 s by default, to keep CI short; 60 for a long read).
import json
import os
import shutil
import subprocess
import tempfile

import pytest

import ts_capture
from devbox import Devbox, wait_for
from test_audio import BEEP, source, wait_encoding
from test_outputs import assert_720p25_with_aac, probe, restart_with, write_ini
from test_tsmux import ffmpeg_messages, from_first_key_frame

LAN = "192.168.1.1"
DEV = "192.168.1.169"
SECONDS = int(os.environ.get("MG_SRT_SECONDS", "20"))
LISTEN = "srt://%s:9000" % DEV
PUBLISH_PORT = 9100
KEY = "a-good-pass-phrase"
INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_http_ts_enable": "1",
    "g0_s0_srt_enable": "1",
    "g0_s0_srt_port": "9000",
    "g0_s0_srt_publish_enable": "1",
    "g0_s0_srt_publish_uri": "srt://%s:%d?streamid=live/cam" % (LAN, PUBLISH_PORT),
}

# Datagrams on a loopback port of the lan (srt-live-transmit's udp:// output): their bytes go to
# a file, and the longest silence between two of them is reported.
UDP_METER = """
import json, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.settimeout(0.2)
end = time.monotonic() + float(sys.argv[2])
out = open(sys.argv[3], "wb")
first = last = None
gap, total = 0.0, 0
while time.monotonic() < end:
    try:
        d = s.recv(65536)
    except socket.timeout:
        continue
    now = time.monotonic()
    if last is not None:
        gap = max(gap, now - last)
    first = first if first is not None else now
    last = now
    total += len(d)
    out.write(d)
print(json.dumps({"bytes": total, "max_gap": gap, "span": (last - first) if first else 0.0}))
"""


def slt(*args, seconds):
    """srt-live-transmit with an exit timer, as a command line."""
    return ["srt-live-transmit", "-t:%d" % seconds] + list(args)


def run_capture(box, url, seconds, path):
    """srt-live-transmit's file://con output of url for seconds, into path; its stderr."""
    with open(path, "wb") as f:
        p = box.lan_popen(*slt(url, "file://con", seconds=seconds), stdout=f)
        _, err = p.communicate(timeout=seconds + 30)
    return err.decode(errors="replace")


def error_lines(text):
    return [l for l in text.splitlines() if "error" in l.lower() or "fail" in l.lower()]


def host(*cmd, timeout=60):
    return subprocess.run(list(cmd), capture_output=True, text=True, timeout=timeout)


def video_seconds(path):
    """The span of the picture's time stamps in a capture so far."""
    clock = ts_capture.Clock()
    with open(path, "rb") as f:
        clock.feed(f.read())
    return clock.span["video"]


def decodes_cleanly(path):
    """From its first key frame (a client joins mid-picture) the capture is 720p25 H.264 with AAC
    and decodes without a message."""
    clean = from_first_key_frame(path)
    assert_720p25_with_aac(probe(host, clean), path)
    # short of the end: the capture stops in the middle of a picture or a sound frame
    seconds = float(host("ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                         clean).stdout.strip() or 0)
    assert seconds > 3, (path, seconds)
    rc, err = ffmpeg_messages("-i", clean, "-t", "%.1f" % (seconds - 2), "-f", "null", "-")
    assert rc == 0 and err == "", err[-3000:]


@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="srt-")
    write_ini(d + "/box.ini", INI)
    b = Devbox("srt", box_ini=d + "/box.ini")
    b.workdir = d
    b.up()
    b.lan_popen(*source(3600, BEEP))
    try:
        wait_encoding(b)
        yield b
    finally:
        b.down()
        shutil.rmtree(d, ignore_errors=True)


def test_listener_is_read_by_srt_live_transmit_and_ffprobe(box):
    path = os.path.join(box.workdir, "listen.ts")
    with open(path, "wb") as f:
        reader = box.lan_popen(*slt(LISTEN, "file://con", seconds=SECONDS), stdout=f)
        # ffprobe as a second client at the same time
        assert_720p25_with_aac(probe(box.lan, LISTEN), "ffprobe " + LISTEN)
        _, err = reader.communicate(timeout=SECONDS + 30)
    err = err.decode(errors="replace")
    assert error_lines(err) == [], err[-3000:]
    assert os.path.getsize(path) > SECONDS * 50000, (os.path.getsize(path), err[-3000:])
    decodes_cleanly(path)


def test_one_of_two_clients_killed_leaves_the_other_without_a_gap(box):
    keep, killed = os.path.join(box.workdir, "keep.ts"), os.path.join(box.workdir, "killed.ts")
    meters = [box.lan_popen("/usr/bin/python3", "-c", UDP_METER, str(port), str(span), path)
              for port, span, path in ((6001, 16, keep), (6002, 16, killed))]
    kept = box.lan_popen(*slt(LISTEN, "udp://127.0.0.1:6001", seconds=15))
    # killed outright after 6 s: no goodbye, the device finds out by itself
    box.lan_popen("timeout", "-s", "KILL", "6", *slt(LISTEN, "udp://127.0.0.1:6002", seconds=15))
    kept.communicate(timeout=40)
    reports = [json.loads(m.communicate(timeout=40)[0]) for m in meters]
    keep_report, killed_report = reports
    # the killed one got the stream until its kill; the kept one well past it, without a gap
    assert 1 <= killed_report["span"] <= 7, killed_report
    assert keep_report["span"] >= killed_report["span"] + 5, (keep_report, killed_report)
    assert keep_report["max_gap"] < 1.0, keep_report
    decodes_cleanly(keep)


def test_publisher_reaches_a_later_listener_and_comes_back_after_it_was_killed(box):
    url = "srt://:%d?mode=listener" % PUBLISH_PORT
    for n in range(2):
        path = os.path.join(box.workdir, "publish%d.ts" % n)
        # the listener comes up after the device (and the second time after the first was
        # killed): the device's caller connects by itself
        with open(path, "wb") as f:
            p = box.lan_popen("srt-live-transmit", url, "file://con", stdout=f)
            wait_for(lambda: video_seconds(path) >= 6, 60, step=0.5,
                     what="6 s of the publisher's stream at listener %d" % n)
            p.kill()
            p.communicate(timeout=40)
        decodes_cleanly(path)


def test_pass_phrase_admits_the_right_client_only(box):
    restart_with(box, {"g0_s0_srt_key_enable": "1", "g0_s0_srt_key": KEY})
    wait_encoding(box)
    right = os.path.join(box.workdir, "right.ts")
    run_capture(box, LISTEN + "?passphrase=" + KEY, 8, right)
    assert os.path.getsize(right) > 100000
    decodes_cleanly(right)
    assert_720p25_with_aac(probe(box.lan, LISTEN + "?passphrase=" + KEY), "ffprobe with the key")

    for url in (LISTEN + "?passphrase=not-the-right-one", LISTEN):
        path = os.path.join(box.workdir, "refused.ts")
        err = run_capture(box, url, 5, path)
        assert os.path.getsize(path) == 0, (url, err[-2000:])
    assert probe(box.lan, LISTEN + "?passphrase=not-the-right-one", timeout=30) == []
    assert KEY not in box.log()


def test_a_pass_phrase_the_library_refuses_keeps_srt_closed(box):
    restart_with(box, {"g0_s0_srt_key_enable": "1", "g0_s0_srt_key": "short"})
    box.wait_log("SRT[0]: pass phrase refused (5 characters, needs 10 to 79), not opened")
    wait_encoding(box)
    path = os.path.join(box.workdir, "closed.ts")
    run_capture(box, LISTEN, 5, path)
    assert os.path.getsize(path) == 0
