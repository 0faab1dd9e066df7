# test_hostile.py - a hostile peer against a playing device: idle and slow connections that try to
# shut viewers out, anonymous bodies that try to fill memory, control bytes in paths, a noisy input,
# secrets that must stay out of every log, and the HTTP-TS output at the bit rates' extremes.
# Every attack loop is bounded in count and time.
import json
import random
import shutil
import socket
import subprocess
import tempfile
import textwrap
import time

import pytest

from devbox import Devbox, wait_for
from test_outputs import DEV, LAN, SOURCE, probe, restart_with, wait_encoding, write_ini

ATTACKER = "192.168.1.77"    # a second address in the lan: one peer's share is capped
BASE_INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_http_ts_enable": "1",
    "g0_s0_rtsp_enable": "1",
}


@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="hostile-")
    write_ini(d + "/box.ini", BASE_INI)
    b = Devbox("hostile", box_ini=d + "/box.ini")
    b.up()
    b.lan("ip", "addr", "add", ATTACKER + "/24", "dev", "dev-eth0")
    b.lan_popen(*SOURCE)
    try:
        wait_encoding(b)
        yield b
    finally:
        b.down()
        shutil.rmtree(d, ignore_errors=True)


def in_lan(box, script, timeout=120):
    r = box.lan("/usr/bin/python3", "-c", textwrap.dedent(script), timeout=timeout)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def in_device(box, script, timeout=120):
    r = box.exec("/usr/bin/python3", "-c", PROGRAM + textwrap.dedent(script), timeout=timeout)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


PROGRAM = r"""
import json, os, socket, threading, time
pid = next(p for p in os.listdir("/proc") if p.isdigit() and
           open("/proc/%s/comm" % p).read().strip() == "media_gateway")
def rss_kb():
    status = open("/proc/%s/status" % pid).read()
    return int(status.split("VmRSS:")[1].split()[0])
"""

# Opens idle and slowloris connections from the attacker's address, then lets a lan viewer from
# the other address take a stream and a page; then waits for the server to close the idle ones.
LOCKOUT = r"""
import json, socket, sys, time, threading
attacker, dev, ports, count, probe = sys.argv[1], sys.argv[2], [int(p) for p in sys.argv[3].split(",")], int(sys.argv[4]), sys.argv[5]
held = []
for i in range(count):
    s = socket.socket()
    s.bind((attacker, 0))
    s.settimeout(2)
    try:
        s.connect((dev, ports[i % len(ports)]))
    except OSError:
        s.close()
        continue
    if i % 2:
        s.send(b"GET / HTTP/1.1\r\nX-a: " if probe == "http" else b"DESCRIBE rtsp://x/0 RTSP/1.0\r\n")
    held.append(s)
stop = False
def drip():
    while not stop:
        for i, s in enumerate(held):
            if i % 2:
                try:
                    s.send(b"a")
                except OSError:
                    pass
        time.sleep(1)
t = threading.Thread(target=drip, daemon=True)
t.start()
print(json.dumps({"held": len(held)}), flush=True)
sys.stdin.readline()    # the test's viewer goes now
start = time.time()
closed = 0
deadline = time.time() + 45
while time.time() < deadline and closed < len(held):
    closed = 0
    for s in held:
        try:
            s.setblocking(False)
            d = s.recv(4096)
            closed += d == b""
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    time.sleep(0.5)
stop = True
print(json.dumps({"held": len(held), "closed": closed, "seconds": round(time.time() - start, 1)}))
"""


def attack(box, ports, count, kind):
    p = box.lan_popen("/usr/bin/python3", "-c", LOCKOUT, ATTACKER, DEV, ",".join(map(str, ports)),
                      str(count), kind, stdin=subprocess.PIPE, text=True)
    first = json.loads(p.stdout.readline())
    return p, first


def finish(p):
    p.stdin.write("\n")
    p.stdin.flush()
    out, err = p.communicate(timeout=90)
    return json.loads(out.strip().splitlines()[-1])


def first_ts_bytes(box, port):
    """Seconds until a lan viewer has the first 64 KiB of /0.ts, or None."""
    return in_lan(box, r"""
        import json, socket, time
        t0 = time.time()
        s = socket.create_connection(("%s", %d), timeout=5)
        s.sendall(b"GET /0.ts HTTP/1.1\r\nHost: d\r\n\r\n")
        got = b""
        try:
            while len(got) < 65536 + 200:
                b = s.recv(65536)
                if not b:
                    break
                got += b
        except OSError:
            pass
        ok = got.startswith(b"HTTP/1.1 200 OK") and len(got) > 65536
        print(json.dumps(round(time.time() - t0, 2) if ok else None))
    """ % (DEV, port))


def test_idle_and_slow_connections_shut_no_one_out(box):
    p, first = attack(box, [80, 8000], 600, "http")
    try:
        assert first["held"] >= 64, first
        for port in (80, 8000):
            # at once, not after the header time-out (10 s) freed the places the attack holds
            seconds = first_ts_bytes(box, port)
            assert seconds is not None and seconds < 5, (port, seconds)
        r = box.lan("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                    "http://%s:8000/get_status" % DEV)
        assert r.stdout == "401", r.stdout    # the page answers (its login)
    finally:
        result = finish(p)
    print("lock-out attempt:", first, result)
    # the header time-out closes every one of them, slow or silent
    assert result["closed"] == result["held"], result


def test_idle_rtsp_connections_shut_no_client_out(box):
    p, first = attack(box, [554, 8554], 1000, "rtsp")
    try:
        assert first["held"] >= 64, first
        t0 = time.time()
        r = box.lan("ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                    "stream=codec_name", "-of", "json", "rtsp://%s:554/0" % DEV, timeout=30)
        assert r.returncode == 0, r.stderr
        assert {s["codec_name"] for s in json.loads(r.stdout)["streams"]} >= {"h264"}
        assert time.time() - t0 < 15
    finally:
        finish(p)


def test_anonymous_bodies_do_not_grow_memory(box):
    r = in_device(box, r"""
        base = rss_kb()
        body = b"x" * (1 << 20)
        peak = [base]
        def post():
            try:
                s = socket.create_connection(("127.0.0.1", 8000), timeout=10)
                s.sendall(b"POST /set_output HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n" % len(body))
                s.sendall(body)
                s.recv(4096)
            except OSError:
                pass
            peak[0] = max(peak[0], rss_kb())
        threads = [threading.Thread(target=post) for _ in range(240)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        time.sleep(1)
        print(json.dumps({"base": base, "peak": peak[0], "after": rss_kb()}))
    """)
    print("RSS KiB:", r)
    assert r["peak"] - r["base"] < 16 * 1024, r
    assert r["after"] - r["base"] < 8 * 1024, r


@pytest.mark.parametrize("target", [b"/log\x00.js", b"/log\x01", b"/a\x7fb", b"/x\x1b[2J"])
def test_control_bytes_in_a_path_answer_400(box, target):
    r = in_lan(box, r"""
        import json, socket
        s = socket.create_connection(("%s", 8000), timeout=5)
        s.sendall(b"GET " + %r + b" HTTP/1.1\r\nHost: d\r\n\r\n")
        print(json.dumps(s.recv(4096).decode("latin1")))
    """ % (DEV, target))
    assert r.startswith("HTTP/1.1 400 "), r


def decoded(box):
    r = box.soc("status", timeout=10)
    st = json.loads(r.stdout.strip().splitlines()[-1])
    return st.get("frames_decoded", 0)


def settled(box):
    """The decoded-frame count once it has stopped moving (the cache drained)."""
    seen = [decoded(box), time.time()]

    def still():
        now = decoded(box)
        if now != seen[0]:
            seen[:] = [now, time.time()]
        return time.time() - seen[1] >= 1.5

    wait_for(still, 20, step=0.25, what="the decoder idle")
    return seen[0]


NOISY = r"""
import random, socket, sys, time
path, dev, port, flips, drops, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
rnd = random.Random(seed)
data = open(path, "rb").read()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
chunk = 188 * 7
start = time.time()
rate = len(data) / float(sys.argv[7])
for off in range(0, len(data), chunk):
    while (time.time() - start) * rate < off:
        time.sleep(0.002)
    d = bytearray(data[off:off + chunk])
    if rnd.random() < drops:
        continue
    if rnd.random() < flips:
        i = rnd.randrange(len(d))
        d[i] ^= 1 << rnd.randrange(8)
    s.sendto(bytes(d), (dev, port))
"""


def test_a_noisy_udp_input_keeps_playing(box):
    # a 16 s file of the demo source, sent paced: once clean, once with bit flips and losses
    seconds = 16
    box.lan("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", str(seconds), "-c:v", "libx264", "-g", "25", "-preset", "veryfast", "-b:v", "1500k",
            "-c:a", "aac", "-f", "mpegts", "/tmp/hostile-noisy.ts", check=True, timeout=60)
    restart_with(box, {"rul0": "udp://@:5010"})
    try:
        runs = {}
        for name, flips, drops in (("clean", 0.0, 0.0), ("noisy", 0.05, 0.01)):
            before = decoded(box)
            p = box.lan_popen("/usr/bin/python3", "-c", NOISY, "/tmp/hostile-noisy.ts", DEV, "5010",
                              str(flips), str(drops), "7", str(seconds))
            if name == "noisy":
                # the outputs keep sending while the input is noisy
                streams = probe(box.exec, "http://127.0.0.1:8000/0.ts", timeout=seconds)
                assert "h264" in [st.get("codec_name") for st in streams], streams
            p.communicate(timeout=seconds + 30)
            assert p.returncode == 0
            runs[name] = settled(box) - before
        print(runs)
        assert runs["clean"] > 0.8 * 25 * seconds, runs
        assert runs["noisy"] >= 0.8 * runs["clean"], runs
    finally:
        restart_with(box, {"rul0": "udp://@:5002"})


SECRETS = ["Secr3tPass", "TopSecret123", "KeyOfStream9"]


def test_no_secret_reaches_a_log(box):
    restart_with(box, {"rul0": "rtsp://admin:Secr3tPass@%s:8554/live?token=TopSecret123" % LAN,
                       "g0_s0_rtmp_publish_enable": "1",
                       "g0_s0_rtmp_publish_uri": "rtmp://%s/live/KeyOfStream9" % LAN})
    try:
        # a few open attempts of the input (nothing serves it)
        wait_for(lambda: box.read_file("/run/devbox/console.log").count(b"Secr") +
                 box.read_file("/run/devbox/console.log").count(b"admin:***@") >= 3, 30,
                 what="open attempts on the console")
        logs = {
            "status log": box.log(),
            "console": box.read_file("/run/devbox/console.log").decode("latin1"),
            "/log page": box.exec("curl", "-s", "-u", "kestr:kestr", "--max-time", "5",
                                  "http://127.0.0.1:8000/log").stdout,
        }
        for where, text in logs.items():
            assert text, where
            for secret in SECRETS:
                assert secret not in text, (where, secret)
        assert "rtsp://admin:***@" in logs["console"] or "rtsp://admin:***@" in logs["status log"]
    finally:
        restart_with(box, {"rul0": "udp://@:5002", "g0_s0_rtmp_publish_enable": "0"})


@pytest.mark.parametrize("kbps", [32, 64000])
def test_http_ts_is_valid_at_the_lowest_and_highest_bit_rate(box, kbps):
    restart_with(box, {"g0_s0_venc_bitrate": str(kbps)})
    try:
        wait_encoding(box)
        r = box.exec("ffmpeg", "-nostdin", "-v", "error", "-t", "8", "-i", "http://127.0.0.1:8000/0.ts",
                     "-f", "null", "-", timeout=60)
        assert r.returncode == 0, r.stderr[-2000:]
        assert "TS is invalid" not in r.stderr, r.stderr[-2000:]
        r = box.exec("ffprobe", "-v", "error", "-read_intervals", "%+5", "-show_entries",
                     "stream=codec_name", "-of", "json", "http://127.0.0.1:8000/0.ts", timeout=40)
        assert r.returncode == 0 and "TS is invalid" not in r.stderr, r.stderr[-2000:]
    finally:
        restart_with(box, {"g0_s0_venc_bitrate": "3200"})
