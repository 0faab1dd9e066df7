# ts_capture.py - captures an MPEG-TS output (UDP multicast, or HTTP) until it holds a span of
# media time, read from its own PES time stamps, so the capture means the same however busy the
# machine is; a wall-clock limit catches a stream that stopped. Run inside the device or the lan:
#   python3 -c "$(cat ts_capture.py)" udp GROUP PORT OUT SECONDS [LIMIT] [--audio-gap G]
#   python3 -c "$(cat ts_capture.py)" http HOST PORT PATH OUT SECONDS [LIMIT] [--audio-gap G]
# With --audio-gap it also stops at the first step of more than G seconds between sound time
# stamps (a hole in the sound), or at the span, whichever comes first. OUT "-" is the standard
# output; a JSON line then goes to the standard error, else to the standard output.
import json
import socket
import struct
import sys
import time

PTS_HZ = 90000
WRAP = 1 << 33


class Clock:
    """The span of the video time stamps seen so far, and the largest step of the sound's."""

    def __init__(self):
        self.buf = b""
        self.first = {}
        self.last = {}
        self.span = {"video": 0.0, "audio": 0.0}
        self.audio_step = 0.0

    def feed(self, data):
        self.buf += data
        start = 0
        while start + 188 <= len(self.buf):
            if self.buf[start] != 0x47:
                nxt = self.buf.find(b"\x47", start + 1)
                start = nxt if nxt >= 0 else len(self.buf)
                continue
            self.packet(self.buf[start:start + 188])
            start += 188
        self.buf = self.buf[start:]

    def packet(self, p):
        if not p[1] & 0x40:    # no PES starts here
            return
        at = 4
        if p[3] & 0x20:
            at += 1 + p[4]
        pes = p[at:]
        if len(pes) < 14 or pes[:3] != b"\0\0\1" or not pes[7] & 0x80:
            return
        sid = pes[3]
        kind = "video" if 0xE0 <= sid <= 0xEF else "audio" if 0xC0 <= sid <= 0xDF else None
        if not kind:
            return
        b = pes[9:14]
        pts = ((b[0] & 0x0E) << 29) | (b[1] << 22) | ((b[2] >> 1) << 15) | (b[3] << 7) | (b[4] >> 1)
        if kind in self.last and kind == "audio":
            step = ((pts - self.last[kind]) % WRAP) / PTS_HZ
            if step < WRAP / PTS_HZ / 2:
                self.audio_step = max(self.audio_step, step)
        self.first.setdefault(kind, pts)
        self.last[kind] = pts
        span = ((pts - self.first[kind]) % WRAP) / PTS_HZ
        if span < WRAP / PTS_HZ / 2:
            self.span[kind] = max(self.span[kind], span)


def main(argv):
    gap = None
    if "--audio-gap" in argv:
        i = argv.index("--audio-gap")
        gap = float(argv[i + 1])
        argv = argv[:i] + argv[i + 2:]
    kind = argv[0]
    if kind == "udp":
        group, port, out, seconds = argv[1], int(argv[2]), argv[3], float(argv[4])
        rest = argv[5:]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        s.bind((group, port))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("0.0.0.0")))
        head = None
    else:
        host, port, path, out, seconds = argv[1], int(argv[2]), argv[3], argv[4], float(argv[5])
        rest = argv[6:]
        s = socket.create_connection((host, port), timeout=15)
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode())
        head = b""    # the answer's head, until its end
    limit = float(rest[0]) if rest else seconds * 3 + 30
    s.settimeout(15)
    clock = Clock()
    end = time.monotonic() + limit
    stopped_by = "limit"
    f = sys.stdout.buffer if out == "-" else open(out, "wb")
    with f:
        while time.monotonic() < end:
            try:
                data = s.recv(65536)
            except socket.timeout:
                stopped_by = "silence"
                break
            if not data:
                stopped_by = "end"
                break
            if head is not None:
                head += data
                if b"\r\n\r\n" not in head:
                    continue
                data = head.split(b"\r\n\r\n", 1)[1]
                head = None
            f.write(data)
            clock.feed(data)
            if clock.span["video"] >= seconds:
                stopped_by = "span"
                break
            if gap is not None and clock.audio_step > gap:
                stopped_by = "gap"
                break
    print(json.dumps({"video_s": round(clock.span["video"], 3), "audio_s": round(clock.span["audio"], 3),
                      "audio_step_s": round(clock.audio_step, 3), "stopped_by": stopped_by}),
          file=sys.stderr if out == "-" else sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1:])
