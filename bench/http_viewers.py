#!/usr/bin/python3
"""http_viewers.py - N HTTP-TS viewers of one 4 Mb/s 1280x720 H.264 MPEG-TS stream, served by the
program's web server and, in the same run, by GStreamer's tcpserversink fanning the same TS (same
1316-byte chunks) to the same N readers. Prints per N each server's CPU share, CPU per viewer (above
its idle cost), RSS and the bytes each viewer got, and the ratio of CPU per viewer
(program / GStreamer; target <= 1).

Usage: /usr/bin/python3 bench/http_viewers.py [BUILD_DIR] [N ...]   (default N: 1 10 100 200)
Needs gst-launch-1.0 (gstreamer1.0-tools, plugins-base). Loopback only.
"""
import asyncio
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MEASURE_S = 8.0
SETTLE_S = 2.0
TICK = os.sysconf("SC_CLK_TCK")


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


async def viewer(port, counts, index, started):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        return
    try:
        writer.write(b"GET /0.ts HTTP/1.1\r\nHost: bench\r\n\r\n")
        started.append(index)
        while True:
            data = await reader.read(262144)
            if not data:
                return
            counts[index] += len(data)
    except (asyncio.CancelledError, ConnectionError):
        pass
    finally:
        writer.close()


async def measure(pid, port, n):
    counts = [0] * n
    started = []
    tasks = [asyncio.create_task(viewer(port, counts, i, started)) for i in range(n)]
    await asyncio.sleep(SETTLE_S)
    t0, c0, b0 = time.monotonic(), cpu_ticks(pid), sum(counts)
    await asyncio.sleep(MEASURE_S)
    t1, c1, b1 = time.monotonic(), cpu_ticks(pid), sum(counts)
    rss = rss_kib(pid)
    playing = sum(1 for c in counts if c > 0)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    await asyncio.sleep(1.0)
    cpu = (c1 - c0) / TICK / (t1 - t0)
    per_viewer_bytes = (b1 - b0) / (t1 - t0) / n if n else 0
    return cpu, rss, per_viewer_bytes, playing


def wait_ready(proc, port, what, stderr_ready):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        if stderr_ready:
            line = proc.stderr.readline()
            if b"ready" in line:
                return
            continue
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError("%s did not start" % what)


def main():
    args = sys.argv[1:]
    build = os.environ.get("MG_BUILD_DIR", os.path.join(HERE, "..", "build"))
    if args and not args[0].isdigit():
        build = args.pop(0)
    counts = [int(a) for a in args] or [1, 10, 100, 200]
    subprocess.run(["cmake", "--build", build, "--target", "http_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    procs = []
    with tempfile.TemporaryDirectory() as work:
        try:
            src = os.path.join(work, "in.ts")
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                            "-t", "20", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M",
                            "-bufsize", "2M", "-g", "50", "-bf", "0", "-muxrate", "4300000", "-f", "mpegts", src],
                           check=True)
            ours_port, gst_port = free_port(), free_port()
            ours_udp, gst_udp = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
            ours = subprocess.Popen([os.path.join(build, "http_bench"), str(ours_port), str(ours_udp)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            procs.append(ours)
            gst = subprocess.Popen(["gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1", "port=%d" % gst_udp,
                                    "buffer-size=4194304", "!", "tcpserversink", "host=127.0.0.1",
                                    "port=%d" % gst_port, "sync=false"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(gst)
            wait_ready(ours, ours_port, "http_bench", True)
            wait_ready(gst, gst_port, "gst-launch-1.0 tcpserversink", False)
            for udp in (ours_udp, gst_udp):
                procs.append(subprocess.Popen(
                    ["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", src, "-map", "0", "-c", "copy",
                     "-f", "mpegts", "-muxrate", "4300000", "udp://127.0.0.1:%d?pkt_size=1316" % udp],
                    stdin=subprocess.DEVNULL))
            time.sleep(2)
            print("HTTP-TS viewers, 4 Mb/s H.264 1280x720 25 fps in 1316-byte chunks, %.0f s per step"
                  % MEASURE_S)
            idle = {}
            for name, proc in (("program", ours), ("gstreamer", gst)):
                c0 = cpu_ticks(proc.pid)
                time.sleep(3)
                idle[name] = (cpu_ticks(proc.pid) - c0) / TICK / 3
            print("%6s  %-9s %7s %14s %9s %12s %8s" % ("N", "server", "CPU %", "CPU/viewer %", "RSS MiB",
                                                     "kB/s/viewer", "playing"))
            for n in counts:
                row = {}
                for name, proc, port in (("program", ours, ours_port), ("gstreamer", gst, gst_port)):
                    cpu, rss, bps, playing = asyncio.run(measure(proc.pid, port, n))
                    per = (cpu - idle[name]) / n
                    row[name] = per
                    print("%6d  %-9s %7.1f %14.3f %9.1f %12.0f %8d" % (n, name, cpu * 100, per * 100, rss / 1024,
                                                                      bps / 1000, playing))
                ratio = row["program"] / row["gstreamer"] if row["gstreamer"] > 0 else float("inf")
                print("%6d  ratio CPU per viewer program/gstreamer: %.2f" % (n, ratio))
        finally:
            for p in procs:
                p.send_signal(signal.SIGKILL)
                p.wait()


if __name__ == "__main__":
    main()
