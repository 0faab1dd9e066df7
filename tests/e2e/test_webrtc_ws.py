# test_webrtc_ws.py - WebRTC viewers through a WebSocket signalling server (our fixture in the
# lan): the device registers under the UUID it made itself, a viewer decodes picture and sound,
# the count goes 0, 1, 0 (on /get_status too), and when the server restarts the device registers
# again by itself.
import json
import os
import shutil
import tempfile
import threading

import pytest

import webrtc_peer as wp
from devbox import Devbox, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
DEV = "192.168.1.169"
LAN = "192.168.1.1"
PY = "/usr/bin/python3"
PORT = 8765

INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_webrtc_p2p_ws_enable": "1",
    "g0_s0_webrtc_p2p_ws_url": "ws://%s:%d/" % (LAN, PORT),
    "g0_s0_webrtc_p2p_ws_auth_token": "s3cret",
    "g0_s0_webrtc_p2p_ws_max_viewers": "2",
}


def server(box):
    p = box.lan_popen(PY, os.path.join(HERE, "signaling_server.py"), LAN, str(PORT), "s3cret")
    assert p.stdout.readline().strip() == b"listening"
    return p


def status(box):
    return wp.device_status(box, DEV).get("p2p_ws", {})


@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="webrtc-ws-")
    with open(d + "/box.ini", "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in INI.items()))
    b = Devbox("rtcws", box_ini=d + "/box.ini")
    b.up()
    b.lan_popen(*wp.lan_source(DEV))
    b.fixture = server(b)
    try:
        yield b
    finally:
        b.down()
        shutil.rmtree(d, ignore_errors=True)


def uuid_of(box):
    for line in box.read_file("/box/box.ini").decode().splitlines():
        if line.startswith("g0_s0_webrtc_p2p_ws_uuid="):
            return line.split("=", 1)[1]
    return ""


def test_viewer_through_the_server_and_the_device_registers_again(box):
    wait_for(lambda: status(box).get("registered") == 1, 30, what="registered\n" + box.log()[-2000:])
    uuid = uuid_of(box)
    assert len(uuid) == 36 and uuid[14:18] == "0000", uuid
    assert "s3cret" not in box.log()
    assert status(box)["viewers"] == 0

    seen = []
    done = {}

    def watch():
        r = box.lan("env", "PYTHONPATH=" + HERE, PY, os.path.join(HERE, "webrtc_ws_viewer.py"),
                    "ws://%s:%d/" % (LAN, PORT), uuid, "8", timeout=60)
        done["out"] = json.loads(r.stdout.splitlines()[-1]) if r.stdout.strip() else r.stderr

    t = threading.Thread(target=watch)
    t.start()
    wait_for(lambda: status(box).get("viewers") == 1, 20, what="one viewer")
    # The status page shows the registration and the viewer as well.
    def one_viewer_on_the_status_page():
        fig = wp.device_get_status(box, DEV)
        return fig if fig.get("webrtc_p2p_ws_viewers") == "1" else None

    fig = wait_for(one_viewer_on_the_status_page, 20, what="/get_status with one viewer")
    assert fig.get("webrtc_p2p_ws_connected") == "1", fig
    t.join(60)
    out = done["out"]
    assert out["reply"] == "answer" and out["video"] > 100 and out["audio"] > 200, out
    wait_for(lambda: status(box).get("viewers") == 0, 20, what="no viewer")

    # The server goes away and comes back: the device dials again and registers by itself.
    box.fixture.kill()
    box.fixture.wait(5)
    wait_for(lambda: status(box).get("registered") == 0, 20, what="unregistered")
    assert wp.device_get_status(box, DEV).get("webrtc_p2p_ws_connected") == "0"
    box.fixture = server(box)
    wait_for(lambda: status(box).get("registered") == 1, 30, what="registered again")
