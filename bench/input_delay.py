#!/usr/bin/python3
# input_delay.py - delay from a live source to the picture on the HDMI output, for several cache
# times. A UDP/TS source in the lan namespace paints frame n with the grey level 16 + n mod 200; a
# relay notes when its first datagram left; HDMI snapshots then tell which frame was on screen.
# Usage: bench/input_delay.py [BUILD_DIR] [cache_ms ...]   (default build dir: build; 100 200 500 1000)
# Prints the median, lowest and highest delay per cache time; the delay should stay near cache_ms.
import os
import statistics
import subprocess
import sys
import tempfile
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
DEV = "192.168.1.169"
RELAY = """
import socket, sys, time
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); rx.bind(("127.0.0.1", 6000))
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
first = True
while True:
    data = rx.recv(65536)
    if first:
        open(sys.argv[1], "w").write(repr(time.time())); first = False
    tx.sendto(data, ("%s", 5002))
""" % DEV


def grey_frame(png):
    """Frame number modulo 200 of a snapshot, from the mean of its centre."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", "-", "-vf", "crop=iw/4:ih/4,scale=1:1",
                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], input=png, capture_output=True,
                       timeout=20)
    if len(r.stdout) < 3:
        return None
    return round(r.stdout[1] * 219 / 255) % 200


def measure(box, work, cache_ms, samples=15):
    start_file = os.path.join(work, "t0")
    if os.path.exists(start_file):
        os.unlink(start_file)
    text = box.read_file("/box/box.ini").decode()
    lines = [l for l in text.splitlines() if not l.startswith(("rul0=", "cache_ms0="))]
    box.write_file("/box/box.ini", "\n".join(["rul0=udp://@:5002", "cache_ms0=%d" % cache_ms] +
                                             lines) + "\n")
    boots = box.boots()
    box.exec("sh", "-c", "kill -9 $(pidof media_gateway)")
    wait_for(lambda: box.boots() > boots and "open uri wnd:0" in box.log(), 30, what="restart")
    relay = box.lan_popen("/usr/bin/python3", "-c", RELAY, start_file)
    time.sleep(0.3)
    src = box.lan_popen(
        "ffmpeg", "-nostdin", "-v", "error", "-re",
        "-f", "lavfi", "-i", "color=c=black:size=320x180:rate=%d,format=yuv420p,"
                             "geq=lum='16+mod(N\\,200)':cb=128:cr=128" % FPS,
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-bf", "0",
        "-c:a", "aac", "-muxdelay", "0", "-muxpreload", "0", "-f", "mpegts",
        "udp://127.0.0.1:6000?pkt_size=1316")
    try:
        wait_for(lambda: os.path.exists(start_file) and os.path.getsize(start_file) > 0, 10,
                 what="the source's first datagram")
        t0 = float(open(start_file).read())
        wait_for(lambda: '"frames_shown":' in box.soc("status").stdout and
                 int(box.soc("status").stdout.split('"frames_shown":')[1].split(",")[0]) > 50, 30,
                 what="pictures shown")
        time.sleep(3)  # let the pacing settle
        delays = []
        for _ in range(samples):
            before = time.time()
            r = box.soc("snapshot", "/tmp/delay.png")
            after = time.time()
            if r.returncode != 0:
                continue
            k = grey_frame(box.read_file("/tmp/delay.png"))
            if k is None:
                continue
            when = (before + after) / 2
            sent = (when - t0) * FPS            # frame being sent now
            n = int(sent) - ((int(sent) - k) % 200)  # the latest frame with that grey level
            delays.append((when - (t0 + n / FPS)) * 1000)
            time.sleep(0.37)
        return delays
    finally:
        src.kill()
        relay.kill()
        src.wait()
        relay.wait()


def main():
    work = tempfile.mkdtemp(prefix="input-delay-")
    box = Devbox("delay")
    box.up()
    try:
        print("cache_ms  median_ms  min_ms  max_ms  samples")
        for c in CACHES:
            d = measure(box, work, c)
            if not d:
                print("%8d  no samples" % c)
                continue
            print("%8d  %9.0f  %6.0f  %6.0f  %7d" % (c, statistics.median(d), min(d), max(d), len(d)))
            sys.stdout.flush()
    finally:
        box.down()


if __name__ == "__main__":
    main()
