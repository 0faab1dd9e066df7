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
import socket
import subprocess
import tempfile
import time

from viewers_common import MEASURE_S, compare, free_port, kill_all, make_source, parse_args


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


def playing(counts, started):
    return sum(1 for c in counts if c > 0)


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
    build, counts = parse_args([1, 10, 100, 200], "http_bench")
    procs = []
    with tempfile.TemporaryDirectory() as work:
        try:
            src = os.path.join(work, "in.ts")
            make_source(src, 4300000)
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
            compare((("program", ours, ours_port), ("gstreamer", gst, gst_port)), counts, viewer, playing)
        finally:
            kill_all(procs)


if __name__ == "__main__":
    main()
