# test_private_stream.py - two units on one lan: A plays a live input and sends its private stream
# over HTTP (/0.qvb) and as multicast datagrams (mode 3); B plays it over HTTP, C over jqv://,
# both showing the picture, playing the sound and re-serving it as /0.ts; A restarted ten times
# leaves B and C resuming by themselves without growth. A factory-set unit alone on its lan keeps
# trying the factory URL at a bounded rate and stays responsive.
import json
import shutil
import socket
import tempfile
import time

import pytest

from devbox import Devbox, wait_for
from test_outputs import SOURCE, codecs, probe, write_ini

A_INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_http_ts_enable": "1",
    "g0_s0_multicast_enable": "1",
    "g0_s0_multicast_ip": "238.0.0.7",
    "g0_s0_multicast_port": "6000",
    "rtp_multicast": "3",
}
PLAYER_INI = {"audio_enable0": "1", "g0_s0_http_ts_enable": "1"}
CYCLES = 10


def soc_status(box):
    r = box.soc("status")
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {}


def counts(box):
    """Threads and descriptors of the program."""
    r = box.exec("sh", "-c", "p=$(pidof media_gateway) && ls /proc/$p/task | wc -l && "
                 "ls /proc/$p/fd | wc -l")
    parts = r.stdout.split()
    return (int(parts[0]), int(parts[1])) if len(parts) == 2 else None


SOURCE_BOX = []


def playing(box, frames=25, audio_ms=1000, timeout=30):
    """Waits until the soft SoC has decoded frames more pictures and audio_ms more sound."""
    s0 = soc_status(box)
    f0, a0 = s0.get("frames_decoded", 0), s0.get("audio_ms", 0)

    def moved():
        s = soc_status(box)
        return s.get("frames_decoded", 0) >= f0 + frames and s.get("audio_ms", 0) >= a0 + audio_ms
    try:
        wait_for(moved, timeout, step=0.25, what="%s playing\n%s" % (box.name, box.log()[-2000:]))
    except AssertionError:
        for a in SOURCE_BOX:
            print("SOURCE STATUS", soc_status(a))
            print("SOURCE LOG", a.log()[-4000:])
            print("SOURCE PS", a.exec("sh", "-c", "ps; cat /proc/loadavg", check=False).stdout)
            print("LAN PS", a.lan("sh", "-c", "ps ax | grep -c ffmpeg; ps ax | grep ffmpeg | head -3", check=False).stdout)
        raise


@pytest.fixture(scope="module")
def lan():
    d = tempfile.mkdtemp(prefix="qvb-")
    boxes = []
    try:
        # alone on its own lan with factory settings: rul0 is http://192.168.1.168/0.qvb
        lonely = Devbox("qvbf")
        lonely_start = time.monotonic()    # before its program starts: a bound on its log's age
        boxes.append(lonely.up())
        write_ini(d + "/a.ini", A_INI)
        a = Devbox("qvba", box_ini=d + "/a.ini")
        boxes.append(a.up())
        a.lan_popen(*SOURCE)
        SOURCE_BOX.append(a)
        # the URL forms users write: a login (A needs none for its stream), a closing "/"
        write_ini(d + "/b.ini", dict(PLAYER_INI, rul0="http://viewer:pw@%s/0.qvb" % a.address()))
        b = Devbox("qvbb", box_ini=d + "/b.ini", lan_of=a)
        boxes.append(b.up())
        write_ini(d + "/c.ini", dict(PLAYER_INI, rul0="jqv://@238.0.0.7:6000/"))
        c = Devbox("qvbc", box_ini=d + "/c.ini", lan_of=a)
        boxes.append(c.up())
        yield {"a": a, "b": b, "c": c, "lonely": lonely, "since": lonely_start}
    finally:
        for box in reversed(boxes):
            box.down()
        shutil.rmtree(d, ignore_errors=True)


def test_units_on_one_lan_have_their_own_addresses(lan):
    addrs = [lan[k].address() for k in ("a", "b", "c")]
    assert addrs[0] == "192.168.1.169" and len(set(addrs)) == 3, addrs
    # B reaches A's web server over the shared lan
    r = lan["b"].exec("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5",
                      "http://%s:8000/" % addrs[0])
    assert r.stdout == "401", r.stdout


@pytest.mark.parametrize("who", ["b", "c"])
def test_private_stream_plays_and_is_served_again_as_ts(lan, who):
    box = lan[who]
    playing(box, timeout=60)
    s = soc_status(box)
    assert s["hdmi"]["video"] and s["hdmi"]["audio"], s
    streams = probe(box.exec, "http://127.0.0.1:8000/0.ts")
    assert codecs(streams) == ["aac", "h264"], streams
    assert "libvorn open" in box.log()


def test_a_restarted_ten_times_is_resumed_without_growth(lan):
    a, players = lan["a"], [lan["b"], lan["c"]]
    for box in players:
        playing(box, timeout=60)
    baseline = {box.name: counts(box) for box in players}
    for cycle in range(CYCLES):
        boots = a.boots()
        a.exec("sh", "-c", "kill -9 $(pidof media_gateway)")
        wait_for(lambda: a.boots() > boots, 20, what="A started again")
        started = time.monotonic()
        for box in players:
            playing(box, frames=10, audio_ms=200, timeout=30)
        # within seconds of A's start (A itself needs a key frame of its new input), the same in
        # every cycle: no back-off that grows with the restarts
        assert time.monotonic() - started < 20, cycle
    for box in players:
        base = baseline[box.name]
        wait_for(lambda: counts(box) and counts(box)[0] <= base[0] and counts(box)[1] <= base[1],
                 15, what="%s back to %s threads and descriptors, now %s" % (
                     box.name, base, counts(box)))


def test_factory_unit_alone_retries_at_a_bounded_rate_and_answers(lan):
    box = lan["lonely"]
    wait_for(lambda: "connect: 192.168.1.168:80" in box.log(), 20, what="the factory URL tried")
    # the other tests ran for a minute or more meanwhile
    wait_for(lambda: time.monotonic() - lan["since"] > 40, 60, what="time passing")
    log = box.log()
    elapsed = time.monotonic() - lan["since"]
    tries = log.count("connect: 192.168.1.168:80")
    assert 1 <= tries <= 2 * (1 + elapsed / 30), (tries, elapsed)    # attempt and failure lines
    t0 = time.monotonic()
    r = box.exec("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5",
                 "http://127.0.0.1:8000/")
    assert r.stdout == "401"
    rtsp = box.exec("/usr/bin/python3", "-c", (
        "import socket; s = socket.create_connection(('127.0.0.1', 554), 5); s.settimeout(5); "
        "s.sendall(b'OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\\r\\nCSeq: 1\\r\\n\\r\\n'); "
        "print(s.recv(200).decode(errors='replace'))"))
    assert rtsp.stdout.startswith("RTSP/1.0 200"), rtsp.stdout + rtsp.stderr
    assert time.monotonic() - t0 < 30    # not held up by the reader
    # the reader is still at it (watchdog and reconnection alive), only quietly
    console = box.read_file("/run/devbox/console.log").decode(errors="replace")
    assert "libvorn open http://192.168.1.168/0.qvb" in log, log[-2000:]
    assert console.count("libvorn close") == 0
