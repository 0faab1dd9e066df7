"""viewers_common.py - what the viewer benches share: the command line, free ports, the source
clip, process CPU and RSS from /proc, one measuring step of N concurrent viewers, and the table
comparing the program with GStreamer.
"""
import asyncio
import os
import re
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MEASURE_S = 8.0
SETTLE_S = 2.0
IDLE_S = 3
HANDSHAKE_LIMIT_S = 30.0
TICK = os.sysconf("SC_CLK_TCK")


def parse_args(default_counts, target):
    """[BUILD_DIR] [N ...] from the command line; builds target there. Returns (build, counts)."""
    args = sys.argv[1:]
    build = os.environ.get("MG_BUILD_DIR", os.path.join(HERE, "..", "build"))
    if args and not args[0].isdigit():
        build = args.pop(0)
    counts = [int(a) for a in args] or default_counts
    subprocess.run(["cmake", "--build", build, "--target", target], check=True, stdout=subprocess.DEVNULL)
    return build, counts


_given = set()


def free_port(kind=socket.SOCK_STREAM, pair=False):
    """A loopback port free a moment ago and not given before in this run; with pair, an even one
    below 65000 (RTP and RTCP)."""
    for _ in range(100):
        s = socket.socket(socket.AF_INET, kind)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port in _given or pair and (port + 1) in _given:
            continue
        if port % 2 == 0 and port < 65000 or not pair:
            _given.update((port, port + 1) if pair else (port,))
            return port
    raise RuntimeError("no free port")


def make_source(path, muxrate=None):
    """20 s of 4 Mb/s 1280x720 25 fps H.264 in MPEG-TS, key frame every 2 s, no B frames."""
    mux = ["-muxrate", str(muxrate)] if muxrate else []
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                    "-t", "20", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M",
                    "-bufsize", "2M", "-g", "50", "-bf", "0"] + mux + ["-f", "mpegts", path], check=True)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


async def measure(viewer, playing, pid, port, n):
    """n viewer(port, counts, index, started) tasks against the server pid: its CPU share and RSS,
    the bytes per second each viewer got and playing(counts, started), the viewers that play."""
    counts = [0] * n
    started = []
    t_start = time.monotonic()
    tasks = [asyncio.create_task(viewer(port, counts, i, started)) for i in range(n)]
    # Set-up time: until every viewer is started (bounded), then the rate settles.
    while len(started) < n and time.monotonic() - t_start < HANDSHAKE_LIMIT_S:
        await asyncio.sleep(0.005)
    handshake = time.monotonic() - t_start
    await asyncio.sleep(SETTLE_S)
    t0, c0, b0 = time.monotonic(), cpu_ticks(pid), sum(counts)
    await asyncio.sleep(MEASURE_S)
    t1, c1, b1 = time.monotonic(), cpu_ticks(pid), sum(counts)
    rss = rss_kib(pid)
    got = playing(counts, started)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    await asyncio.sleep(1.0)
    cpu = (c1 - c0) / TICK / (t1 - t0)
    per_viewer_bytes = (b1 - b0) / (t1 - t0) / n if n else 0
    return cpu, rss, per_viewer_bytes, got, handshake


def compare(servers, counts, viewer, playing, handshake=False, extra=None):
    """Prints the RSS of each server without viewers before and after the steps, and for each N
    the CPU, CPU per viewer above idle, RSS and rate of each server (with
    handshake, the time until all N viewers were started), then the program/GStreamer ratios.
    servers: (name, process, port) for "program" and "gstreamer", measured alternately. extra(name,
    t0, t1), when given, returns a line more about that server's step, or None."""
    idle = {}
    for name, proc, _ in servers:
        c0 = cpu_ticks(proc.pid)
        time.sleep(IDLE_S)
        idle[name] = (cpu_ticks(proc.pid) - c0) / TICK / IDLE_S
    print("%6s  %-9s %7s %14s %9s %12s %8s%s" % ("N", "server", "CPU %", "CPU/viewer %", "RSS MiB",
                                               "kB/s/viewer", "playing", "  set-up s" if handshake else ""))
    print("%6d  RSS MiB without viewers: %s" % (0, ", ".join(
        "%s %.1f" % (name, rss_kib(proc.pid) / 1024) for name, proc, _ in servers)))
    for n in counts:
        row, setup = {}, {}
        for name, proc, port in servers:
            t0 = time.monotonic()
            cpu, rss, bps, got, hs = asyncio.run(measure(viewer, playing, proc.pid, port, n))
            more = extra(name, t0, time.monotonic()) if extra else None
            per = (cpu - idle[name]) / n
            row[name] = per
            setup[name] = hs
            print("%6d  %-9s %7.1f %14.3f %9.1f %12.0f %8d%s" % (
                n, name, cpu * 100, per * 100, rss / 1024, bps / 1000, got,
                "  %9.3f" % hs if handshake else ""))
            if more:
                print("%6d  %-9s %s" % (n, name, more))
        ratio = row["program"] / row["gstreamer"] if row["gstreamer"] > 0 else float("inf")
        print("%6d  ratio CPU per viewer program/gstreamer: %.2f" % (n, ratio))
        if handshake:
            print("%6d  ratio set-up time program/gstreamer: %.2f" % (n, setup["program"] / setup["gstreamer"]))
        sys.stdout.flush()
    time.sleep(SETTLE_S)
    print("%6d  RSS MiB without viewers after the steps: %s" % (0, ", ".join(
        "%s %.1f" % (name, rss_kib(proc.pid) / 1024) for name, proc, _ in servers)))


def kill_all(procs):
    for p in procs:
        p.send_signal(signal.SIGKILL)
        p.wait()
