# webrtc_peer.py - the test side of WebRTC: libwebrtc.so driven through ctypes, a generated
# H.264 + Opus source (flash and beep each second), and an aiortc viewer that decodes what comes.
import asyncio
import ctypes
import fractions
import json
import math
import os
import threading
import time

import av
import numpy

BUILD_DIR = os.environ.get("MG_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")

EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
LOG_FN = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p)


class Media(ctypes.Structure):
    _fields_ = [("video_enable", ctypes.c_int), ("audio_enable", ctypes.c_int),
                ("video_codec", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("frame_rate", ctypes.c_int), ("video_kbps", ctypes.c_int),
                ("reserved1", ctypes.c_int), ("reserved2", ctypes.c_int),
                ("gather_timeout_s", ctypes.c_int), ("mtu", ctypes.c_uint16),
                ("reserved3", ctypes.c_uint16), ("audio_queue", ctypes.c_int),
                ("sample_rate", ctypes.c_int), ("channels", ctypes.c_int),
                ("audio_kbps", ctypes.c_int), ("reserved4", ctypes.c_int * 4),
                ("on_event", EVENT_FN), ("user", ctypes.c_void_p)]


class P2PConfig(ctypes.Structure):
    _fields_ = [("media", Media), ("max_clients", ctypes.c_int),
                ("shared_certificate", ctypes.c_int)]


class WhipConfig(ctypes.Structure):
    _fields_ = [("url", ctypes.c_char_p), ("token", ctypes.c_char_p), ("media", Media),
                ("timeout_ms", ctypes.c_int)]


class WhipEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("code", ctypes.c_int), ("message", ctypes.c_char_p)]


class P2PEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("client", ctypes.c_int), ("client_id", ctypes.c_char_p),
                ("code", ctypes.c_int), ("message", ctypes.c_char_p)]


def load_library():
    lib = ctypes.CDLL(os.path.join(BUILD_DIR, "lib", "libwebrtc.so"))
    lib.webrtc_get_version.restype = ctypes.c_char_p
    lib.webrtc_error_string.restype = ctypes.c_char_p
    lib.p2p_handle_offer.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                     ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_int)]
    for name in ("p2p_send_video", "p2p_send_audio", "whip_send_video", "whip_send_audio"):
        getattr(lib, name).argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_int64]
    lib.webrtc_free_string.argtypes = [ctypes.c_void_p]
    return lib


def media_block(on_event, audio=True):
    m = Media()
    m.video_enable, m.audio_enable, m.video_codec = 1, 1 if audio else 0, 0
    m.width, m.height, m.frame_rate, m.video_kbps = 320, 240, 25, 800
    m.gather_timeout_s, m.mtu, m.audio_queue = 3, 1200, 128 if audio else 0
    m.sample_rate, m.channels, m.audio_kbps = (48000, 2, 64) if audio else (0, 0, 0)
    m.on_event = on_event
    return m


class Source:
    """H.264 baseline access units (key frame each second, flashing white for its first 200 ms)
    and 20 ms Opus packets (a 1 kHz beep for the first 200 ms of each second), pts in ms."""

    def __init__(self, width=320, height=240, fps=25):
        self.fps = fps
        self.v = av.CodecContext.create("libx264", "w")
        self.v.width, self.v.height, self.v.pix_fmt = width, height, "yuv420p"
        self.v.time_base = fractions.Fraction(1, fps)
        self.v.framerate = fractions.Fraction(fps, 1)
        self.v.options = {"profile": "baseline", "tune": "zerolatency", "preset": "ultrafast",
                          "x264-params": "keyint=%d:min-keyint=%d:scenecut=0:repeat-headers=1:bframes=0"
                                         % (fps, fps)}
        self.a = av.CodecContext.create("libopus", "w")
        self.a.sample_rate, self.a.layout, self.a.format = 48000, "stereo", "s16"
        self.a.bit_rate = 64000
        self.a.time_base = fractions.Fraction(1, 48000)
        self.width, self.height = width, height
        self.frame_no = 0
        self.sample_no = 0

    def video(self):
        t = self.frame_no / self.fps
        level = 235 if (t % 1.0) < 0.2 else 16
        y = numpy.full((self.height, self.width), level, dtype=numpy.uint8)
        y[:, (self.frame_no * 4) % self.width] = 128        # something moves
        img = numpy.concatenate([y, numpy.full((self.height // 2, self.width), 128, numpy.uint8)])
        f = av.VideoFrame.from_ndarray(img, format="yuv420p")
        f.pts = self.frame_no
        self.frame_no += 1
        return [(bytes(p), int(t * 1000)) for p in self.v.encode(f)]

    def audio(self):
        n = 960
        t0 = self.sample_no / 48000.0
        ts = (numpy.arange(n) + self.sample_no) / 48000.0
        on = (ts % 1.0) < 0.2
        s = (numpy.sin(2 * math.pi * 1000 * ts) * 12000 * on).astype(numpy.int16)
        st = numpy.repeat(s, 2).reshape(1, -1)
        f = av.AudioFrame.from_ndarray(st, format="s16", layout="stereo")
        f.sample_rate = 48000
        f.pts = self.sample_no
        self.sample_no += n
        return [(bytes(p), int(t0 * 1000)) for p in self.a.encode(f)]


def run_source(send_video, send_audio, stop, seconds=60.0):
    """Feeds both streams in real time from a thread until stop is set."""
    src = Source()
    start = time.monotonic()
    next_v = next_a = 0.0
    while not stop.is_set() and time.monotonic() - start < seconds:
        now = time.monotonic() - start
        if now >= next_v:
            for data, pts in src.video():
                send_video(data, pts)
            next_v += 1.0 / src.fps
        if now >= next_a:
            for data, pts in src.audio():
                send_audio(data, pts)
            next_a += 0.02
        time.sleep(max(0.0, min(next_v, next_a) - (time.monotonic() - start)))


# The last RTCP sender report per media kind: (NTP seconds, frame pts), the sender's own map
# between its two clocks; flashes and beeps are compared on the NTP clock, as a browser does.
SENDER_REPORTS = {}


def patch_aiortc_sender_reports():
    from aiortc.rtp import RtcpSrPacket
    from aiortc.rtcrtpreceiver import RTCRtpReceiver
    if getattr(RTCRtpReceiver, "_sr_patched", False):
        return
    original = RTCRtpReceiver._handle_rtcp_packet

    async def handle(self, packet):
        if isinstance(packet, RtcpSrPacket):
            ntp = packet.sender_info.ntp_timestamp
            # Decoded frames carry RTP timestamps less the stream's first one.
            origin = self._RTCRtpReceiver__timestamp_mapper._origin or 0
            SENDER_REPORTS[self._RTCRtpReceiver__kind] = (
                (ntp >> 32) + (ntp & 0xffffffff) / 2.0 ** 32, packet.sender_info.rtp_timestamp - origin)
        return await original(self, packet)

    RTCRtpReceiver._handle_rtcp_packet = handle
    RTCRtpReceiver._sr_patched = True


def sender_time(kind, rtp):
    sr = SENDER_REPORTS.get(kind)
    if sr is None:
        return None
    d = (rtp - sr[1]) & 0xffffffff
    if d >= 1 << 31:
        d -= 1 << 32
    return sr[0] + d / (90000.0 if kind == "video" else 48000.0)


# What the device plays in the e2e tests: H.264 and AAC from ffmpeg in its lan; with flash, the
# picture flashes white and beeps at each whole second (the sound tests' step measure).
FLASH_VIDEO = ("color=c=black:s=640x360:r=25,"
               "drawbox=x=0:y=0:w=iw:h=ih:c=white:t=fill:enable='lt(mod(t\\,1)\\,0.2)'")
BEEP = ("sine=frequency=1000:sample_rate=48000,volume=0:enable='gte(mod(t\\,1)\\,0.2)'[b];"
        "anoisesrc=sample_rate=48000:amplitude=0.02[n];[b][n]amix=inputs=2:normalize=0")


def lan_source(dev, flash=False):
    video = FLASH_VIDEO if flash else "testsrc2=size=640x360:rate=25"
    audio = BEEP if flash else "sine=frequency=440:sample_rate=48000"
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio,
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-bf", "0",
            "-c:a", "aac", "-b:a", "96k", "-f", "mpegts", "udp://%s:5002?pkt_size=1316" % dev]


def device_status(box, dev):
    """The /webrtc_stream status object, asked from the lan ({} when it does not answer)."""
    r = box.lan("curl", "-s", "--max-time", "10", "-u", "kestr:kestr",
                "http://%s:8000/webrtc_stream?group=0&stream=0&action=status" % dev)
    try:
        return json.loads(r.stdout)
    except ValueError:
        return {}


def described_ssrcs(sdp):
    """What an SDP says of its SSRCs, by media kind: {"ssrcs": set, "fid": [primary, rtx] or None}."""
    out, kind = {}, None
    for line in sdp.splitlines():
        if line.startswith("m="):
            kind = line[2:].split()[0]
            out[kind] = {"ssrcs": set(), "fid": None}
        elif kind and line.startswith("a=ssrc:"):
            out[kind]["ssrcs"].add(int(line[7:].split()[0]))
        elif kind and line.startswith("a=ssrc-group:FID "):
            out[kind]["fid"] = [int(x) for x in line.split()[1:]]
    return out


def device_get_status(box, dev):
    """The /get_status elements of the output (venc) block, by name ({} when it does not answer)."""
    import re
    r = box.lan("curl", "-s", "--max-time", "10", "-u", "kestr:kestr", "http://%s:8000/get_status" % dev)
    venc = r.stdout.split("<venc id='0'>", 1)[-1].split("</venc>", 1)[0] if "<venc" in r.stdout else ""
    return dict(re.findall(r"<(\w+)>([^<]*)</\1>", venc))


def patch_aioice_loopback():
    import aioice.ice
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


class Viewer:
    """An aiortc receive-only viewer: offer(), then answer(sdp); counts decoded frames and keeps
    the arrival time of each flash (bright picture) and beep onset (loud sound)."""

    def __init__(self, audio=True):
        from aiortc import RTCConfiguration, RTCPeerConnection
        patch_aiortc_sender_reports()
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.pc.addTransceiver("video", direction="recvonly")
        if audio:
            self.pc.addTransceiver("audio", direction="recvonly")
        self.video_frames = 0
        self.audio_frames = 0
        self.first_frame_at = None
        self.first_key_ok = None
        self.sizes = set()
        self.flashes = []
        self.beeps = []
        self.span = {}    # kind -> [first, last] time stamp (s) of the decoded frames
        self.tasks = []
        self.pc.on("track", self._on_track)

    async def offer(self):
        await self.pc.setLocalDescription(await self.pc.createOffer())
        return self.pc.localDescription.sdp

    async def answer(self, sdp):
        from aiortc import RTCSessionDescription
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))

    def _on_track(self, track):
        self.tasks.append(asyncio.ensure_future(self._read(track)))

    async def _read(self, track):
        bright = loud = False
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            now = time.monotonic()
            if frame.pts is not None and frame.time_base:
                t = float(frame.pts * frame.time_base)
                self.span.setdefault(track.kind, [t, t])[1] = t
            if track.kind == "video":
                self.video_frames += 1
                if self.first_frame_at is None:
                    self.first_frame_at = now
                self.sizes.add((frame.width, frame.height))
                y = frame.to_ndarray(format="gray")
                b = float(y.mean()) > 128
                if b and not bright:
                    self.flashes.append(frame.pts)
                bright = b
            else:
                self.audio_frames += 1
                s = frame.to_ndarray().astype(numpy.float64)
                rms = math.sqrt(float((s * s).mean())) if s.size else 0.0
                l = rms > 2000
                if l and not loud:
                    self.beeps.append(frame.pts)
                loud = l

    def media_seconds(self, kind="video"):
        """The media time the decoded frames of a kind span so far."""
        first, last = self.span.get(kind, (0.0, 0.0))
        return last - first

    def av_offset(self):
        """Median beep-minus-flash (s, on the sender's clock) of flashes with a beep within 0.5 s,
        and their count."""
        flashes = [t for t in (sender_time("video", p) for p in self.flashes) if t is not None]
        beeps = [t for t in (sender_time("audio", p) for p in self.beeps) if t is not None]
        diffs = []
        for f in flashes:
            near = [b - f for b in beeps if abs(b - f) < 0.5]
            if near:
                diffs.append(min(near, key=abs))
        diffs.sort()
        return (diffs[len(diffs) // 2] if diffs else None), len(diffs)

    def received_ssrcs(self):
        """The SSRCs the media arrived on, by kind."""
        return {t.receiver.track.kind: {s.source for s in t.receiver.getSynchronizationSources()}
                for t in self.pc.getTransceivers() if t.receiver and t.receiver.track}

    async def close(self):
        await self.pc.close()
        for t in self.tasks:
            t.cancel()
