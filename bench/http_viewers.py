#!/usr/bin/python3
"""http_viewers.py - N HTTP-TS viewers of one 4 Mb/s 1280x720 H.264 MPEG-TS stream, served by the
program's web server and, in the same run, by GStreamer's multisocketsink fanning the same TS (same
1316-byte chunks) to the same N readers; an accept front in the GStreamer process reads each
viewer's request, answers the same HTTP header and hands the socket to the sink (tcpserversink's
listen backlog of 5 would leave half of a burst of viewers unserved). Prints per N each server's CPU share, CPU per viewer (above
its idle cost), RSS and the bytes each viewer got, and the ratio of CPU per viewer
(program / GStreamer; target <= 1).

Usage: /usr/bin/python3 bench/http_viewers.py [BUILD_DIR] [N ...]   (default N: 10 100 200)
Needs gst-launch-1.0 (gstreamer1.0-tools, plugins-base). Loopback only.
"""
import asyncio
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from viewers_common import MEASURE_S, compare, free_port, kill_all, make_source, parse_args


HEADER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
          b"Access-Control-Allow-Origin: *\r\nServer: Box\r\n\r\n")


def gst_serve(http_port, udp_port):
    """Child mode: multisocketsink fed from udp_port, behind an accept front on http_port."""
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gio, GLib, Gst
    Gst.init(None)
    pipe = Gst.parse_launch("udpsrc address=127.0.0.1 port=%d buffer-size=4194304 ! "
                            "multisocketsink name=sink sync=false" % udp_port)
    sink = pipe.get_by_name("sink")
    pipe.set_state(Gst.State.PLAYING)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", http_port))
    listener.listen(1024)

    def front(conn):
        conn.settimeout(10)
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 8192:
                data = conn.recv(4096)
                if not data:
                    raise OSError("closed")
                head += data
            conn.sendall(HEADER)
        except OSError:
            conn.close()
            return
        conn.setblocking(False)
        sink.emit("add", Gio.Socket.new_from_fd(conn.detach()))

    def accept_loop():
        while True:
            conn, _ = listener.accept()
            front(conn)

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stderr.write("ready\n")
    sys.stderr.flush()
    GLib.MainLoop().run()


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
    if len(sys.argv) >= 2 and sys.argv[1] == "--gst-serve":
        gst_serve(int(sys.argv[2]), int(sys.argv[3]))
        return
    build, counts = parse_args([10, 100, 200], "http_bench")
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
            gst = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--gst-serve", str(gst_port),
                                    str(gst_udp)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            procs.append(gst)
            wait_ready(ours, ours_port, "http_bench", True)
            wait_ready(gst, gst_port, "GStreamer multisocketsink", True)
            for udp in (ours_udp, gst_udp):
                procs.append(subprocess.Popen(
                    ["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", src, "-map", "0", "-c", "copy",
                     "-f", "mpegts", "-muxrate", "4300000", "udp://127.0.0.1:%d?pkt_size=1316" % udp],
                    stdin=subprocess.DEVNULL))
            time.sleep(2)
            units = []   # (time, max ms, p99 ms) per second, from http_bench

            def note_units():
                for line in ours.stderr:
                    f = line.split()
                    if f and f[0] == b"unit_ms":
                        units.append((time.monotonic(), float(f[1]), float(f[2])))
            threading.Thread(target=note_units, daemon=True).start()

            def unit_line(name, t0, t1):
                got = [u for u in units if t0 <= u[0] <= t1]
                if name != "program" or not got:
                    return None
                return "fan-out per video unit (pull thread's share): max %.1f ms, p99 %.1f ms " \
                       "(target < 40 ms)" % (max(u[1] for u in got), max(u[2] for u in got))

            print("HTTP-TS viewers, 4 Mb/s H.264 1280x720 25 fps in 1316-byte chunks, %.0f s per step"
                  % MEASURE_S)
            compare((("program", ours, ours_port), ("gstreamer", gst, gst_port)), counts, viewer, playing,
                    extra=unit_line)
        finally:
            kill_all(procs)


if __name__ == "__main__":
    main()
