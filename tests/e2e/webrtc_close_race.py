# webrtc_close_race.py - a send held inside a connected peer while another thread closes it: for
# video and then sound, an aiortc viewer connects through the p2p calls, the shim pauses the next
# send of that kind inside the library, and the client is disconnected meanwhile. Prints one JSON
# line when every held send came back; a use of a freed element crashes the process instead.
#   webrtc_close_race.py SHIM_SO   (run with freed memory poisoned and criticals fatal: G_SLICE,
#                                   MALLOC_PERTURB_, G_DEBUG=fatal-criticals)
import asyncio
import ctypes
import json
import os
import sys
import threading
import time

os.environ["MG_WEBRTC_ICE_ADDRESSES"] = "127.0.0.1"
shim = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)   # ahead of GStreamer in the lookup

import webrtc_peer as wp  # noqa: E402

wp.patch_aioice_loopback()


def wait(pred, timeout, what):
    end = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > end:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.01)


def main():
    lib = wp.load_library()
    assert lib.webrtc_global_init(0) == 0
    events = []
    fn = wp.EVENT_FN(lambda h, e, u: events.append(wp.P2PEvent.from_address(e).type))
    cfg = wp.P2PConfig()
    cfg.media = wp.media_block(fn)
    cfg.media.user = 1
    cfg.max_clients, cfg.shared_certificate = 4, 1
    h = ctypes.c_int(0)
    assert lib.p2p_create(ctypes.byref(cfg), ctypes.byref(h)) == 0
    stop = threading.Event()
    feeder = threading.Thread(target=wp.run_source, daemon=True, args=(
        lambda d, pts: lib.p2p_send_video(h.value, d, len(d), pts * 1000),
        lambda d, pts: lib.p2p_send_audio(h.value, d, len(d), pts * 1000), stop))
    feeder.start()
    loop = asyncio.new_event_loop()
    held = {}
    for kind in ("video", "audio"):
        v = wp.Viewer()
        sdp = loop.run_until_complete(v.offer())
        answer, client = ctypes.c_void_p(), ctypes.c_int(0)
        assert lib.p2p_handle_offer(h.value, kind.encode(), sdp.encode(), ctypes.byref(answer),
                                    ctypes.byref(client)) == 0
        text = ctypes.cast(answer, ctypes.c_char_p).value.decode()
        lib.webrtc_free_string(answer)
        loop.run_until_complete(v.answer(text))
        end = time.monotonic() + 20
        while not lib.p2p_client_is_ready(h.value, client.value) and time.monotonic() < end:
            loop.run_until_complete(asyncio.sleep(0.05))
        assert lib.p2p_client_is_ready(h.value, client.value), kind + " viewer never connected"
        before = shim.shim_entered()
        shim.shim_pause_next(0 if kind == "video" else 1, 400)
        wait(lambda: shim.shim_entered() > before, 10, "a send held")
        assert lib.p2p_disconnect_client(h.value, client.value) == 0
        wait(lambda: shim.shim_left() > before, 10, "the held send back")
        held[kind] = shim.shim_left() - before
        loop.run_until_complete(v.close())
    stop.set()
    feeder.join(5)
    assert lib.p2p_destroy(h.value) == 0
    lib.webrtc_global_cleanup()
    print(json.dumps({"held": held}), flush=True)
    os._exit(0)


main()
