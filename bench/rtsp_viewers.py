#!/usr/bin/python3
"""rtsp_viewers.py - N RTSP viewers (RTP interleaved over TCP) of one 4 Mb/s 1280x720 H.264 stream,
served by the program's RTSP server and, in the same run, by GStreamer's RTSP server (shared media,
fed the same RTP). Prints per N each server's CPU share, CPU per viewer (above its idle cost), RSS
and the bytes each viewer got, and the ratio of CPU per viewer (program / GStreamer; target <= 1).

Both servers keep one viewer playing throughout, so GStreamer's pipeline start (its shared media
is built at the first DESCRIBE) is not billed to the first step. Each step also prints the time
until all N viewers had their PLAY answered (set-up) and its ratio (target <= 1).

Usage: /usr/bin/python3 bench/rtsp_viewers.py [BUILD_DIR] [N ...]   (default N: 10 100 250)
Needs python3-gi and gir1.2-gst-rtsp-server-1.0. Loopback only.
"""
import asyncio
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from viewers_common import MEASURE_S, compare, free_port, kill_all, make_source, parse_args


def gst_serve(rtsp_port, rtp_port):
    """Child mode: GStreamer's RTSP server re-serving the RTP that arrives on rtp_port."""
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(rtsp_port))
    # Its default listen backlog of 5 would leave most of a burst of viewers retrying their SYN.
    server.set_backlog(1024)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        '( udpsrc address=127.0.0.1 port=%d buffer-size=4194304 '
        'caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96" '
        '! rtph264depay ! rtph264pay name=pay0 pt=96 config-interval=-1 )' % rtp_port)
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory("/0", factory)
    server.attach(None)
    sys.stderr.write("ready\n")
    sys.stderr.flush()
    GLib.MainLoop().run()


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    m = re.search(rb"Content-Length: *(\d+)", head, re.I)
    body = await reader.readexactly(int(m.group(1))) if m else b""
    return head.decode("latin-1"), body.decode("latin-1")


async def viewer(port, counts, index, started):
    url = "rtsp://127.0.0.1:%d/0" % port
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url).encode())
        head, sdp = await read_reply(reader)
        base = re.search(r"Content-Base: *(\S+)", head, re.I)
        base = base.group(1) if base else url
        video = sdp[sdp.find("m=video"):]
        control = re.search(r"a=control:(\S+)", video).group(1)
        track = control if control.startswith("rtsp://") else base.rstrip("/") + "/" + control
        writer.write(("SETUP %s RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
                      % track).encode())
        head, _ = await read_reply(reader)
        session = re.search(r"Session: *([^;\r\n]+)", head).group(1)
        writer.write(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\nRange: npt=0-\r\n\r\n"
                      % (url, session)).encode())
        await read_reply(reader)
        started.append(index)
        while True:
            data = await reader.read(262144)
            if not data:
                return
            counts[index] += len(data)
    except (asyncio.CancelledError, ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


def standing_viewer(port):
    """One viewer that plays from before the first step to the end, in its own thread."""
    asyncio.run(viewer(port, [0], 0, []))


def playing(counts, started):
    return len(started)


def wait_ready(proc, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        if b"ready" in line:
            return
    raise RuntimeError("%s did not start" % what)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--gst-serve":
        gst_serve(int(sys.argv[2]), int(sys.argv[3]))
        return
    build, counts = parse_args([10, 100, 250], "rtsp_bench")
    procs = []
    with tempfile.TemporaryDirectory() as work:
        try:
            src = os.path.join(work, "in.ts")
            make_source(src)
            ours_port, gst_port = free_port(), free_port()
            ours_rtp, gst_rtp = free_port(socket.SOCK_DGRAM, True), free_port(socket.SOCK_DGRAM, True)
            sdp = os.path.join(work, "ours.sdp")
            ours = subprocess.Popen([os.path.join(build, "rtsp_bench"), str(ours_port), str(ours_rtp), sdp],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            procs.append(ours)
            gst = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--gst-serve", str(gst_port),
                                    str(gst_rtp)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            procs.append(gst)
            for rtp, sdp_file in ((ours_rtp, sdp), (gst_rtp, os.path.join(work, "gst.sdp"))):
                procs.append(subprocess.Popen(
                    ["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", src, "-map", "0:v", "-c", "copy",
                     "-f", "rtp", "rtp://127.0.0.1:%d?pkt_size=1200" % rtp, "-sdp_file", sdp_file],
                    stdin=subprocess.DEVNULL))
            wait_ready(ours, "rtsp_bench")
            wait_ready(gst, "GStreamer RTSP server")
            for port in (ours_port, gst_port):
                threading.Thread(target=standing_viewer, args=(port,), daemon=True).start()
            time.sleep(3)
            print("RTSP viewers over TCP, 4 Mb/s H.264 1280x720 25 fps, %.0f s per step, one standing viewer "
                  "each" % MEASURE_S)
            compare((("program", ours, ours_port), ("gstreamer", gst, gst_port)), counts, viewer, playing,
                    handshake=True)
        finally:
            kill_all(procs)


if __name__ == "__main__":
    main()
