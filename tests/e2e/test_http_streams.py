# test_http_streams.py - HTTP viewers of a playing device beyond the plain probes of test_outputs.py:
# both web ports, TS packet alignment, a live HLS playlist followed over time and played for a
# minute, viewer churn that leaves nothing behind, and a stalled viewer dropped while others play.
import json
import re
import shutil
import subprocess
import tempfile
import textwrap
import time

import pytest

from devbox import Devbox, wait_for
from test_outputs import SOURCE, assert_720p25_with_aac, codecs, probe, wait_encoding, write_ini

BASE_INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_http_ts_enable": "1",
    "g0_s0_http_flv_enable": "1",
    "g0_s0_http_hls_enable": "1",
    "hls_splitter_time": "2",
    "hls_buffer_number": "4",
}

# Shared by the in-device scripts: the program's pid, its threads, descriptors and RSS.
COUNTS = r"""
import json, os, select, socket, threading, time
pid = next(p for p in os.listdir("/proc") if p.isdigit() and
           open("/proc/%s/comm" % p).read().strip() == "media_gateway")
def counts():
    status = open("/proc/%s/status" % pid).read()
    field = lambda k: int(status.split(k + ":")[1].split()[0])
    return field("Threads"), len(os.listdir("/proc/%s/fd" % pid)), field("VmRSS")
def viewer(port=8000, rcvbuf=0):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /0.ts HTTP/1.1\r\nHost: d\r\n\r\n")
    return s
def read_some(s, want=4096):
    got = b""
    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < want:
        b = s.recv(65536)
        if not b:
            break
        got += b
    return got.startswith(b"HTTP/1.1 200 OK") and len(got.split(b"\r\n\r\n", 1)[-1]) >= want
"""


def in_device(box, script, timeout=240):
    r = box.exec("/usr/bin/python3", "-c", COUNTS + textwrap.dedent(script), timeout=timeout)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="httpstreams-")
    write_ini(d + "/box.ini", BASE_INI)
    b = Devbox("hs", box_ini=d + "/box.ini")
    b.up()
    b.lan_popen(*SOURCE)
    try:
        wait_encoding(b)
        yield b
    finally:
        b.down()
        shutil.rmtree(d, ignore_errors=True)


@pytest.mark.parametrize("path", ["/0.ts", "/0.flv"])
def test_streams_on_port_80(box, path):
    streams = probe(box.exec, "http://127.0.0.1:80" + path)
    assert_720p25_with_aac(streams, path)


def test_ts_body_follows_the_header_on_packet_boundaries(box):
    r = in_device(box, r"""
        s = viewer()
        got = b""
        while got.count(b"\r\n\r\n") < 1 or len(got.split(b"\r\n\r\n", 1)[1]) < 188 * 400:
            got += s.recv(65536)
        head, body = got.split(b"\r\n\r\n", 1)
        bad = [i for i in range(0, 188 * 400, 188) if body[i] != 0x47]
        print(json.dumps({"head": head.decode("latin1"), "bad": bad[:5]}))
    """)
    assert r["head"].startswith("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n")
    assert r["bad"] == []


def playlist(box):
    r = box.exec("curl", "-s", "--max-time", "5", "http://127.0.0.1:8000/0.m3u8")
    return r.stdout if r.returncode == 0 else ""


def parse_playlist(text):
    lines = text.splitlines()
    assert lines and lines[0] == "#EXTM3U", text
    tags = dict(l.split(":", 1) for l in lines if l.startswith("#EXT-X-"))
    entries = [(float(lines[i].split(":", 1)[1].rstrip(",")), lines[i + 1])
               for i in range(len(lines) - 1) if lines[i].startswith("#EXTINF:")]
    return int(tags["#EXT-X-MEDIA-SEQUENCE"]), int(tags["#EXT-X-TARGETDURATION"]), entries


def test_hls_playlist_is_live_and_its_segments_decode(box, tmp_path):
    wait_for(lambda: playlist(box).count("#EXTINF:") >= 2, 60, step=1, what="two HLS segments")
    seen = []
    deadline = time.time() + 120    # a hang bound: three playlists of 2 s segments take about 6 s
    while time.time() < deadline:
        seq, target, entries = parse_playlist(playlist(box))
        assert entries, "empty playlist"
        for duration, name in entries:
            assert duration <= target, (duration, target, entries)
            assert re.fullmatch(r"0_\d+\.ts", name), name
        numbers = [int(n[2:-3]) for _, n in entries]
        assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), numbers
        seen.append((seq, numbers))
        if len({s for s, _ in seen}) >= 3:
            break
        time.sleep(1)
    sequences = [s for s, _ in seen]
    assert sequences == sorted(sequences) and len(set(sequences)) >= 3, seen
    # media sequence and segment names advance together
    assert {s - n[0] for s, n in seen} == {seen[0][0] - seen[0][1][0]}, seen
    name = seen[-1][1][-1]
    seg = tmp_path / "seg.ts"
    r = box.exec("curl", "-s", "--max-time", "10", "-o", "/dev/stdout",
                 "http://127.0.0.1:8000/0_%d.ts" % name, text=False)
    assert r.returncode == 0 and len(r.stdout) > 10000
    seg.write_bytes(r.stdout)
    dec = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "json", str(seg)],
                         capture_output=True, text=True, timeout=60)
    streams = json.loads(dec.stdout)["streams"]
    assert dec.stderr.strip() == "", dec.stderr[-2000:]
    video = [s for s in streams if s["codec_name"] == "h264"]
    assert video and (video[0]["width"], video[0]["height"]) == (1280, 720), streams
    assert int(video[0]["nb_read_frames"]) >= 25, streams
    assert "aac" in codecs(streams), streams


def test_hls_plays_for_a_minute(box):
    r = box.exec("ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-stats", "-rw_timeout",
                 "15000000", "-i", "http://127.0.0.1:8000/0.m3u8", "-t", "60", "-f", "null", "-",
                 timeout=150)
    errors = [l for l in r.stderr.replace("\r", "\n").splitlines()
              if l.strip() and not l.startswith("frame=") and not l.startswith("size=")]
    frames = [int(m) for m in re.findall(r"frame=\s*(\d+)", r.stderr)]
    assert r.returncode == 0 and errors == [], r.stderr[-3000:]
    assert frames and frames[-1] >= 60 * 25 - 50, r.stderr[-1000:]


def test_viewer_churn_leaves_nothing_behind(box):
    r = in_device(box, r"""
        def crowd(n):
            socks = [viewer(8000 if i % 2 else 80) for i in range(n)]
            ok = sum(read_some(s) for s in socks)
            peak = counts()
            for s in socks:
                s.close()
            return ok, peak
        def settle(start):
            deadline = time.time() + 60
            now = counts()
            while now[:2] != start[:2] and time.time() < deadline:
                time.sleep(0.2)
                now = counts()
            return now
        crowd(200)              # first use grows the allocator's arenas once
        time.sleep(2)
        start = settle(counts())
        t0 = time.time()
        sequential = 0
        for i in range(2000):
            s = viewer(8000 if i % 2 else 80)
            # every tenth one plays a little, the others leave right after the answer
            sequential += read_some(s, 4096 if i % 10 == 0 else 0)
            s.close()
        after_sequential = settle(start)
        concurrent, peak = crowd(200)
        end = settle(start)
        churn_s = time.time() - t0
        # what the program's memory does meanwhile without viewers, for as long
        time.sleep(min(churn_s, 20))
        idle_kib_per_s = (counts()[2] - end[2]) / min(churn_s, 20)
        print(json.dumps({"start": start, "after_sequential": after_sequential, "peak": peak,
                          "end": end, "sequential": sequential, "concurrent": concurrent,
                          "churn_s": churn_s, "idle_kib_per_s": idle_kib_per_s}))
    """, timeout=400)
    print(r)
    assert r["sequential"] == 2000 and r["concurrent"] == 200, r
    assert r["peak"][1] >= r["start"][1] + 200, r     # each viewer held its own socket
    assert r["peak"][0] <= r["start"][0] + 2, r       # and no thread of its own
    for key in ("after_sequential", "end"):
        assert r[key][:2] == r["start"][:2], r       # threads and descriptors
    # RSS (KiB) back near where it began, apart from what the program gains without viewers
    drift = max(r["idle_kib_per_s"], 0) * r["churn_s"]
    assert r["end"][2] <= r["start"][2] + drift + 8192, r


def test_stalled_viewer_is_dropped_while_others_play(box):
    r = in_device(box, r"""
        import re
        stalled = viewer(rcvbuf=4096)
        port = stalled.getsockname()[1]
        def server_socket_open():
            # the device's end of the stalled connection still held by the program
            inodes = set()
            lines = open("/proc/net/tcp").read().splitlines()[1:] + \
                open("/proc/net/tcp6").read().splitlines()[1:]   # a dual-stack listener's peers
            for line in lines:
                f = line.split()
                if f[2].endswith(":%04X" % port) and f[1].endswith(":1F40"):
                    inodes.add(f[9])
            fds = set()
            for fd in os.listdir("/proc/%s/fd" % pid):
                try:
                    fds.add(os.readlink("/proc/%s/fd/%s" % (pid, fd)))
                except FileNotFoundError:
                    pass   # closed since the listing
            return any("socket:[%s]" % i in fds for i in inodes)
        others = [viewer() for _ in range(3)]
        got = [0, 0, 0]
        stop = False
        def play(i):
            while not stop:
                b = others[i].recv(65536)
                if not b:
                    return
                got[i] += len(b)
        threads = [threading.Thread(target=play, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        deadline = time.time() + 60
        opened = server_socket_open()
        while not opened and time.time() < deadline:
            time.sleep(0.05)
            opened = server_socket_open()
        t0 = time.time()
        while server_socket_open() and time.time() - t0 < 40:
            time.sleep(0.25)
        dropped_after = time.time() - t0
        at_drop = list(got)
        # the stream keeps reaching every other viewer: 100 kB more each (a hang bound)
        t1 = time.time()
        while any(b - a <= 100000 for a, b in zip(at_drop, got)) and time.time() - t1 < 60:
            time.sleep(0.1)
        stop = True
        after = list(got)
        for t in threads:
            t.join(15)
        print(json.dumps({"opened": opened, "dropped_after": dropped_after,
                          "at_drop": at_drop, "after": after}))
    """, timeout=120)
    print(r)
    assert r["opened"], r
    assert r["dropped_after"] < 20, r
    assert all(b - a > 100000 for a, b in zip(r["at_drop"], r["after"])), r
