# test_pages.py - the output, playlist, display and overlay pages of the management API, used as
# a new user would: curl with Digest login against a playing device, answers parsed with lxml,
# the streams read back with ffprobe, HDMI read from the soft SoC's status and snapshots.
import json
import os
import shutil
import tempfile
import threading

import pytest
from lxml import etree

from devbox import Devbox, wait_for
from test_inputs import RTSP_SERVER
from test_osd import Picture, near, to_raw

LAN = "192.168.1.1"
DEV = "192.168.1.169"
SOURCE = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
          "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "900",
          "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-bf", "0",
          "-c:a", "aac", "-b:a", "96k", "-f", "mpegts", "udp://%s:5002?pkt_size=1316" % DEV]
INI = {"rul0": "udp://@:5002", "cache_ms0": "200", "audio_enable0": "1",
       "g0_s0_http_ts_enable": "1", "g0_s0_http_flv_enable": "1", "showip": "0", "shownosingle": "0"}
OK = "ok"


@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="pages-")
    with open(d + "/box.ini", "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in INI.items()))
    with open(d + "/rtsp_server.py", "w") as f:
        f.write(RTSP_SERVER)
    b = Devbox("pages", box_ini=d + "/box.ini")
    b.up()
    b.tmp = d
    b.source = b.lan_popen(*SOURCE)
    try:
        yield b
    finally:
        b.down()
        shutil.rmtree(d, ignore_errors=True)


def api(box, path, params=(), method="POST"):
    """The answer body of a management page, with Digest login; params go url-encoded."""
    cmd = ["curl", "-s", "--digest", "-u", "kestr:kestr", "--max-time", "60"]
    if method == "GET":
        cmd.append("-G")
    for k, v in params:
        cmd += ["--data-urlencode", "%s=%s" % (k, v)]
    r = box.exec(*cmd, "http://127.0.0.1:8000" + path, timeout=90, text=False)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def xml(text):
    assert text.startswith('<?xml version="1.0" encoding="UTF-8"?>\r\n'), text[:80]
    return etree.fromstring(text.encode())


def answer(box, path, params):
    root = xml(api(box, path, params))
    assert root.tag == "return"
    return root.text, root.get("refused")


def status(box):
    r = box.soc("status", timeout=10)
    return json.loads(r.stdout.strip().splitlines()[-1])


def opens(box):
    return box.log().count("open uri wnd:0 url:")


def ini(box):
    """/box/box.ini as a dict (the first line of a key, as loading takes it); every line must be
    key=value."""
    kv = {}
    text = box.read_file("/box/box.ini").decode()
    assert text.endswith("\n")
    for line in text.splitlines():
        k, sep, v = line.partition("=")
        assert sep and k, repr(line)
        kv.setdefault(k, v)
    return kv


def probe(box, url, timeout=40):
    r = box.exec("ffprobe", "-v", "error", "-rw_timeout", "8000000", "-analyzeduration", "3000000",
                 "-show_entries", "stream=codec_name,width,height", "-of", "json", url, timeout=timeout)
    try:
        return json.loads(r.stdout).get("streams", [])
    except ValueError:
        return []


def video(streams):
    return [(s["codec_name"], s["width"], s["height"]) for s in streams if "width" in s]


def plays(box):
    a = status(box)["frames_shown"]
    return wait_for(lambda: status(box)["frames_shown"] > a + 10, 20, step=0.3, what="pictures shown")


def test_getters_answer_parsable_xml_in_order(box):
    out = xml(api(box, "/get_output", [("input", "4")], "GET"))
    names = [e.tag for e in out]
    assert out.tag == "output" and names[:4] == ["input", "output", "venc_codec_supported", "venc_enable"]
    assert names[-3:] == ["webrtc_p2p_ws_uuid", "webrtc_p2p_ws_auth_token", "webrtc_p2p_ws_max_viewers"]
    assert out.findtext("input") == "0" and out.findtext("venc_codec_supported") == "H.265(36),H.264(4)"
    assert out.findtext("srt_key") == "********"   # the default key is set, and not shown

    pl = xml(api(box, "/get_playlist", method="GET"))
    assert pl.tag == "playlist" and pl.get("wnd") == "1" and [e.tag for e in pl] == ["uri0"]
    assert pl[0].text == "udp://@:5002" and list(pl[0].attrib) == ["cache", "audio", "pindex", "pindexaudio", "pwd"]

    vo = xml(api(box, "/get_vo", method="GET"))
    assert [e.tag for e in vo] == ["vo", "vo_cvbs", "hdr_mod", "vo_source", "cvbs_x", "cvbs_y", "cvbs_w", "cvbs_h",
                                   "Luma", "Contrast", "Hue", "Saturationvo", "low_delay", "tipvolume"]
    osd = xml(api(box, "/get_osd", method="GET"))
    suffixes = ["enable", "type", "x", "y", "alpha", "font_size", "color", "bcolor", "txt", "bmp"]
    assert [e.tag for e in osd] == ["osd_%d_%s" % (i, s) for i in range(4) for s in suffixes]


def test_h265_1080p_restarts_the_pipeline_and_flv_stops(box):
    plays(box)
    assert video(probe(box, "http://127.0.0.1:8000/0.flv")) == [("h264", 1280, 720)]
    before = opens(box)
    assert answer(box, "/set_output", [("venc_codec", "36"), ("venc_width", "1920"),
                                       ("venc_height", "1080")]) == (OK, None)
    assert opens(box) == before + 1   # the input reopened by the restart
    wait_for(lambda: video(probe(box, "http://127.0.0.1:8000/0.ts")) == [("hevc", 1920, 1080)], 60, step=1,
             what="hevc 1920x1080 on /0.ts")
    assert video(probe(box, "http://127.0.0.1:8000/0.flv", timeout=30)) == []
    out = xml(api(box, "/get_output", method="GET"))
    assert out.findtext("venc_codec") == "36" and out.findtext("http_flv_enable") == "0"
    assert ini(box)["g0_s0_venc_codec"] == "36"

    # back to H.264 for the tests after this one
    assert answer(box, "/set_output", [("venc_codec", "4"), ("venc_width", "1280"), ("venc_height", "720"),
                                       ("http_flv_enable", "1")]) == (OK, None)
    wait_for(lambda: video(probe(box, "http://127.0.0.1:8000/0.flv")) == [("h264", 1280, 720)], 60, step=1,
             what="H.264 on /0.flv again")


def test_a_reconfigurable_change_keeps_the_encoder_running(box):
    plays(box)
    before = opens(box)
    a = status(box)["venc_frames"]
    assert answer(box, "/set_output", [("webrtc_p2p_http_max_clients", "8")]) == (OK, None)
    b = status(box)["venc_frames"]
    wait_for(lambda: status(box)["venc_frames"] > b + 10, 10, step=0.3, what="the encoder running on")
    assert b >= a and opens(box) == before
    assert ini(box)["g0_s0_webrtc_p2p_http_max_clients"] == "8"


def test_a_failed_restart_is_answered_failed_and_the_next_one_recovers(box):
    box.soc("fail", "venc_create", "0x80510003", check=True)
    assert answer(box, "/set_output", [("venc_gop", "50")]) == ("failed", None)
    box.wait_log("restart av pipeline: video encoder did not start")
    assert ini(box)["g0_s0_venc_gop"] == "50"   # kept, and tried again at the next start
    assert answer(box, "/set_output", [("venc_gop", "25")]) == (OK, None)
    b = status(box)["venc_frames"]
    wait_for(lambda: status(box)["venc_frames"] > b + 10, 20, step=0.3, what="the encoder back")


def test_playlist_plays_an_rtsp_source_and_reports_a_bad_url(box):
    box.lan_popen("/usr/bin/python3", box.tmp + "/rtsp_server.py", "8554", "udp")
    url = "rtsp://%s:8554/test" % LAN
    wait_for(lambda: box.lan("sh", "-c", "ss -ltn | grep -q ':8554 '").returncode == 0, 20, what="RTSP server")
    assert answer(box, "/set_playlist", [("uri0", url), ("uri0_cache", "300")]) == (OK, None)
    wait_for(lambda: "over rtsp" in box.log() or status(box)["frames_shown"] > 0, 20, what="RTSP opened")
    plays(box)
    pl = xml(api(box, "/get_playlist", method="GET"))
    assert pl[0].text == url and pl[0].get("cache") == "300"

    # the page's form with its URL field emptied stops playback: closed, cleared, not kept
    assert answer(box, "/set_playlist", [("uri0", ""), ("uri0_cache", "300"), ("uri0_audio", "1")]) == (OK, None)
    s0 = xml(api(box, "/get_status", method="GET")).find("s0")
    assert s0.findtext("alive") == "0" and not s0.findtext("uri"), etree.tostring(s0)
    assert not xml(api(box, "/get_playlist", method="GET"))[0].text
    assert ini(box)["rul0"] == ""

    assert answer(box, "/set_playlist", [("uri0", "ndi://camera")]) == ("failed", None)
    box.wait_log("set_playlist switch failed wnd:0 url:ndi://camera result:")
    a = status(box)["frames_shown"]
    wait_for(lambda: status(box)["frames_shown"] == a, 10, step=1, what="nothing shown")
    assert ini(box)["rul0"] == "ndi://camera"

    assert answer(box, "/set_playlist", [("uri0", "udp://@:5002")]) == (OK, None)
    plays(box)


def test_saving_the_playlist_with_a_stored_window_count_keeps_the_encoder(box):
    # A settings file written elsewhere says 2 windows; the tables hold one.
    box.write_file("/box/box.ini", "wndnum=2\n" + box.read_file("/box/box.ini").decode())
    boots = box.boots()
    box.exec("sh", "-c", "kill -9 $(pidof media_gateway)")
    wait_for(lambda: box.boots() > boots and "open uri wnd:0" in box.log(), 30,
             what="the program back with wndnum 2")
    assert ini(box)["wndnum"] == "2"
    plays(box)
    assert answer(box, "/set_playlist", [("uri0", "udp://@:5002")]) == (OK, None)
    b = status(box)["venc_frames"]
    wait_for(lambda: status(box)["venc_frames"] > b + 25, 30, step=0.3, what="the encoder running on")
    assert video(probe(box, "http://127.0.0.1:8000/0.ts")) == [("h264", 1280, 720)]
    assert ini(box)["wndnum"] == "1"


def test_set_vo_changes_the_hdmi_format_and_keeps_what_it_is_not_sent(box):
    assert status(box)["display"]["width"] == 1920
    assert answer(box, "/set_vo", [("vo", "720P_50")]) == (OK, None)
    d = status(box)["display"]
    assert (d["width"], d["height"], d["rate"]) == (1280, 720, 50)
    vo = xml(api(box, "/get_vo", method="GET"))
    assert vo.findtext("vo") == "720P_50" and vo.findtext("vo_cvbs") == "PAL"

    before = opens(box)
    assert answer(box, "/set_vo", [("Luma", "55")]) == (OK, None)   # picture only: no restart
    assert opens(box) == before and status(box)["display"]["width"] == 1280
    assert answer(box, "/set_vo", [("vo", "1080P_99"), ("Contrast", "45")]) == ("error", "vo")
    vo = xml(api(box, "/get_vo", method="GET"))
    assert (vo.findtext("vo"), vo.findtext("Luma"), vo.findtext("Contrast")) == ("720P_50", "55", "45")

    assert answer(box, "/set_vo", [("vo", "1080P_60")]) == (OK, None)
    assert status(box)["display"]["width"] == 1920
    plays(box)


def test_set_osd_text_shows_on_the_next_hdmi_snapshot(box):
    at = (300, 400)

    def red_pixels():
        box.soc("snapshot", "/tmp/pages.png", check=True)
        pic = Picture(to_raw(box, "/tmp/pages.png"))
        return pic.count(at[0], at[1], at[0] + 400, at[1] + 70, lambda p: near(p, (255, 0, 0), 8))

    assert red_pixels() == 0
    params = [("osd_0_enable", "1"), ("osd_0_type", "0"), ("osd_0_x", at[0]), ("osd_0_y", at[1]),
              ("osd_0_font_size", "48"), ("osd_0_color", 0xFF0000), ("osd_0_bcolor", "2"),
              ("osd_0_txt", "PAGE TEXT")]
    assert answer(box, "/set_osd", params) == (OK, None)
    wait_for(lambda: red_pixels() > 500, 10, step=0.3, what="the text on HDMI")
    assert xml(api(box, "/get_osd", method="GET")).findtext("osd_0_txt") == "PAGE TEXT"
    assert answer(box, "/set_osd", [("osd_0_enable", "0")]) == (OK, None)
    wait_for(lambda: red_pixels() == 0, 10, step=0.3, what="the text gone")


# Per setter, hostile values beside good ones: the good ones are stored and shown back as sent,
# the hostile ones refused by name, and the file gains no line.
HOSTILE = [
    ("/set_output", [("http_flv_uri", "/debug"), ("http_hls_uri", "/box.ini"), ("http_ts_uri", "/0.flv"),
                     ("rtsp_uri", "/live\r\nhtml_password=x"), ("srt_key", "short"),
                     ("multicast_ip", "238.0.0.9\nx=1"), ("venc_gop", "0"), ("multicast_port", "70000"),
                     ("whip_publish_token", "0"), ("whip_publish_server", "https://h/w?a=1&b=<'\">"),
                     ("webrtc_p2p_ws_url", "ws://" + "u" * 2050),
                     ("rtmp_publish_uri", "rtmp://%s/live/k?a=1&b=2" % LAN)],
     ["http_flv_uri", "http_hls_uri", "http_ts_uri", "rtsp_uri", "srt_key", "multicast_ip"],
     {"g0_s0_http_flv_uri": "/0.flv", "g0_s0_http_hls_uri": "/0.m3u8", "g0_s0_http_ts_uri": "/0.ts",
      "g0_s0_rtsp_uri": "/0", "g0_s0_srt_key": "5830172946", "g0_s0_multicast_ip": "238.0.0.1",
      "g0_s0_venc_gop": "25", "g0_s0_multicast_port": "1234", "g0_s0_webrtc_p2p_ws_url": "",
      "g0_s0_whip_publish_server": "https://h/w?a=1&b=<'\">",
      "g0_s0_rtmp_publish_uri": "rtmp://%s/live/k?a=1&b=2" % LAN},
     ("/get_output", {"whip_publish_server": "https://h/w?a=1&b=<'\">", "srt_key": "********"})),
    ("/set_osd", [("osd_1_txt", "x\r\nfrp_proxy_server_enable=1"), ("osd_2_txt", "<b> & \"q\" 'a'"),
                  ("osd_3_txt", "L" * 600), ("osd_2_x", "120")],
     ["osd_1_txt", "osd_3_txt"],
     {"osd1_txt": "", "osd2_txt": "<b> & \"q\" 'a'", "osd3_txt": "", "osd2_x": "120",
      "frp_proxy_server_enable": "0"},
     ("/get_osd", {"osd_2_txt": "<b> & \"q\" 'a'"})),
    ("/set_vo", [("vo", "<script>"), ("vo_cvbs", "NTSC\nx"), ("vo_source", "a\rb"), ("Hue", "40")],
     ["vo", "vo_cvbs", "vo_source"],
     {"hdmi_vo": "1080P_60", "cvbs_vo": "PAL", "Hue": "40"},
     ("/get_vo", {"Hue": "40", "vo": "1080P_60"})),
    ("/set_playlist", [("uri0", "udp://@:5002\nhtml_password=x"), ("uri0_cache", "5000")],
     ["uri0"],
     {"rul0": "udp://@:5002", "cache_ms0": "1000"},
     None),
]


@pytest.mark.parametrize("setter,params,refused,stored,shown", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_values_are_refused_and_the_good_ones_stored(box, setter, params, refused, stored, shown):
    keys_before = set(ini(box))
    text, names = answer(box, setter, params)
    assert text == "error" and sorted(names.split()) == sorted(refused)
    kv = ini(box)
    assert set(kv) == keys_before
    assert kv["html_password"] == "kestr"
    for k, v in stored.items():
        assert kv[k] == v, k
    if shown:
        page, want = shown
        root = xml(api(box, page, method="GET"))
        for k, v in want.items():
            assert root.findtext(k) == v, k


def test_racing_setters_leave_a_whole_file_that_survives_a_reboot(box):
    results = []

    def setter(i):
        if i % 2:
            r = api(box, "/set_osd", [("osd_3_txt", "racer %d" % i), ("osd_3_x", str(i))])
        else:
            r = api(box, "/set_output", [("webrtc_p2p_ws_max_viewers", str(1 + i % 16)),
                                         ("whip_publish_server", "https://w/%d" % i)])
        results.append(xml(r).text)

    threads = [threading.Thread(target=setter, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert results == [OK] * 20
    kv = ini(box)
    assert kv["osd3_txt"].startswith("racer ") and kv["osd3_x"] == kv["osd3_txt"].split()[1]
    assert kv["g0_s0_whip_publish_server"].startswith("https://w/")
    assert len(kv) > 200

    boots = box.boots()
    box.exec("sh", "-c", "reboot -f")
    wait_for(lambda: box.boots() > boots, 40, what="the device back after the reboot")
    up = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u", "kestr:kestr",
          "--max-time", "5", "http://127.0.0.1:8000/get_osd"]
    wait_for(lambda: box.exec(*up).stdout == "200", 30, step=0.5, what="the pages back")
    osd = xml(api(box, "/get_osd", method="GET"))
    assert osd.findtext("osd_3_txt") == kv["osd3_txt"]
    out = xml(api(box, "/get_output", method="GET"))
    assert out.findtext("whip_publish_server") == kv["g0_s0_whip_publish_server"]
    assert out.findtext("webrtc_p2p_http_max_clients") == "8"
    assert ini(box) == kv
