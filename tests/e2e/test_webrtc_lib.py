# test_webrtc_lib.py - libwebrtc.so on its own, on loopback: aiortc viewers answered through the
# p2p calls decode H.264 and Opus from a key frame in step on the SSRCs the answer states; refused
# offers, the client limit, clients that never connect (expired and reported), no callback after
# destroy; a peer closed while a send is inside it; the WHIP publisher.
import asyncio
import contextlib
import ctypes
import json
import os
import subprocess
import threading
import time

import pytest

os.environ["MG_WEBRTC_ICE_ADDRESSES"] = "127.0.0.1"

import webrtc_peer as wp  # noqa: E402

wp.patch_aioice_loopback()


class P2P:
    """One p2p object fed by a generated source; events kept as (type, client, id)."""

    def __init__(self, lib, max_clients=4, audio=True):
        self.lib = lib
        self.events = []
        self.lock = threading.Lock()
        self.threads = set()
        self.fn = wp.EVENT_FN(self._on_event)
        cfg = wp.P2PConfig()
        cfg.media = wp.media_block(self.fn, audio)
        cfg.media.user = 1
        cfg.max_clients, cfg.shared_certificate = max_clients, 1
        h = ctypes.c_int(0)
        assert lib.p2p_create(ctypes.byref(cfg), ctypes.byref(h)) == 0
        assert h.value != 0
        self.handle = h.value
        self.stop = threading.Event()
        self.feeder = None

    def _on_event(self, handle, event, user):
        e = wp.P2PEvent.from_address(event)
        with self.lock:
            self.events.append((e.type, e.client, (e.client_id or b"").decode()))
            self.threads.add(threading.get_ident())

    def feed(self):
        lib, h = self.lib, self.handle
        self.feeder = threading.Thread(target=wp.run_source, daemon=True, args=(
            lambda d, pts: lib.p2p_send_video(h, d, len(d), pts * 1000),
            lambda d, pts: lib.p2p_send_audio(h, d, len(d), pts * 1000), self.stop))
        self.feeder.start()

    def offer(self, client_id, sdp):
        answer = ctypes.c_void_p()
        client = ctypes.c_int(0)
        r = self.lib.p2p_handle_offer(self.handle, client_id.encode(), sdp.encode(),
                                      ctypes.byref(answer), ctypes.byref(client))
        text = None
        if answer.value:
            text = ctypes.cast(answer, ctypes.c_char_p).value.decode()
            self.lib.webrtc_free_string(answer)
        return r, text, client.value

    def of_type(self, t):
        with self.lock:
            return [e for e in self.events if e[0] == t]

    def destroy(self):
        self.stop.set()
        if self.feeder:
            self.feeder.join(5)
        assert self.lib.p2p_destroy(self.handle) == 0


@pytest.fixture(scope="module")
def lib():
    lib = wp.load_library()
    assert lib.webrtc_global_init(0) == 0
    yield lib
    lib.webrtc_global_cleanup()


def run(coro):
    return asyncio.new_event_loop().run_until_complete(coro)


async def wait_async(pred, timeout, what):
    end = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        await asyncio.sleep(0.05)


def test_viewer_decodes_picture_and_sound_in_step_and_disconnect_frees_it(lib):
    p = P2P(lib)
    p.feed()

    async def go():
        v = wp.Viewer()
        t0 = time.monotonic()
        r, answer, client = await asyncio.get_event_loop().run_in_executor(
            None, p.offer, "viewer-1", await v.offer())
        assert r == 0 and client > 0 and "a=candidate" in answer
        await v.answer(answer)
        await wait_async(lambda: p.of_type(1), 10, "connected event")
        assert lib.p2p_client_is_ready(p.handle, client)
        await wait_async(lambda: v.video_frames >= 150 and v.audio_frames >= 250, 20, "frames")
        first = v.first_frame_at - t0
        # the pairing needs a sender report of each stream; RTCP may bring video's seconds later
        await wait_async(lambda: v.av_offset()[1] >= 3, 15, "sound and picture paired")
        offset, pairs = v.av_offset()
        assert pairs >= 3, (v.flashes, v.beeps, wp.SENDER_REPORTS)
        assert abs(offset) <= 0.080, offset
        assert v.sizes == {(320, 240)}
        # The answer describes the SSRCs the media really comes on (a browser binds its tracks
        # to them): the video's is the primary of its retransmission group.
        said, got = wp.described_ssrcs(answer), v.received_ssrcs()
        assert said["video"]["fid"] and said["video"]["fid"][0] in got["video"], (said, got)
        assert got["video"] <= said["video"]["ssrcs"] and got["audio"] <= said["audio"]["ssrcs"], (said, got)
        assert got["video"] and got["audio"], got
        assert lib.p2p_disconnect_client(p.handle, client) == 0
        assert not lib.p2p_client_is_ready(p.handle, client)
        await v.close()
        return first, offset

    first, offset = run(go())
    print("first frame after %.0f ms, sound %+.0f ms" % (first * 1000, offset * 1000))
    p.destroy()


def test_refused_offers_and_the_client_limit(lib):
    p = P2P(lib, max_clients=1)

    async def go():
        assert p.offer("x", "this is not sdp")[0] == -4
        # An offer of VP8 alone has nothing we can send.
        v = wp.Viewer(audio=False)
        sdp = await v.offer()
        await v.close()
        vp8_only = sdp.replace("H264/90000", "X-NONE/90000")
        assert p.offer("vp8", vp8_only)[0] == -4
        a, b = wp.Viewer(), wp.Viewer()
        assert p.offer("a", await a.offer())[0] == 0
        assert p.offer("b", await b.offer())[0] == -7          # the one place is taken
        await a.close()
        await b.close()

    run(go())
    p.destroy()


def test_a_client_that_never_connects_is_expired_and_reported(lib):
    p = P2P(lib, max_clients=1)

    async def go():
        v = wp.Viewer()
        r, answer, client = p.offer("silent", await v.offer())
        assert r == 0
        await v.close()          # never applies the answer
        return client

    client = run(go())
    t0 = time.monotonic()
    deadline = t0 + 25
    while not p.of_type(2) and time.monotonic() < deadline:
        time.sleep(0.1)
    gone = p.of_type(2)
    assert gone and gone[0][1] == client and gone[0][2] == "silent", p.events
    assert not p.of_type(1)
    # Its place is free again.
    run(_offer_ok(p))
    p.destroy()
    n = len(p.events)
    time.sleep(0.5)
    assert len(p.events) == n          # nothing after destroy
    assert threading.get_ident() not in p.threads


async def _offer_ok(p):
    v = wp.Viewer()
    r, _, _ = p.offer("again", await v.offer())
    await v.close()
    assert r == 0


def test_a_peer_closed_while_a_send_is_inside_it_frees_nothing_in_use(tmp_path):
    # In a process of its own, with freed memory poisoned and GStreamer's criticals fatal: an
    # element used after it was freed ends the process at once.
    here = os.path.dirname(os.path.abspath(__file__))
    shim = str(tmp_path / "shim.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", shim, os.path.join(here, "gst_pause_shim.c"), "-ldl"],
                   check=True, timeout=60)
    env = dict(os.environ, PYTHONPATH=here, G_DEBUG="fatal-criticals", G_SLICE="always-malloc",
               MALLOC_PERTURB_="165", GLIBC_TUNABLES="glibc.malloc.tcache_count=0")
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":max_free_fill_size=4096:free_fill_byte=165").lstrip(":")
    r = subprocess.run(["/usr/bin/python3", os.path.join(here, "webrtc_close_race.py"), shim], env=env,
                       capture_output=True, text=True, timeout=120)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    assert r.returncode == 0 and lines, "exit %d\n%s\n%s" % (r.returncode, r.stdout, r.stderr[-4000:])
    assert json.loads(lines[-1])["held"] == {"video": 1, "audio": 1}, lines


class WhipServer:
    """Our WHIP server (whip_server.py) on loopback, with the given flags; stats() as JSON."""

    def __init__(self, *flags, other_port=None):
        from devbox import free_port, wait_for
        self.port = free_port()
        here = os.path.dirname(os.path.abspath(__file__))
        extra = ["--other-port", str(other_port)] if other_port else []
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(here, "whip_server.py"), "127.0.0.1", str(self.port), "tok",
             "--loopback", *flags, *extra], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=dict(os.environ, PYTHONPATH=here))
        self.url = "http://127.0.0.1:%d/whip" % self.port
        wait_for(self.stats, 10, what="the WHIP fixture")

    def stats(self):
        import urllib.request
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/stats" % self.port, timeout=5) as r:
                return json.loads(r.read())
        except OSError:
            return None

    def close(self):
        self.proc.kill()
        self.proc.wait(5)


class Publisher:
    """One whip object fed by a generated source; events kept as (type, code, message)."""

    def __init__(self, lib, url):
        self.lib = lib
        self.events = []
        self.fn = wp.EVENT_FN(self._on_event)
        cfg = wp.WhipConfig()
        cfg.url = url.encode()
        cfg.token = b"tok"
        cfg.media = wp.media_block(self.fn)
        cfg.media.user = 1
        cfg.timeout_ms = 10000
        h = ctypes.c_int(0)
        assert lib.whip_create(ctypes.byref(cfg), ctypes.byref(h)) == 0
        self.handle = h.value
        self.stop = threading.Event()
        self.feeder = None

    def _on_event(self, handle, event, user):
        e = wp.WhipEvent.from_address(event)
        self.events.append((e.type, e.code, (e.message or b"").decode()))

    def start(self):
        lib, h = self.lib, self.handle
        assert lib.whip_start(h) == 0
        self.feeder = threading.Thread(target=wp.run_source, daemon=True, args=(
            lambda d, pts: lib.whip_send_video(h, d, len(d), pts * 1000),
            lambda d, pts: lib.whip_send_audio(h, d, len(d), pts * 1000), self.stop))
        self.feeder.start()

    def codes(self, t):
        return [(e[0], e[1]) for e in self.events if e[0] == t]

    def stop_and_destroy(self):
        """Seconds whip_stop took."""
        self.stop.set()
        if self.feeder:
            self.feeder.join(5)
        t0 = time.monotonic()
        assert self.lib.whip_stop(self.handle) == 0
        took = time.monotonic() - t0
        assert self.lib.whip_destroy(self.handle) == 0
        return took


@contextlib.contextmanager
def whip_session(lib, *flags, other_port=None):
    """Our WHIP server with flags and a started publisher to it; both ended afterwards."""
    srv = WhipServer(*flags, other_port=other_port)
    try:
        pub = Publisher(lib, srv.url)
        yield srv, pub
    finally:
        srv.close()


def test_whip_publisher_backs_off_on_401_publishes_and_deletes_its_resource_on_stop(lib):
    from devbox import wait_for

    with whip_session(lib, "--reject", "2") as (srv, pub):
        assert lib.whip_send_video(pub.handle, b"\0\0\0\1\x65", 5, 0) != 0     # not connected yet
        pub.start()
        wait_for(lambda: (3, 0) in pub.codes(3), 20, what="connected: %s" % pub.events)
        wait_for(lambda: [v for v in srv.stats()["sessions"].values() if v["video"] > 50 and v["audio"] > 50],
                 20, what="frames at the server")
        st = srv.stats()
        times = [t for t, code in st["posts"]]
        assert [code for t, code in st["posts"]] == [401, 401, 201], st
        first_gap, second_gap = times[1] - times[0], times[2] - times[1]
        assert first_gap >= 0.9 and second_gap >= 1.8, st       # 1 s, then 2 s
        assert pub.codes(2) == [(2, 401), (2, 401)], pub.events
        pub.stop_and_destroy()
        st = srv.stats()
        assert len(st["deletes"]) == 1 and st["sessions"] == {}, st
        assert st["delete_auth"] == ["Bearer tok"], st
        n = len(pub.events)
        time.sleep(0.3)
        assert len(pub.events) == n


def test_whip_exchanges_are_bounded_and_the_token_stays_with_the_posts_origin(lib):
    from devbox import free_port, wait_for

    # A resource on another origin gets its DELETE without the token.
    with whip_session(lib, other_port=free_port()) as (srv, pub):
        pub.start()
        wait_for(lambda: pub.codes(3), 20, what="connected: %s" % pub.events)
        pub.stop_and_destroy()
        st = srv.stats()
        assert len(st["deletes"]) == 1 and st["delete_auth"] == [""], st

    # A DELETE answered a byte at a time for a minute holds the stop for its grace only.
    with whip_session(lib, "--trickle-delete") as (srv, pub):
        pub.start()
        wait_for(lambda: pub.codes(3), 20, what="connected: %s" % pub.events)
        took = pub.stop_and_destroy()
        assert len(srv.stats()["deletes"]) == 1
        assert took < 10, took

    # An answer of 64 MiB is refused while it is read: the server cannot send the most of it.
    with whip_session(lib, "--big-answer") as (srv, pub):
        pub.start()
        wait_for(lambda: pub.codes(2), 30, what="refused: %s" % pub.events)
        assert [e[2] for e in pub.events if e[0] == 2][0] == "answer too large", pub.events
        assert not pub.codes(3), pub.events
        pub.stop_and_destroy()
        assert srv.stats()["answer_bytes"] < 32 << 20, srv.stats()["answer_bytes"]
