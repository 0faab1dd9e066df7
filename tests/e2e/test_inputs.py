# test_inputs.py - every kind of window input plays in a devbox: real sources in the lan namespace
# (ffmpeg, nginx-rtmp, GStreamer's RTSP server, an SRT listener, a plain HTTP server), and the soft
# SoC's status shows pictures decoded and shown, sound played and the encoder producing units.
import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import time

import pytest

from devbox import Devbox, free_port, wait_for

LAN = "192.168.1.1"
DEV = "192.168.1.169"
FPS = 25
LIVE = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
        "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=%d" % FPS,
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "10", "-bf", "0",
        "-c:a", "aac", "-b:a", "96k"]

RTSP_SERVER = textwrap.dedent("""
    import sys, gi
    gi.require_version('Gst', '1.0'); gi.require_version('GstRtsp', '1.0')
    gi.require_version('GstRtspServer', '1.0')
    from gi.repository import Gst, GstRtsp, GstRtspServer, GLib
    Gst.init(None)
    server = GstRtspServer.RTSPServer(); server.set_address('0.0.0.0'); server.set_service(sys.argv[1])
    f = GstRtspServer.RTSPMediaFactory(); f.set_shared(True)
    T = GstRtsp.RTSPLowerTrans
    f.set_protocols(T.TCP if sys.argv[2] == 'tcp' else T.UDP | T.TCP)
    f.set_launch('( videotestsrc is-live=true ! video/x-raw,width=640,height=360,framerate=25/1 ! '
                 'videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 '
                 'sliced-threads=false ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 '
                 'config-interval=0 audiotestsrc is-live=true ! audioconvert ! audioresample ! '
                 'audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse ! rtpmp4gpay name=pay1 pt=97 )')
    server.get_mount_points().add_factory('/test', f)
    server.attach(None)
    GLib.MainLoop().run()
""")

NGINX_RTMP = """
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/nginx.err;
events {{ worker_connections 64; }}
rtmp {{ server {{ listen {lan}:1935; application live {{ live on; }} }} }}
"""


def run(cmd, timeout=120):
    subprocess.run(cmd, check=True, timeout=timeout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@pytest.fixture(scope="module")
def media():
    d = tempfile.mkdtemp(prefix="inputs-")
    clip = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
            "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=%d" % FPS,
            "-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100", "-t", "6",
            "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-bf", "0", "-c:a", "aac"]
    run(clip + [d + "/a.ts"])
    run(clip + ["-movflags", "+faststart", d + "/b.mp4"])
    os.mkdir(d + "/hls")
    run(clip + ["-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_playlist_type", "vod",
                d + "/hls/index.m3u8"])
    with open(d + "/random.ts", "wb") as f:
        f.write(os.urandom(300000))
    with open(d + "/rtsp_server.py", "w") as f:
        f.write(RTSP_SERVER)
    stick = d + "/stick"
    os.mkdir(stick)
    shutil.copy(d + "/a.ts", stick)
    shutil.copy(d + "/b.mp4", stick)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def box(media):
    ini = media + "/box.ini"
    with open(ini, "w") as f:
        f.write("rul0=udp://@:5002\ncache_ms0=200\naudio_enable0=1\n")
    b = Devbox("in", box_ini=ini, usb=media + "/stick")
    b.up()
    try:
        yield b
    finally:
        b.down()


def status(box):
    r = box.soc("status", timeout=10)
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None


def venc_units(st):
    return sum(st.get("venc_units", {}).values())


def set_input(box, url):
    """Writes rul0 and restarts the program (it reads its settings at start)."""
    text = box.read_file("/box/box.ini").decode()
    lines = [l for l in text.splitlines() if not l.startswith("rul0=")]
    box.write_file("/box/box.ini", "\n".join(["rul0=" + url] + lines) + "\n")
    boots = box.boots()
    box.exec("sh", "-c", "kill -9 $(pidof media_gateway)")
    wait_for(lambda: box.boots() > boots and "open uri wnd:0" in box.log(), 60,
             what="the program back with the new input")


def assert_plays(box, seconds=3.0, timeout=60):
    """Sound played for `seconds` of media time (the player's clock), pictures shown at the
    source's rate against it, encoder units out: the same on a busy machine as on an idle one."""
    wait_for(lambda: (status(box) or {}).get("frames_shown", 0) > 5, timeout,
             what="first pictures shown\n" + box.log()[-3000:])
    a = status(box)

    def played():
        st = status(box)
        return st if st and st["audio_ms"] - a["audio_ms"] >= seconds * 1000 else None
    b = wait_for(played, timeout, step=0.2, what="%g s of sound played after %s" % (seconds, a))
    media_s = (b["audio_ms"] - a["audio_ms"]) / 1000.0
    shown = b["frames_shown"] - a["frames_shown"]
    assert shown >= FPS * media_s * 0.7, (a, b)
    assert venc_units(b) > venc_units(a), (a, b)


def start_sources(box, media, kind):
    """Starts the lan-side programs for one kind; returns the device's URL."""
    if kind == "udp_multicast":
        box.lan_popen(*LIVE, "-f", "mpegts",
                      "udp://239.1.1.1:5000?pkt_size=1316&ttl=4&localaddr=%s" % LAN)
        return "udp://@239.1.1.1:5000"
    if kind == "udp_unicast":
        box.lan_popen(*LIVE, "-f", "mpegts", "udp://%s:5002?pkt_size=1316" % DEV)
        return "udp://@:5002"
    if kind in ("rtsp_udp", "rtsp_tcp"):
        box.lan_popen("/usr/bin/python3", media + "/rtsp_server.py", "8554", kind[5:])
        time.sleep(1)
        return "rtsp://%s:8554/test" % LAN
    if kind == "rtmp":
        with open(media + "/nginx.conf", "w") as f:
            f.write(NGINX_RTMP.format(dir=media, lan=LAN))
        box.lan_popen("nginx", "-c", media + "/nginx.conf")
        time.sleep(0.5)
        box.lan_popen(*LIVE, "-f", "flv", "rtmp://%s/live/s" % LAN)
        return "rtmp://%s/live/s" % LAN
    if kind == "srt":
        box.lan_popen(*LIVE, "-f", "mpegts", "srt://%s:9000?mode=listener" % LAN)
        return "srt://%s:9000" % LAN
    if kind in ("http_ts", "http_mp4", "hls"):
        box.lan_popen("/usr/bin/python3", "-m", "http.server", "--bind", LAN, "8080",
                      "--directory", media)
        time.sleep(0.5)
        path = {"http_ts": "a.ts", "http_mp4": "b.mp4", "hls": "hls/index.m3u8"}[kind]
        return "http://%s:8080/%s" % (LAN, path)
    raise ValueError(kind)


def stop_sources(box):
    for p in box.procs:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=5)
    box.procs = []


KINDS = ["udp_multicast", "udp_unicast", "rtsp_udp", "rtsp_tcp", "rtmp", "http_ts", "http_mp4",
         "hls", "srt"]


@pytest.mark.parametrize("kind", KINDS)
def test_source_plays(box, media, kind):
    url = start_sources(box, media, kind)
    try:
        set_input(box, url)
        assert_plays(box)
        if kind == "rtsp_tcp":
            assert "over rtsp_transport_tcp mod" in box.log()
    finally:
        stop_sources(box)


def test_usb_playlist_plays_every_file_and_loops(box):
    set_input(box, "/tmp/usb/*.*")
    # the storage service mounts the stick at every start
    wait_for(lambda: box.exec("test", "-e", "/tmp/usb/a.ts").returncode == 0, 10,
             what="the stick mounted on /tmp/usb")
    assert_plays(box, seconds=2)
    wait_for(lambda: box.log().count("tiny_stream_reader open wnd:0 url:/tmp/usb/a.ts") >= 2, 40,
             what="a.ts, b.mp4 and a.ts again")
    log = box.log()
    assert log.index("url:/tmp/usb/a.ts") < log.index("url:/tmp/usb/b.mp4")


def test_dead_source_comes_back_by_itself(box, media):
    url = start_sources(box, media, "udp_unicast")
    set_input(box, url)
    assert_plays(box, seconds=2)
    stop_sources(box)
    # the interrupt or the UDP time-out (both 8 s) ends the entry
    box.wait_log("av_read_frame failed replay", timeout=20)
    start_sources(box, media, "udp_unicast")
    try:
        before = status(box)["frames_shown"]
        wait_for(lambda: status(box)["frames_shown"] > before + 2 * FPS, 40,
                 what="pictures again after the source came back")
    finally:
        stop_sources(box)


@pytest.mark.parametrize("url", ["foo://nowhere", "http://%s:9/none.ts" % LAN, "random"])
def test_bad_input_is_logged_and_retried_with_back_off(box, media, url):
    if url == "random":
        box.lan_popen("/usr/bin/python3", "-m", "http.server", "--bind", LAN, "8080",
                      "--directory", media)
        url = "http://%s:8080/random.ts" % LAN
    try:
        set_input(box, url)
        boots = box.boots()
        box.wait_log("retry in 2000ms", timeout=20)
        log = box.log()
        assert "tiny_stream_reader open wnd:0 url:" + url in log
        assert box.boots() == boots  # no crash
        # back-off: 1 s, 2 s, 4 s ... not a tight loop
        assert log.count("tiny_stream_reader open wnd:0 url:" + url) <= 4
    finally:
        stop_sources(box)
