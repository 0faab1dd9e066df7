#!/usr/bin/python3
"""rss_churn.py - the device process's memory while viewers come and go on every stream output for
a long time (30 min by default): HTTP-TS, HTTP-FLV, HLS and RTSP, and SRT when the program has it.
A playing device in a devbox; in the device, per output, a few viewers at a time that connect, play
a little and leave, over and over. Prints the RSS every minute, then the reference (the same
process idle for a while before the churn), the RSS once the first viewers were served, at the end
and at its highest, the growth over the second half of the run per 10 minutes, and the viewers
served per output. Memory is flat when the second half grows by no more than noise.

Usage: /usr/bin/python3 bench/rss_churn.py [BUILD_DIR] [MINUTES]   (default: build, 30)
Loopback and the devbox's own lan only.
"""
import json
import os
import shutil
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from devbox import Devbox, wait_for  # noqa: E402
from test_outputs import SOURCE, wait_encoding, write_ini  # noqa: E402

BASE_INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "hls_splitter_time": "2",
    "hls_buffer_number": "4",
}

# Each output: its settings and the in-device viewer loop (a function of the churn script below),
# and whether this build has the output (a name the program's binary holds).
OUTPUTS = [
    ("HTTP-TS", {"g0_s0_http_ts_enable": "1"}, "http_view('/0.ts')", None),
    ("HTTP-FLV", {"g0_s0_http_flv_enable": "1"}, "http_view('/0.flv')", None),
    ("HLS", {"g0_s0_http_hls_enable": "1"}, "hls_view()", None),
    ("RTSP", {"g0_s0_rtsp_enable": "1"}, "rtsp_view()", None),
    ("SRT", {"g0_s0_srt_enable": "1", "g0_s0_srt_port": "9000"}, "srt_view(9000)", b"srt_muxer"),
]

CHURN = r"""
import json, os, re, socket, subprocess, threading, time
pid = next(p for p in os.listdir("/proc") if p.isdigit() and
           open("/proc/%s/comm" % p).read().strip() == "media_gateway")
def rss():
    return int(open("/proc/%s/status" % pid).read().split("VmRSS:")[1].split()[0])
served = {}
stop_at = time.time() + SECONDS
def take(s, want, deadline):
    got = 0
    while got < want and time.time() < deadline:
        b = s.recv(65536)
        if not b:
            break
        got += len(b)
    return got
def http_get(path, want, keep=False):
    # GET path on port 8000, reading up to want bytes of the body (or its Content-Length):
    # (bytes read, the body when keep)
    s = socket.create_connection(("127.0.0.1", 8000), timeout=5)
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: d\r\n\r\n" % path).encode())
        got = b""
        deadline = time.time() + 5
        while b"\r\n\r\n" not in got and time.time() < deadline:
            b = s.recv(65536)
            if not b:
                break
            got += b
        head, _, body = got.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length: *(\d+)", head, re.I)
        if m:
            want = int(m.group(1))
        n = len(body)
        while n < want and time.time() < deadline:
            b = s.recv(65536)
            if not b:
                break
            n += len(b)
            if keep:
                body += b
        return n, body
    finally:
        s.close()
def http_view(path):
    # plays a little (about a second of picture), then leaves
    n, _ = http_get(path, 500000)
    return n > 0
def hls_view():
    _, body = http_get("/0.m3u8", 1 << 16, keep=True)
    segs = [l for l in body.decode(errors="replace").splitlines() if l and not l.startswith("#")]
    if not segs:
        return False
    n, _ = http_get(segs[-1] if segs[-1].startswith("/") else "/" + segs[-1], 1 << 22)
    return n > 0
def rtsp_view():
    s = socket.create_connection(("127.0.0.1", 554), timeout=5)
    try:
        url = "rtsp://127.0.0.1:554/0"
        def ask(req, cseq, extra=""):
            s.sendall(("%s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (req, cseq, extra)).encode())
            got = b""
            while b"\r\n\r\n" not in got:
                b = s.recv(65536)
                if not b:
                    raise OSError("closed")
                got += b
            head, _, rest = got.partition(b"\r\n\r\n")
            m = re.search(rb"Content-Length: *(\d+)", head, re.I)
            if m:
                want = int(m.group(1)) - len(rest)
                while want > 0:
                    b = s.recv(want)
                    if not b:
                        break
                    want -= len(b)
            return head.decode(errors="replace")
        ask("DESCRIBE " + url, 1, "Accept: application/sdp\r\n")
        head = ask("SETUP " + url + "/track1", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
        session = re.search(r"Session: *([^;\r\n]+)", head)
        if not session:
            return False
        ask("PLAY " + url, 3, "Session: %s\r\nRange: npt=0.000-\r\n" % session.group(1))
        n = take(s, 300000, time.time() + 5)
        s.sendall(("TEARDOWN %s RTSP/1.0\r\nCSeq: 4\r\nSession: %s\r\n\r\n" % (url, session.group(1))).encode())
        return n > 0
    finally:
        s.close()
def srt_view(port):
    p = subprocess.run(["timeout", "4", "srt-live-transmit", "-q", "srt://127.0.0.1:%d?mode=caller" % port,
                        "file://con"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return len(p.stdout) > 0
def churn(name, view, first):
    served[name] = [0, 0]
    while time.time() < stop_at:
        try:
            ok = view()
        except OSError:
            ok = False
        served[name][0 if ok else 1] += 1
        first.set()
def loops(name, view, n):
    first = threading.Event()
    ts = [threading.Thread(target=churn, args=(name, view, first), daemon=True) for _ in range(n)]
    for t in ts:
        t.start()
    return ts, first
threads, firsts = [], []
for name, view in VIEWS:
    ts, first = loops(name, view, VIEWERS)
    threads += ts
    firsts.append(first)
for f in firsts:
    f.wait(60)
time.sleep(5)
print(json.dumps({"t": time.time(), "served_once": rss()}), flush=True)
while time.time() < stop_at:
    time.sleep(10)
    print(json.dumps({"t": time.time(), "rss": rss()}), flush=True)
for t in threads:
    t.join(30)
print(json.dumps({"served": served}), flush=True)
"""


def slope_per_10min(points):
    """Least-squares growth in KiB per 10 minutes of (seconds, KiB) points."""
    if len(points) < 2:
        return 0.0
    n = len(points)
    mt = sum(t for t, _ in points) / n
    mr = sum(r for _, r in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    return 600.0 * sum((t - mt) * (r - mr) for t, r in points) / var if var else 0.0


def device_rss(box):
    r = box.exec("sh", "-c", "grep VmRSS /proc/$(pidof media_gateway)/status")
    return int(r.stdout.split()[1])


def main():
    args = sys.argv[1:]
    build = os.environ.get("MG_BUILD_DIR", os.path.join(HERE, "..", "build"))
    if args and not args[0].replace(".", "").isdigit():
        build = args.pop(0)
    minutes = float(args[0]) if args else 30.0
    build = os.path.abspath(build)
    program = open(os.path.join(build, "media_gateway"), "rb").read()
    outputs = [o for o in OUTPUTS if o[3] is None or o[3] in program]
    skipped = [o[0] for o in OUTPUTS if o not in outputs]
    ini = dict(BASE_INI)
    for o in outputs:
        ini.update(o[1])
    work = tempfile.mkdtemp(prefix="rss-churn-")
    write_ini(work + "/box.ini", ini)
    box = Devbox("rsschurn", box_ini=work + "/box.ini", build_dir=build)
    try:
        box.up()
        box.lan_popen(*SOURCE)
        wait_encoding(box)
        # The reference: the playing device with nobody watching, a tenth of the run (2 to 3 min).
        idle_s = max(120.0, min(180.0, minutes * 6.0))
        idle = []
        t0 = time.monotonic()
        while time.monotonic() - t0 < idle_s:
            idle.append((time.monotonic() - t0, device_rss(box)))
            time.sleep(5)
        views = "[%s]" % ", ".join("(%r, lambda: %s)" % (o[0], o[2]) for o in outputs)
        script = "SECONDS = %d\nVIEWERS = 3\n" % int(minutes * 60) + CHURN.replace(
            "for name, view in VIEWS:", "for name, view in %s:" % views)
        proc = box.exec_popen("/usr/bin/python3", "-u", "-c", script, text=True)
        served_once, points, served, last_print = None, [], {}, 0
        for line in proc.stdout:
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if "served_once" in rec:
                served_once, start = rec["served_once"], rec["t"]
                points.append((0.0, served_once))
            elif "rss" in rec:
                points.append((rec["t"] - start, rec["rss"]))
                if rec["t"] - start >= last_print + 60:
                    last_print = rec["t"] - start
                    print("  %5.1f min  RSS %7d KiB" % (last_print / 60, rec["rss"]), flush=True)
            elif "served" in rec:
                served = rec["served"]
        proc.wait(60)
    finally:
        box.down()
        shutil.rmtree(work, ignore_errors=True)
    if not points:
        raise SystemExit("no figures: the churn did not start")
    late = [p for p in points if p[0] >= points[-1][0] / 2]
    print("outputs churned: %s%s" % (", ".join(o[0] for o in outputs),
                                    "  (not in this build: %s)" % ", ".join(skipped) if skipped else ""))
    print("viewers served (ok/failed): %s" % ", ".join("%s %d/%d" % (k, v[0], v[1]) for k, v in served.items()))
    print("reference, idle %.0f s: RSS %d KiB at its end (%d when the output began)" %
          (idle_s, idle[-1][1], idle[0][1]))
    print("churn %.1f min: RSS %d KiB after the first viewers, %d at the end, %d at most" %
          (points[-1][0] / 60, served_once, points[-1][1], max(r for _, r in points)))
    print("growth over the second half: %+.0f KiB per 10 min (end - first viewers: %+d KiB, "
          "end - idle: %+d KiB)" % (slope_per_10min(late), points[-1][1] - served_once,
                                    points[-1][1] - idle[-1][1]))


if __name__ == "__main__":
    main()
