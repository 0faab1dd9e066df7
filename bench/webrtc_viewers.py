#!/usr/bin/python3
# webrtc_viewers.py - WebRTC viewers bench on loopback: time from offer to first decoded frame
# (median, p90 over 20 aiortc viewers) and sender CPU per viewer at 1, 10 and 25 viewers, for our
# libwebrtc.so (p2p calls) against a peer measured in the same run: bare webrtcbin pipelines
# built from Python the way the GStreamer examples do, fed the same frames.
#   bench/webrtc_viewers.py [BUILD_DIR]
# The frames are encoded once beforehand (320x240 H.264 baseline, key frame each second, 20 ms
# Opus), so the sender's CPU is only the WebRTC work: payloading, SRTP, ICE, RTCP.
import asyncio
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
os.environ["MG_WEBRTC_ICE_ADDRESSES"] = "127.0.0.1"
if len(sys.argv) > 1 and not sys.argv[1].startswith("--"):
    os.environ["MG_BUILD_DIR"] = os.path.abspath(sys.argv[1])

import webrtc_peer as wp  # noqa: E402

COUNTS = (1, 10, 25)      # the 25 give the first-frame figures (20 or more viewers)
WINDOW_S = 10.0


def frames(seconds=10):
    src = wp.Source()
    out = []
    for i in range(seconds * 25):
        out += [("v", d, p) for d, p in src.video()]
        if i % 1 == 0:
            for _ in range(2):
                out += [("a", d, p) for d, p in src.audio()]
    return out


def loop_frames(send, stop):
    """Plays the frames in real time, again and again, with growing times."""
    media = frames()
    span = 10000
    start = time.monotonic()
    lap = 0
    while not stop.is_set():
        for kind, data, pts in media:
            t = lap * span + pts
            delay = start + t / 1000.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if stop.is_set():
                return
            send(kind, data, t)
        lap += 1


# ---- the two senders (each its own process) ------------------------------------------------

KEEP = []


def sender_ours():
    import ctypes
    lib = wp.load_library()
    assert lib.webrtc_global_init(0) == 0
    fn = wp.EVENT_FN(lambda h, e, u: None)
    KEEP.append(fn)         # the library calls it for as long as the process lives
    handles = []
    for _ in range(2):      # 16 clients each
        cfg = wp.P2PConfig()
        cfg.media = wp.media_block(fn)
        cfg.max_clients, cfg.shared_certificate = 16, 1
        h = ctypes.c_int(0)
        assert lib.p2p_create(ctypes.byref(cfg), ctypes.byref(h)) == 0
        handles.append(h.value)
    count = [0]
    lock = threading.Lock()

    def answer(sdp):
        with lock:
            h = handles[count[0] // 16]
            count[0] += 1
        a, c = ctypes.c_void_p(), ctypes.c_int(0)
        r = lib.p2p_handle_offer(h, ("b%d" % count[0]).encode(), sdp.encode(), ctypes.byref(a), ctypes.byref(c))
        if r != 0:
            return None
        text = ctypes.cast(a, ctypes.c_char_p).value.decode()
        lib.webrtc_free_string(a)
        return text

    def send(kind, data, pts):
        for h in handles:
            if kind == "v":
                lib.p2p_send_video(h, data, len(data), pts * 1000)
            else:
                lib.p2p_send_audio(h, data, len(data), pts * 1000)

    return answer, send


def sender_peer():
    import re
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstSdp", "1.0")
    gi.require_version("GstWebRTC", "1.0")
    from gi.repository import Gst, GstSdp, GstWebRTC
    Gst.init(None)
    Gst.ElementFactory.make("dtlsdec").get_property("pem")      # a warm certificate, as ours
    peers = []
    keep = []
    lock = threading.Lock()

    def answer(sdp):
        # BUNDLE credentials of the first m-line for all, and the offer's payload types.
        ufrag = re.search(r"a=ice-ufrag:(\S+)", sdp).group(1)
        pwd = re.search(r"a=ice-pwd:(\S+)", sdp).group(1)
        sdp = re.sub(r"a=ice-ufrag:\S+", "a=ice-ufrag:" + ufrag, sdp)
        sdp = re.sub(r"a=ice-pwd:\S+", "a=ice-pwd:" + pwd, sdp)
        vpt = re.search(r"a=fmtp:(\d+) [^\r\n]*packetization-mode=1[^\r\n]*profile-level-id=42e0", sdp).group(1)
        apt = re.search(r"a=rtpmap:(\d+) opus/48000", sdp).group(1)
        pipe = Gst.parse_launch(
            "webrtcbin name=w bundle-policy=max-bundle "
            "appsrc name=v is-live=true format=time caps=video/x-h264,stream-format=byte-stream,alignment=au "
            "! h264parse ! rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=%s "
            "! application/x-rtp,media=video,encoding-name=H264,payload=%s,clock-rate=90000 ! w. "
            "appsrc name=a is-live=true format=time caps=audio/x-opus,channels=2,rate=48000,channel-mapping-family=0 "
            "! rtpopuspay pt=%s ! application/x-rtp,media=audio,encoding-name=OPUS,payload=%s,clock-rate=48000 "
            "! w." % (vpt, vpt, apt, apt))
        w = pipe.get_by_name("w")
        ice = w.get_property("ice-agent")
        ice.emit("add-local-ip-address", "127.0.0.1")
        ice.set_property("ice-tcp", False)
        for pad in w.sinkpads:
            pad.get_property("transceiver").set_property(
                "direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
        done = threading.Event()
        w.connect("notify::ice-gathering-state", lambda o, p: done.set() if o.get_property(
            "ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE else None)
        pipe.set_state(Gst.State.PLAYING)
        _, msg = GstSdp.SDPMessage.new_from_text(sdp)
        p = Gst.Promise.new()
        w.emit("set-remote-description", GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, msg), p)
        p.wait()
        p = Gst.Promise.new()
        w.emit("create-answer", None, p)
        p.wait()
        reply = p.get_reply()
        ans = reply.get_value("answer")
        p = Gst.Promise.new()
        w.emit("set-local-description", ans, p)
        p.wait()
        done.wait(3)
        text = w.get_property("local-description").sdp.as_text()
        with lock:
            peers.append((pipe, pipe.get_by_name("v"), pipe.get_by_name("a"), [None]))
            keep.append((ice, reply))
        return text

    def send(kind, data, pts):
        with lock:
            now = list(peers)
        for pipe, v, a, base in now:
            clock = pipe.get_clock()
            if clock is None:
                continue
            rt = clock.get_time() - pipe.get_base_time()
            if base[0] is None:
                base[0] = rt - pts * Gst.MSECOND
            b = Gst.Buffer.new_wrapped(data)
            b.pts = b.dts = base[0] + pts * Gst.MSECOND
            (v if kind == "v" else a).emit("push-buffer", b)

    return answer, send


def run_sender(which, port):
    answer, send = sender_ours() if which == "ours" else sender_peer()

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            sdp = self.rfile.read(int(self.headers["Content-Length"])).decode()
            text = answer(sdp) or ""
            body = text.encode()
            self.send_response(201 if text else 503)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    srv = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("ready", flush=True)
    loop_frames(send, threading.Event())


# ---- the driver ------------------------------------------------------------------------------

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post(port, sdp):
    req = urllib.request.Request("http://127.0.0.1:%d/" % port, data=sdp.encode())
    with urllib.request.urlopen(req, timeout=20) as r:
        return r.read().decode()


async def measure(which, n):
    from devbox import free_port
    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--sender", which, str(port)],
                            stdout=subprocess.PIPE, env=os.environ)
    assert proc.stdout.readline().strip() == b"ready"
    await asyncio.sleep(2)
    c0, t0 = cpu_seconds(proc.pid), time.monotonic()
    await asyncio.sleep(WINDOW_S / 2)
    idle = (cpu_seconds(proc.pid) - c0) / (time.monotonic() - t0)
    viewers, firsts = [], []
    loop = asyncio.get_event_loop()
    for _ in range(n):
        v = wp.Viewer()
        sdp = await v.offer()
        start = time.monotonic()
        ans = await loop.run_in_executor(None, post, port, sdp)
        await v.answer(ans)
        viewers.append((v, start))
    # Offer to first frame of each viewer (the stream's next key frame included).
    end = time.monotonic() + 10
    while time.monotonic() < end and any(v.first_frame_at is None for v, _ in viewers):
        await asyncio.sleep(0.05)
    firsts = [(v.first_frame_at - s) * 1000 for v, s in viewers if v.first_frame_at]
    await asyncio.sleep(2)
    c0, t0 = cpu_seconds(proc.pid), time.monotonic()
    f0 = sum(v.video_frames for v, _ in viewers)
    await asyncio.sleep(WINDOW_S)
    busy = (cpu_seconds(proc.pid) - c0) / (time.monotonic() - t0)
    fps = (sum(v.video_frames for v, _ in viewers) - f0) / WINDOW_S / max(1, len(viewers))
    for v, _ in viewers:
        await v.close()
    proc.kill()
    proc.wait()
    return {"viewers": len(viewers), "idle_cpu": idle, "cpu": busy,
            "cpu_per_viewer": (busy - idle) / max(1, len(viewers)), "fps_per_viewer": fps,
            "first_frame_ms": firsts}


def main():
    wp.patch_aioice_loopback()
    results = {}
    for which in ("ours", "peer"):
        for n in COUNTS:
            results[(which, n)] = asyncio.new_event_loop().run_until_complete(measure(which, n))
    print("%-5s %8s %10s %14s %9s %14s %12s" % ("", "viewers", "cpu %", "cpu %/viewer", "fps/view",
                                               "first median", "first p90"))
    for (which, n), r in results.items():
        f = sorted(r["first_frame_ms"]) if n == COUNTS[-1] else []
        p90 = f[int(0.9 * (len(f) - 1))] if f else float("nan")
        print("%-5s %8d %10.1f %14.2f %9.1f %11.0f ms %9.0f ms" % (
            which, r["viewers"], r["cpu"] * 100, r["cpu_per_viewer"] * 100, r["fps_per_viewer"],
            statistics.median(f) if f else float("nan"), p90))
    print("first frame: offer posted to first decoded picture, key frame each 1 s included "
          "(so about 500 ms of it is the wait for the next key frame)")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--sender":
        run_sender(sys.argv[2], int(sys.argv[3]))
    else:
        main()
