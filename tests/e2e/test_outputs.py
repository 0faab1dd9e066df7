# test_outputs.py - the re-encoded stream leaves a playing device on every output at once: UDP and
# RTP multicast and unicast into the lan, the local RTMP server, RTMP and RTSP push to lan servers
# (which may come up after the device, or take the connection and never answer), and HTTP-TS,
# HTTP-FLV and HLS through the web server.
# MG_OUTPUTS_BUILD_DIR points at a build whose program starts the output hub, when MG_BUILD_DIR's
# does not yet.
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

import ts_check
from devbox import Devbox, wait_for

LAN = "192.168.1.1"
DEV = "192.168.1.169"
SOURCE = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
          "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
          "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-bf", "0",
          "-c:a", "aac", "-b:a", "96k", "-f", "mpegts", "udp://%s:5002?pkt_size=1316" % DEV]

NGINX_RTMP = """
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/nginx.err;
events {{ worker_connections 64; }}
rtmp {{ server {{ listen {lan}:1935; application live {{ live on; }} }} }}
"""

# A push server that takes every connection, reads what it is sent and never says a word; it
# prints "held" once a connection has stayed open for 3 s (the push is stuck in its handshake).
SILENT_SERVER = r"""
import socket, sys, threading, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
print("listening", flush=True)
def hold(c):
    t0, told = time.monotonic(), False
    c.settimeout(0.2)
    while True:
        try:
            if not c.recv(65536):
                return
        except socket.timeout:
            pass
        except OSError:
            return
        if not told and time.monotonic() - t0 >= 3:
            print("held", flush=True)
            told = True
while True:
    c, _ = s.accept()
    threading.Thread(target=hold, args=(c,), daemon=True).start()
"""

BASE_INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_http_ts_enable": "1",
    "g0_s0_http_flv_enable": "1",
    "g0_s0_http_hls_enable": "1",
    "g0_s0_rtsp_enable": "1",
    "g0_s0_rtmp_enable": "1",
    "g0_s0_multicast_enable": "1",
    "rtp_multicast": "0",
}


def probe(runner, url, *extra, timeout=40):
    """ffprobe's streams of url as a list of dicts (empty when it read nothing)."""
    r = runner("ffprobe", "-v", "error", *extra, "-analyzeduration", "4000000",
               "-probesize", "4000000", "-rw_timeout", "15000000", "-show_entries",
               "stream=codec_name,width,height,avg_frame_rate,r_frame_rate", "-of", "json", url,
               timeout=timeout)
    try:
        return json.loads(r.stdout).get("streams", [])
    except ValueError:
        return []


def codecs(streams):
    return sorted(s.get("codec_name") for s in streams)


def assert_720p25_with_aac(streams, what):
    video = [s for s in streams if s.get("codec_name") == "h264"]
    assert video, "%s: no H.264 in %s" % (what, streams)
    v = video[0]
    assert (v.get("width"), v.get("height")) == (1280, 720), (what, streams)
    assert v.get("r_frame_rate") in ("25/1", "50/1") or v.get("avg_frame_rate") == "25/1", \
        (what, streams)
    assert "aac" in codecs(streams), (what, streams)


def write_ini(path, values):
    with open(path, "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in values.items()))


def restart_with(box, values):
    """Replaces the named settings and restarts the program (it reads them at start)."""
    text = box.read_file("/box/box.ini").decode()
    lines = [l for l in text.splitlines() if l.split("=", 1)[0] not in values]
    box.write_file("/box/box.ini", "\n".join(["%s=%s" % kv for kv in values.items()] + lines) + "\n")
    boots = box.boots()
    box.exec("sh", "-c", "kill -9 $(pidof media_gateway)")
    wait_for(lambda: box.boots() > boots and "open uri wnd:0" in box.log(), 30,
             what="the program back with the new settings")


def wait_encoding(box):
    wait_for(lambda: len(probe(box.exec, "http://127.0.0.1:8000/0.ts", timeout=30)) >= 1, 60,
             step=1, what="HTTP-TS from the device\n" + box.log()[-3000:])


@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="outputs-")
    ini = d + "/box.ini"
    write_ini(ini, BASE_INI)
    build = os.environ.get("MG_OUTPUTS_BUILD_DIR")
    b = Devbox("out", box_ini=ini, build_dir=build)
    b.workdir = d
    b.up()
    b.lan_popen(*SOURCE)
    try:
        wait_encoding(b)
        yield b
    finally:
        b.down()
        shutil.rmtree(d, ignore_errors=True)


def test_udp_multicast_is_mpegts_h264_720p25_with_aac(box):
    streams = probe(box.lan, "udp://238.0.0.1:1234?timeout=15000000")
    assert_720p25_with_aac(streams, "multicast")


@pytest.mark.parametrize("path", ["/0.ts", "/0.flv", "/0.m3u8"])
def test_http_outputs_through_the_web_server(box, path):
    url = "http://127.0.0.1:8000" + path
    # HLS needs its first segments cut
    streams = wait_for(lambda: (lambda s: s if "aac" in codecs(s) else None)(probe(box.exec, url)), 60,
                       step=3, what="video and sound from " + path)
    assert_720p25_with_aac(streams, path)


def test_local_rtmp_server_gets_the_stream(box):
    streams = wait_for(lambda: probe(box.exec, "rtmp://127.0.0.1/live/0"), 60, step=3,
                       what="the stream on the local RTMP server")
    assert_720p25_with_aac(streams, "rtmp local")


def test_rtp_multicast_and_rtsp_push(box):
    # The lan's RTSP listener is up first; the push connects to it once probed.
    listener = box.lan_popen("ffmpeg", "-nostdin", "-hide_banner", "-rtsp_flags", "listen",
                             "-timeout", "60", "-i", "rtsp://%s:8554/live/0" % LAN,
                             "-frames:v", "50", "-f", "null", "-")
    restart_with(box, {"rtp_multicast": "1", "g0_s0_rtmp_publish_enable": "1",
                       "g0_s0_rtmp_publish_uri": "rtsp://%s:8554/live/0" % LAN})
    streams = probe(box.lan, "rtp://238.0.0.1:1234?timeout=15000000")
    assert_720p25_with_aac(streams, "rtp multicast")
    out, err = listener.communicate(timeout=120)
    err = err.decode(errors="replace")
    assert listener.returncode == 0, err[-2000:]
    assert "h264" in err and "1280x720" in err, err[-2000:]
    assert "frame=   50" in err or "frame=50" in err.replace(" ", ""), err[-2000:]


def test_unicast_and_rtmp_push_to_a_server_that_comes_up_later(box):
    restart_with(box, {"rtp_multicast": "0", "g0_s0_multicast_ip": LAN,
                       "g0_s0_multicast_port": "5600", "g0_s0_rtmp_publish_enable": "1",
                       "g0_s0_rtmp_publish_uri": "rtmp://%s/live/0" % LAN})
    streams = probe(box.lan, "udp://0.0.0.0:5600?timeout=15000000")
    assert_720p25_with_aac(streams, "unicast")
    # Only now the server: the push begins by itself.
    conf = os.path.join(box.workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_RTMP.format(dir=box.workdir, lan=LAN))
    box.lan_popen("nginx", "-c", conf)
    streams = []
    deadline = time.time() + 60
    while time.time() < deadline and "aac" not in codecs(streams):
        streams = probe(box.lan, "rtmp://%s/live/0" % LAN)
        if "aac" not in codecs(streams):
            time.sleep(2)
    assert_720p25_with_aac(streams, "rtmp push")


def media_seconds(times):
    return (max(times) - min(times)) / 90000.0 if len(times) > 1 else 0.0


def streams_after(data):
    """{stream type: [pts]} of a capture cut at any byte: from its first whole packet on."""
    k = next((k for k in range(min(188, len(data))) if data[k:k + 377:188] == b"\x47\x47\x47"), None)
    if k is None:
        return {}
    r = ts_check.check(data[k:])
    return {r.streams[pid]: [p for p, _ in ts] for pid, ts in r.pts.items() if pid in r.streams}


def test_a_push_server_that_never_answers_costs_http_ts_no_sound(box):
    server = box.lan_popen("/usr/bin/python3", "-c", SILENT_SERVER, LAN, "1936", text=True)
    lines = []
    threading.Thread(target=lambda: lines.extend(server.stdout), daemon=True).start()
    wait_for(lambda: "listening\n" in lines, 30, what="the silent push server")
    restart_with(box, {"g0_s0_rtmp_publish_enable": "1",
                       "g0_s0_rtmp_publish_uri": "rtmp://%s:1936/live/x" % LAN})
    port = box.forward(8000)
    cap = os.path.join(box.workdir, "held.ts")
    curl = subprocess.Popen(["curl", "-s", "-N", "-o", cap, "http://127.0.0.1:%d/0.ts" % port],
                            stdin=subprocess.DEVNULL)
    try:
        # The probe's connection closes at once; the push's own stays in its handshake.
        wait_for(lambda: "held\n" in lines, 90, step=0.2,
                 what="the push stuck at the silent server\n" + box.log()[-2000:])
        mark = os.path.getsize(cap) if os.path.exists(cap) else 0

        def after():
            with open(cap, "rb") as f:
                f.seek(mark)
                return streams_after(f.read())
        # Two seconds of pictures that the viewer got while the push hung.
        wait_for(lambda: media_seconds(after().get(0x1B, [])) >= 2.0, 60, step=0.5,
                 what="pictures on /0.ts while the push hangs")
        got = after()
    finally:
        curl.kill()
        curl.wait(timeout=10)
    assert media_seconds(got.get(0x0F, [])) >= 1.0, \
        "sound on /0.ts stopped while the push hung: %s" % {k: len(v) for k, v in got.items()}
    restart_with(box, {"g0_s0_rtmp_publish_enable": "0"})
