# test_whip.py - WHIP publishing of a playing device to our WHIP server in the lan (aiohttp +
# aiortc): a first 401 is retried, the server decodes picture and sound, the status page says
# connected (and so does /get_status), the token never reaches the log, and a session the server
# drops is ended with a DELETE of its resource and published again.
import json
import os
import shutil
import tempfile
import urllib.request

import pytest

import webrtc_peer as wp
from devbox import Devbox, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
DEV = "192.168.1.169"
LAN = "192.168.1.1"
PY = "/usr/bin/python3"
PORT = 8080
TOKEN = "wh1p-t0ken"

INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_whip_publish_enable": "1",
    "g0_s0_whip_publish_server": "http://%s:%d/whip" % (LAN, PORT),
    "g0_s0_whip_publish_token": TOKEN,
}


@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="whip-")
    with open(d + "/box.ini", "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in INI.items()))
    b = Devbox("whip", box_ini=d + "/box.ini")
    b.up()
    b.lan_popen("env", "PYTHONPATH=" + HERE, PY, os.path.join(HERE, "whip_server.py"), LAN, str(PORT), TOKEN,
                "--reject", "1")
    b.lan_popen(*wp.lan_source(DEV))
    try:
        yield b
    finally:
        b.down()
        shutil.rmtree(d, ignore_errors=True)


def stats(box):
    r = box.lan("curl", "-s", "--max-time", "5", "http://%s:%d/stats" % (LAN, PORT))
    try:
        return json.loads(r.stdout)
    except ValueError:
        return None


def whip_status(box):
    return wp.device_status(box, DEV).get("whip", {})


def test_publishes_after_a_refusal_and_ends_a_dropped_session_with_delete(box):
    wait_for(lambda: whip_status(box).get("connected") == 1, 60, step=0.5,
             what="WHIP connected\n" + box.log()[-2000:])
    wait_for(lambda: any(s["video"] > 100 and s["audio"] > 100 for s in stats(box)["sessions"].values()),
             30, what="frames at the WHIP server: %s" % stats(box))
    st = stats(box)
    assert [c for _, c in st["posts"]][:2] == [401, 201], st
    # The status page says so too, with the URL as the publisher uses it.
    fig = wp.device_get_status(box, DEV)
    assert fig.get("whip_publish_connected") == "1", fig
    assert fig.get("whip_publish_url") == "http://%s:%d/whip" % (LAN, PORT), fig
    log = box.log()
    assert "WHIP[0]: connecting to http://%s:%d/whip" % (LAN, PORT) in log
    assert TOKEN not in log

    # The server drops the session: the device notices, DELETEs the resource and publishes again.
    first = list(st["sessions"])[0]
    box.lan("curl", "-s", "-X", "POST", "http://%s:%d/kick" % (LAN, PORT))
    wait_for(lambda: first in stats(box)["deletes"], 45, step=0.5, what="DELETE of %s" % first)
    wait_for(lambda: [c for _, c in stats(box)["posts"]].count(201) >= 2, 45, step=0.5, what="published again")


def test_turned_off_it_deletes_its_resource(box):
    wait_for(lambda: whip_status(box).get("connected") == 1, 60, step=0.5, what="WHIP connected")
    live = [k for k in stats(box)["sessions"]]
    assert live, stats(box)
    # /set_output with only a WebRTC change: the publisher stops (the pipeline runs on).
    r = box.lan("curl", "-s", "--max-time", "20", "-u", "kestr:kestr", "-H", "Origin: http://%s:8000" % DEV,
                "-d", "whip_publish_enable=0", "http://%s:8000/set_output" % DEV)
    assert "ok" in r.stdout, r.stdout + r.stderr
    wait_for(lambda: all(k in stats(box)["deletes"] for k in live), 20, what="DELETE on stop: %s" % stats(box))
    wait_for(lambda: whip_status(box).get("enabled") == 0 and whip_status(box).get("connected") == 0, 10,
             what="WHIP off")
    assert wp.device_get_status(box, DEV).get("whip_publish_connected") == "0"
