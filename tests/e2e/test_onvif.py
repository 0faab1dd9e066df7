# test_onvif.py - ONVIF as clients meet it. onvif-util in the lan finds a unit playing a live input
# by WS-Discovery, reads its identity, capabilities, profiles and stream address, and ffprobe
# plays that address; our own SOAP client (lxml, WS-Security digest) drives the actions and the
# login of the changing ones; raw datagrams show what the responder answers; a second unit on the
# same lan finds the first through libonvifc and plays the address the library returns.
import json
import os
import shutil
import tempfile

import pytest

from devbox import Devbox, wait_for
from test_outputs import SOURCE, codecs, probe, write_ini

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "onvif_client.py")
CAMERA = os.path.join(HERE, "onvif_fake_camera.py")
A_INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_rtsp_enable": "1",
    "g0_s0_http_ts_enable": "1",
}


@pytest.fixture(scope="module")
def lan():
    d = tempfile.mkdtemp(prefix="onvif-")
    boxes = []
    try:
        write_ini(d + "/a.ini", A_INI)
        a = Devbox("onva", box_ini=d + "/a.ini")
        boxes.append(a.up())
        a.lan_popen(*SOURCE)
        b = Devbox("onvb", lan_of=a)
        boxes.append(b.up())
        wait_for(lambda: len(probe(a.exec, "rtsp://127.0.0.1/0", "-rtsp_transport", "tcp",
                                   timeout=30)) >= 1, 60, step=1,
                 what="RTSP from the device\n" + a.log()[-3000:])
        yield {"a": a, "b": b}
    finally:
        for box in reversed(boxes):
            box.down()
        shutil.rmtree(d, ignore_errors=True)


def onvif_util(box, *args, stdin=None, timeout=40):
    return box.lan("onvif-util", *args, input=stdin, timeout=timeout)


def test_onvif_util_finds_reads_and_plays(lan):
    a = lan["a"]
    ip = a.address()
    # Discovery: the unit answers onvif-util's probe (the other unit on the lan may answer too).
    wait_for(lambda: ("%s Quendar(Quendar)" % ip) in onvif_util(a, "-a").stdout, 30, step=1,
             what="onvif-util -a lists the unit")

    r = onvif_util(a, "-u", "kestr", "-p", "kestr", ip,
                   stdin="get capabilities\nget profiles\nget rtsp\nget time\nquit\n")
    out = r.stdout
    assert "successfully connected to host" in out, out + r.stderr
    assert "name:   Quendar" in out and "serial: " in out, out
    # Profiles and the address come from the media service the capabilities name.
    assert "media_service:" in out, out
    assert "Token 0: XProfile0" in out, out
    uri = "rtsp://%s/0" % ip
    assert uri in out, out
    assert "Timezone:    CST-8:00:00" in out, out

    streams = probe(a.lan, uri, "-rtsp_transport", "tcp")
    assert "h264" in codecs(streams), streams


def test_soap_client_actions_and_login(lan):
    a = lan["a"]
    ip = a.address()
    before = len(a.calls("date"))
    r = a.lan("/usr/bin/python3", CLIENT, "soap", ip, timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["time"]["status"] == 200 and out["time"]["year"] >= 2024, out
    assert out["media"] == "http://%s/onvif/Media" % ip, out
    assert out["profiles"] == {"status": 200, "tokens": ["XProfile0"]}, out
    assert out["uri"] == {"status": 200, "uri": "rtsp://%s/0" % ip}, out
    # The service has no snapshot address: it says so with a fault.
    assert out["snapshot"] == {"status": 500, "fault": "ter:ActionNotSupported"}, out
    assert out["unknown"] == {"status": 500, "fault": "ter:ActionNotSupported"}, out

    # The clock: refused without login, set with a token or Basic, never by a replay.
    assert out["set_time_anonymous"] == 401, out
    assert out["set_time_token"] == 200, out
    assert out["set_time_replayed"] == 401, out
    assert out["set_time_wrong_password"] == 401, out
    assert out["set_time_basic"] == 200, out
    dates = [c["argv"][1:] for c in a.calls("date")[before:]]
    assert dates == [["-u", "-s", "2032.11.12-10:20:30"], ["-u", "-s", "2034.11.12-10:20:30"]], dates

    # Reboot and other changing actions: refused without login, also as a percent-encoded form.
    assert out["reboot_anonymous"] == 401 and out["reboot_form"] == 401, out
    assert out["set_user_anonymous"] == 401, out
    assert not a.calls("reboot"), a.calls("reboot")
    # Every advertised service address answers SOAP.
    for path in ("/onvif/services", "/onvif/Media", "/onvif/DeviceIO", "/onvif/imaging"):
        assert out[path]["soap"], (path, out[path])


def test_discovery_answers_only_what_it_should(lan):
    a = lan["a"]
    ip = a.address()
    r = a.lan("/usr/bin/python3", CLIENT, "probe", ip, timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    # three copies of one answer (UDP may lose one), which the prober knows by their one MessageID
    answers = out["probe"]
    assert len(answers) == 3, out
    assert {x["relates"] for x in answers} == {out["probe_id"]}, answers
    assert len({x["id"] for x in answers}) == 1 and answers[0]["id"].startswith("urn:uuid:"), answers
    assert answers[0]["xaddrs"] == "http://%s/onvif/device_service" % ip, answers
    assert out["again"] and out["again"][0]["id"] != answers[0]["id"], "a fresh MessageID per answer"
    assert out["hello"] == [] and out["printer"] == [] and out["junk"] == [], out
    # Fifty probes at once from one sender: its burst of 16 and what the rate of 4 a second adds
    # while they are answered (longer on a busy machine), three copies each, no more.
    probes_answered = {x["relates"] for x in out["flood"]}
    span = max(x["after_s"] for x in out["flood"]) if out["flood"] else 0
    assert 1 <= len(probes_answered) <= 16 + 4 * (span + 0.5), (len(probes_answered), span)
    assert len(out["flood"]) <= 3 * len(probes_answered), len(out["flood"])


def test_a_second_unit_finds_the_first_and_plays_it(lan):
    a, b = lan["a"], lan["b"]
    ip_a, ip_b = a.address(), b.address()
    r = b.exec("sh", "-c", "cd /app && /run/devbox/build/onvifc_tool find 20", timeout=40)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "<ip>%s</ip>" % ip_a in r.stdout, r.stdout
    assert "<xaddrs>http://%s/onvif/device_service</xaddrs>" % ip_a in r.stdout, r.stdout
    assert "<ip>%s</ip>" % ip_b not in r.stdout, "a unit does not list itself"

    r = b.exec("sh", "-c", "cd /app && /run/devbox/build/onvifc_tool rtsp "
               "http://%s/onvif/device_service kestr kestr" % ip_a, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    uri = r.stdout.strip()
    assert uri == "rtsp://%s/0" % ip_a, uri
    streams = probe(b.exec, uri, "-rtsp_transport", "tcp")
    assert "h264" in codecs(streams), streams


def test_the_library_logs_in_to_a_camera_that_insists(lan):
    """A camera that wants a UsernameToken digest (or HTTP Digest) for everything but its clock."""
    a, b = lan["a"], lan["b"]
    a.lan_popen("/usr/bin/python3", CAMERA, "8089", "admin", "cam pass")

    def rtsp(mode, password):
        return b.exec("sh", "-c", "cd /app && /run/devbox/build/onvifc_tool rtsp "
                      "http://192.168.1.1:8089/%s/device_service admin '%s'" % (mode, password),
                      timeout=30)
    wait_for(lambda: rtsp("wsse", "cam pass").returncode == 0, 20, step=0.5,
             what="the fake camera answering the library")
    for mode in ("wsse", "digest"):
        r = rtsp(mode, "cam pass")
        assert (r.returncode, r.stdout.strip()) == (0, "rtsp://camera/%s?profile=main&1" % mode), r
        r = rtsp(mode, "wrong")
        assert (r.returncode, r.stdout.strip()) == (1, ""), r
