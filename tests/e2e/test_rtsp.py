# test_rtsp.py - the RTSP server of a device playing a live input, tried with real players inside
# the device (ffprobe, GStreamer's rtspsrc) over UDP and TCP on both ports, MPEG-TS over RTP, Basic
# login, and a hundred clients at once that leave nothing behind.
import re
import textwrap
import time

import pytest

from devbox import Devbox, wait_for

DEV = "192.168.1.169"
LIVE = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
        "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-bf", "0",
        "-c:a", "aac", "-b:a", "96k", "-f", "mpegts", "udp://%s:5002?pkt_size=1316" % DEV]

# 50 TCP and 50 UDP clients: DESCRIBE, SETUP of both tracks, PLAY, then PAUSE (answered, not
# implemented); prints per client the reply codes and the video and audio packets, once every
# client has its answers and 2 s of media (or a minute went by: a hang).
CLIENTS = textwrap.dedent(r"""
    import re, select, socket, sys, time
    port = int(sys.argv[1]); url = "rtsp://127.0.0.1:%d/0" % port
    clients = []
    for i in range(100):
        tcp = i % 2 == 0
        c = {"s": socket.create_connection(("127.0.0.1", port)), "tcp": tcp, "in": b"", "codes": [],
             "n": [0, 0], "u": []}
        if tcp:
            t = ["RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3"]
        else:
            for k in range(2):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
                c["u"].append(u)
            t = ["RTP/AVP;unicast;client_port=%d-%d" % (u.getsockname()[1], u.getsockname()[1] + 1)
                 for u in c["u"]]
        req = ("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url +
               "SETUP %s/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: %s\r\n\r\n" % (url, t[0]) +
               "SETUP %s/track2 RTSP/1.0\r\nCSeq: 3\r\nTransport: %s\r\n\r\n" % (url, t[1]) +
               "PLAY %s RTSP/1.0\r\nCSeq: 4\r\nSession: 1\r\n\r\n" % url +
               "PAUSE %s RTSP/1.0\r\nCSeq: 5\r\nSession: 1\r\n\r\n" % url)
        c["s"].sendall(req.encode())
        clients.append(c)
    owner = {}
    for c in clients:
        owner[c["s"]] = (c, -1)
        for k, u in enumerate(c["u"]):
            owner[u] = (c, k)
    def served():
        return all(len(c["codes"]) >= 5 and c["n"][0] > 50 and c["n"][1] > 10 for c in clients)
    end = time.time() + 60
    while time.time() < end and not served():
        ready, _, _ = select.select(list(owner), [], [], 0.2)
        for s in ready:
            c, k = owner[s]
            if k >= 0:
                s.recv(2048); c["n"][k] += 1
                continue
            c["in"] += s.recv(262144)
            while True:
                b = c["in"]
                if b[:1] == b"$" and len(b) >= 4:
                    n = int.from_bytes(b[2:4], "big")
                    if len(b) < 4 + n: break
                    c["n"][0 if b[1] == 0 else 1] += 1; c["in"] = b[4 + n:]; continue
                e = b.find(b"\r\n\r\n")
                if b[:1] == b"$" or e < 0: break
                m = re.search(rb"Content-Length: (\d+)", b[:e]); body = int(m.group(1)) if m else 0
                if len(b) < e + 4 + body: break
                c["codes"].append(b[9:12].decode()); c["in"] = b[e + 4 + body:]
    for c in clients:
        print("tcp" if c["tcp"] else "udp", " ".join(c["codes"]), c["n"][0], c["n"][1])
    for c in clients:
        c["s"].close()
""")


def restart(box, **settings):
    """Sets settings in box.ini and restarts the program (settings are read at start)."""
    text = box.read_file("/box/box.ini").decode()
    lines = [l for l in text.splitlines() if l.split("=", 1)[0] not in settings]
    lines += ["%s=%s" % kv for kv in settings.items()]
    box.write_file("/box/box.ini", "\n".join(lines) + "\n")
    boots = box.boots()
    box.exec("sh", "-c", "kill -9 $(pidof media_gateway)")
    wait_for(lambda: box.boots() > boots, 20, what="the program back")


def probe(box, port=554, transport="udp", cred=""):
    r = box.exec("timeout", "25", "ffprobe", "-v", "error", "-rtsp_transport", transport,
                 "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                 "rtsp://%s127.0.0.1:%d/0" % (cred, port), timeout=40)
    return r.returncode, r.stdout + r.stderr


def wait_stream(box, port=554):
    """Until DESCRIBE answers with the video description (the RTP outputs are open)."""
    def described():
        r = box.exec("/usr/bin/python3", "-c", textwrap.dedent("""
            import socket, sys
            s = socket.create_connection(("127.0.0.1", %d), timeout=3)
            s.sendall(b"DESCRIBE rtsp://127.0.0.1/0 RTSP/1.0\\r\\nCSeq: 1\\r\\n\\r\\n")
            print(s.recv(4096).decode("latin-1"))
        """ % port), timeout=10)
        return "m=video" in r.stdout
    wait_for(described, 40, step=0.5, what="the RTSP server describing the stream\n" + box.log()[-3000:])


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    ini = tmp_path_factory.mktemp("rtsp") / "box.ini"
    ini.write_text("rul0=udp://@:5002\ncache_ms0=200\naudio_enable0=1\n")
    b = Devbox("rtsp", box_ini=str(ini))
    b.up()
    b.lan_popen(*LIVE)
    try:
        wait_stream(b)
        yield b
    finally:
        b.down()


@pytest.mark.parametrize("port", [554, 8554])
@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_ffprobe_reads_video_and_g711(box, port, transport):
    code, out = probe(box, port, transport)
    assert code == 0, out
    assert "h264" in out and "pcm_alaw" in out, out


# GStreamer's rtspsrc into two fake sinks, interrupted (so it ends with EOS) once both sinks
# took buffers 10 s of media time apart, or after two minutes (a hang). Prints what it said.
GST_PLAY = textwrap.dedent(r"""
    import re, signal, subprocess, sys, time
    p = subprocess.Popen(["gst-launch-1.0", "-e", "-v", "rtspsrc", "location=rtsp://127.0.0.1:554/0",
                          "protocols=" + sys.argv[1], "name=s", "s.", "!", "queue", "!", "fakesink",
                          "silent=false", "s.", "!", "queue", "!", "fakesink", "silent=false"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    first, last, out = {}, {}, []
    end = time.time() + 120
    for line in p.stdout:
        out.append(line)
        m = re.search(r"\((fakesink\d+):sink\) .*pts: (\d+):(\d+):([\d.]+)", line)
        if m:
            t = int(m.group(2)) * 3600 + int(m.group(3)) * 60 + float(m.group(4))
            first.setdefault(m.group(1), t)
            last[m.group(1)] = t
        if (len(last) == 2 and all(last[k] - first[k] >= 10 for k in last)) or time.time() > end:
            break
    p.send_signal(signal.SIGINT)
    out += p.stdout.readlines()
    p.wait()
    print("".join(out))
""")


def test_gstreamer_plays_10_s_over_udp_and_tcp(box):
    players = [box.exec_popen("/usr/bin/python3", "-c", GST_PLAY, p) for p in ("udp", "tcp")]
    for p in players:
        out, _ = p.communicate(timeout=180)
        out = out.decode(errors="replace") if isinstance(out, bytes) else (out or "")
        assert "ERROR" not in out, out[-3000:]
        assert "Got EOS" in out and "chain" in out, out[-3000:]
        spans = {}
        for sink, h, m, sec in re.findall(r"\((fakesink\d+):sink\) .*pts: (\d+):(\d+):([\d.]+)", out):
            t = int(h) * 3600 + int(m) * 60 + float(sec)
            spans.setdefault(sink, [t, t])[1] = t
        assert len(spans) == 2 and all(b - a >= 10 for a, b in spans.values()), spans


def server_sockets(box):
    r = box.exec("sh", "-c", "ls -l /proc/$(pidof media_gateway)/fd | grep -c socket")
    return int(r.stdout.strip() or 0)


def test_hundred_clients_play_and_leave_nothing_behind(box):
    before = server_sockets(box)
    r = box.exec("/usr/bin/python3", "-c", CLIENTS, "554", timeout=120)
    rows = r.stdout.splitlines()
    assert len(rows) == 100, r.stdout + r.stderr
    for row in rows:
        kind, *codes, video, audio = row.split()
        assert codes == ["200", "200", "200", "200", "501"], row
        assert int(video) > 50 and int(audio) > 10, row
    # Every connection's socket is closed again by the server.
    wait_for(lambda: server_sockets(box) <= before, 10,
             what="the server's sockets back to %d (now %d)" % (before, server_sockets(box)))


def test_aac_when_g711_is_off(box):
    restart(box, rtsp_g711=0)
    try:
        wait_stream(box)
        code, out = probe(box, 8554, "tcp")
        assert code == 0 and "h264" in out and "aac" in out, out
    finally:
        restart(box, rtsp_g711=1)


def test_ts_over_rtsp(box):
    restart(box, ts_over_rtsp=1)
    try:
        wait_stream(box)
        for transport in ("udp", "tcp"):
            code, out = probe(box, 554, transport)
            assert code == 0 and "h264" in out, out
    finally:
        restart(box, ts_over_rtsp=0)


def test_basic_login_when_enabled(box):
    restart(box, httpts_password_enable=1)
    try:
        r = box.exec("/usr/bin/python3", "-c", textwrap.dedent("""
            import socket, time
            for _ in range(300):
                try:
                    s = socket.create_connection(("127.0.0.1", 554), timeout=3); break
                except OSError:
                    time.sleep(0.2)
            s.sendall(b"DESCRIBE rtsp://127.0.0.1/0 RTSP/1.0\\r\\nCSeq: 2\\r\\n\\r\\n")
            print(s.recv(4096).hex())
        """), timeout=90)
        reply = bytes.fromhex(r.stdout.strip()).decode("latin-1")
        assert reply == ('RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n'
                         'WWW-Authenticate: Basic realm="kelm"\r\n\r\n'), reply
        # The stream comes once the RTP outputs have opened after the restart.
        wait_for(lambda: "h264" in probe(box, 554, "tcp", "kestr:kestr@")[1], 40, step=1,
                 what="the stream with credentials")
        code, out = probe(box, 554, "tcp", "kestr:wrong@")
        assert code != 0, out
    finally:
        restart(box, httpts_password_enable=0)


def test_colliding_port_setting_does_not_reboot(box):
    # http_port taking rtsp_port: the web server gets it, RTSP stays on 554, no reboot loop.
    restart(box, http_port=8554)
    try:
        boots = box.boots()
        time.sleep(5)
        assert box.boots() == boots, box.log()[-3000:]
        assert "rtsp_port 8554 is taken by the web server" in box.log()
        wait_stream(box, 554)
    finally:
        restart(box, http_port=8000)


def test_a_udp_player_kept_alive_by_its_receiver_reports_alone_plays_past_the_time_out(box):
    # rtspsrc with its RTSP keep-alives off: only its RTCP receiver reports say it is still there.
    # 75 s of video, counted in frames (past the 60 s session time-out); the time limit is for a
    # hang only. A player cut at the time-out ends early: rtspsrc gives up with an end of stream.
    frames = 25 * 75
    wait_stream(box)   # the RTP outputs open again after an earlier test's restart
    r = box.exec("timeout", "-s", "INT", "240", "gst-launch-1.0", "-v", "rtspsrc",
                 "location=rtsp://127.0.0.1:554/0", "protocols=udp", "do-rtsp-keep-alive=false", "name=s",
                 "s.", "!", "application/x-rtp,media=video", "!", "rtph264depay", "!", "h264parse", "!",
                 "identity", "name=v", "silent=false", "eos-after=%d" % (frames + 1), "!", "fakesink", "sync=false",
                 "s.", "!", "application/x-rtp,media=audio", "!", "identity", "eos-after=25", "!",
                 "fakesink", "sync=false", timeout=300)
    chains = [l for l in r.stdout.splitlines() if "GstIdentity:v: last-message = chain" in l]
    last = chains[-1].split("pts: ")[1].split(",")[0] if chains else "none"
    print("video frames:", len(chains), "last pts:", last)
    assert len(chains) >= frames, (len(chains), last, r.stderr[-2000:])
