#!/usr/bin/python3
# input_delay.py - delay from a live source to the picture on the HDMI output, for several cache
# times, and in the same run the delay of ffmpeg playing the same datagrams in low-latency mode.
# A UDP/TS source in the lan namespace paints the frame number n (mod 256) as eight black or white
# blocks beside a white and a black reference block; each snapshot's bits are read against the
# midpoint of its own reference levels (the display's level shift does not matter). A relay
# forwards the datagrams to the device and to the ffmpeg peer and time-stamps the datagram that
# starts each frame's PES (frame number from its PTS), so the send times are the real ones.
# Usage: bench/input_delay.py [BUILD_DIR] [cache_ms ...]   (default build dir: build; 100 200 500 1000)
# Prints per cache time the median, lowest and highest delay (input -> HDMI), the same less the
# cache, and the peer's (input -> decoded picture out of ffmpeg -fflags nobuffer -flags low_delay).
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HERE, "tests", "e2e"))
args = sys.argv[1:]
build = args.pop(0) if args and not args[0].isdigit() else os.environ.get("MG_BUILD_DIR",
                                                                         os.path.join(HERE, "build"))
os.environ["MG_BUILD_DIR"] = os.path.abspath(build)
os.environ.setdefault("MG_SOURCE_DIR", HERE)
from devbox import Devbox, wait_for  # noqa: E402

CACHES = [int(a) for a in args] or [100, 200, 500, 1000]
FPS = 25
W, H = 320, 180
BLOCK = W // 10
DEV = "192.168.1.169"
PEER_PORT = 6001
# block 0 white, block 1 black, blocks 2..9 the bits of n mod 256, lowest first
PAINT = ("geq=lum='if(lt(X,%d),235,if(lt(X,%d),16,16+219*mod(floor(N/pow(2,floor(X/%d)-2)),2)))'"
         ":cb=128:cr=128" % (BLOCK, 2 * BLOCK, BLOCK))
RELAY = r"""
import socket, sys, time
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); rx.bind(("127.0.0.1", 6000))
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
log = open(sys.argv[1], "w", buffering=1)
pts0 = None
while True:
    data = rx.recv(65536)
    now = time.time()
    tx.sendto(data, ("%s", 5002))
    tx.sendto(data, ("127.0.0.1", %d))
    for i in range(0, len(data) - 187, 188):
        t = data[i:i + 188]
        if t[0] != 0x47 or not t[1] & 0x40:
            continue
        p = 4 + (1 + t[4] if t[3] & 0x20 else 0)
        if t[p:p + 3] != b"\0\0\1" or t[p + 3] & 0xf0 != 0xe0 or not t[p + 7] & 0x80:
            continue
        b = t[p + 9:p + 14]
        pts = ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1
        if pts0 is None:
            pts0 = pts
        log.write("%%d %%r\n" %% (round((pts - pts0) / 3600), now))
""" % (DEV, PEER_PORT)


def frame_of(luma, width, row):
    """n mod 256 from one row of 8-bit luma, against its own white and black blocks."""
    def level(b):
        xs = range(b * BLOCK * width // W + BLOCK * width // W // 4, (b + 1) * BLOCK * width // W -
                   BLOCK * width // W // 4)
        return sum(luma[row * width + x] for x in xs) / len(xs)
    white, black = level(0), level(1)
    if white - black < 60:
        return None   # not our picture (no signal, or between pictures)
    mid = (white + black) / 2
    return sum(1 << i for i in range(8) if level(2 + i) > mid)


def snapshot_frame(png):
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", "-", "-vf", "scale=%d:%d" % (W, H), "-f", "rawvideo",
                        "-pix_fmt", "gray", "-"], input=png, capture_output=True, timeout=20)
    if len(r.stdout) < W * H:
        return None
    return frame_of(r.stdout, W, H // 2)


def send_times(path):
    times = {}
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) == 2:
                times.setdefault(int(p[0]), float(p[1]))
    return times


def delay_of(k, when, times):
    """Delay in ms of the picture of frame k mod 256 seen at when: against the latest frame with
    that number sent before."""
    sent = [(t, n) for n, t in times.items() if n % 256 == k and t <= when]
    return (when - max(sent)[0]) * 1000 if sent else None


def peer_reader(proc, seen):
    """The ffmpeg peer's decoded pictures: (arrival time, frame mod 256)."""
    size = W * H
    while True:
        buf = proc.stdout.read(size)
        if not buf or len(buf) < size:
            return
        k = frame_of(buf, W, H // 2)
        if k is not None:
            seen.append((time.time(), k))


def measure(box, work, cache_ms, samples=15):
    log = os.path.join(work, "sent-%d" % cache_ms)
    text = box.read_file("/box/box.ini").decode()
    lines = [l for l in text.splitlines() if not l.startswith(("rul0=", "cache_ms0="))]
    box.write_file("/box/box.ini", "\n".join(["rul0=udp://@:5002", "cache_ms0=%d" % cache_ms] +
                                             lines) + "\n")
    boots = box.boots()
    box.exec("sh", "-c", "kill -9 $(pidof media_gateway)")
    wait_for(lambda: box.boots() > boots and "open uri wnd:0" in box.log(), 30, what="restart")
    relay = box.lan_popen("/usr/bin/python3", "-c", RELAY, log)
    peer = box.lan_popen("ffmpeg", "-nostdin", "-v", "error", "-fflags", "nobuffer", "-flags", "low_delay",
                         "-probesize", "20000", "-analyzeduration", "100000", "-threads", "1",
                         "-i", "udp://127.0.0.1:%d" % PEER_PORT,
                         "-map", "0:v:0", "-fps_mode", "passthrough", "-vf", "scale=%d:%d" % (W, H), "-f", "rawvideo", "-pix_fmt", "gray", "-")
    seen = []
    threading.Thread(target=peer_reader, args=(peer, seen), daemon=True).start()
    time.sleep(0.3)
    src = box.lan_popen(
        "ffmpeg", "-nostdin", "-v", "error", "-re",
        "-f", "lavfi", "-i", "color=c=black:size=%dx%d:rate=%d,format=yuv420p,%s" % (W, H, FPS, PAINT),
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-bf", "0",
        "-c:a", "aac", "-muxdelay", "0", "-muxpreload", "0", "-f", "mpegts",
        "udp://127.0.0.1:6000?pkt_size=1316")
    try:
        wait_for(lambda: os.path.exists(log) and os.path.getsize(log) > 0, 10, what="the source's first frame")
        wait_for(lambda: '"frames_shown":' in box.soc("status").stdout and
                 int(box.soc("status").stdout.split('"frames_shown":')[1].split(",")[0]) > 50, 30,
                 what="pictures shown")
        time.sleep(3)  # let the pacing settle
        ours = []
        for _ in range(samples):
            before = time.time()
            r = box.soc("snapshot", "/tmp/delay.png")
            after = time.time()
            if r.returncode != 0:
                continue
            k = snapshot_frame(box.read_file("/tmp/delay.png"))
            if k is None:
                continue
            # The picture is taken while the command runs: a round trip slower than usual on a
            # loaded machine would blur the instant, so such samples are left out.
            d = delay_of(k, (before + after) / 2, send_times(log))
            if d is not None and after - before < 0.3:
                ours.append(d)
            if os.environ.get("MG_DELAY_DEBUG"):
                print("sample k=%d delay=%s span=%.0f ms" % (k, d, (after - before) * 1000))
            time.sleep(0.37)
        times = send_times(log)
        theirs = [d for d in (delay_of(k, t, times) for t, k in seen[-200:]) if d is not None]
        return ours, theirs
    finally:
        for p in (src, relay, peer):
            p.kill()
            p.wait()
        if os.environ.get("MG_DELAY_DEBUG"):
            print("peer pictures %d, stderr %r" % (len(seen), peer.stderr.read()[-500:]))


def stats(d):
    return "%6.0f %6.0f %6.0f" % (statistics.median(d), min(d), max(d)) if d else "%20s" % "no samples"


def main():
    work = tempfile.mkdtemp(prefix="input-delay-")
    box = Devbox("delay")
    box.up()
    try:
        print("machine load: %s" % open("/proc/loadavg").read().split()[0])
        print("cache_ms  ours ms (median min max)  ours - cache  ffmpeg low-latency ms  samples ours/ffmpeg")
        for c in CACHES:
            ours, theirs = measure(box, work, c)
            print("%8d  %s  %s  %s  %d/%d" % (c, stats(ours), stats([d - c for d in ours]), stats(theirs),
                                             len(ours), len(theirs)))
            sys.stdout.flush()
    finally:
        box.down()


if __name__ == "__main__":
    main()
