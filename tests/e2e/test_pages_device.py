# test_pages_device.py - the device, status, maintenance, network and upload pages end to end:
# curl with Digest (and -F uploads) inside the device, lxml on every XML answer, the fakes' records
# for what reached a command, and the emulated reboot that brings the settings back.
import json
import os
import subprocess
import tempfile
import time

import pytest
from lxml import etree

import rar_archive
from devbox import Devbox, wait_for

DEV = "192.168.1.169"
BASE = "http://127.0.0.1"
AUTH = ["--digest", "-u", "kestr:kestr"]
SOURCE = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
          "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25", "-t", "900",
          "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-bf", "0",
          "-b:v", "800k", "-f", "mpegts", "udp://%s:5002?pkt_size=1316" % DEV]
INI = {"rul0": "udp://@:5002", "cache_ms0": "200", "devicename": "first",
       "g0_s0_http_ts_enable": "1"}
FACTORY = {"devicename": "factory-name"}
STATUS_ELEMENTS = [
    "build", "version", "module", "kernel", "kernel_version", "devicename", "cpu", "debug", "log",
    "cpu_usage", "mem_free", "mem_total", "net_status", "systime", "runtime", "vo", "low_delay",
    "hdr_mod", "wndnum", "s0"]
S0_ELEMENTS = ["uri", "alive", "field_order", "codecid", "width", "height", "fps", "bps", "venc"]
VENC_ELEMENTS = [
    "enable", "codec", "width", "height", "framerate", "bitrate", "webrtc_preview_enable",
    "whip_publish_enable", "whip_publish_url", "whip_publish_connected", "webrtc_p2p_ws_enable",
    "webrtc_p2p_ws_url", "webrtc_p2p_ws_uuid", "webrtc_p2p_ws_connected", "webrtc_p2p_ws_viewers",
    "ts_url_enable", "ts_url", "hls_url_enable", "hls_url", "flv_url_enable", "flv_url",
    "rtsp_url_enable", "rtsp_url", "rtmp_url_enable", "rtmp_url", "rtmp_publish_url_enable",
    "rtmp_publish_url", "rtmp_status", "multicast_url_enable", "multicast_url", "srt_url_enable",
    "srt_url", "srt_publish_url_enable", "srt_publish_url", "srt_publish_status"]


@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="pages-")
    for name, kv in (("box.ini", INI), ("factory.ini", FACTORY)):
        with open(os.path.join(d, name), "w") as f:
            f.write("".join("%s=%s\n" % item for item in kv.items()))
    b = Devbox("pages", box_ini=d + "/box.ini", factory_ini=d + "/factory.ini")
    b.up()
    b.source = b.lan_popen(*SOURCE)
    yield b
    b.down()
    subprocess.run(["rm", "-rf", d])


def curl(box, path, *args, auth=True, timeout=60):
    r = box.exec("curl", "-s", "-H", "Expect:", "--max-time", "50", *(AUTH if auth else []), *args,
                 BASE + path, timeout=timeout, text=False)
    return r.stdout


def code(box, path, *args, auth=True):
    r = box.exec("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:",
                 "--max-time", "50", *(AUTH if auth else []), *args, BASE + path, timeout=60)
    return int(r.stdout or 0)


def xml(box, path, *args):
    return etree.fromstring(curl(box, path, *args))


def progress(box, sid):
    return curl(box, "/up_progress?id=" + sid).decode()


def box_listing(box):
    return box.exec("ls", "-la", "/box", "/tmp").stdout


def test_status_is_live_and_every_xml_answer_parses(box):
    def playing():
        s = xml(box, "/get_status")
        s0 = s.find("s0")
        return [s] if s0 is not None and s0.findtext("alive") == "1" and int(s0.findtext("bps")) > 0 else None
    first = wait_for(playing, 60, what="window 0 playing")[0]
    assert [c.tag for c in first] == STATUS_ELEMENTS
    s0 = first.find("s0")
    assert [c.tag for c in s0] == S0_ELEMENTS
    assert [c.tag for c in s0.find("venc")] == VENC_ELEMENTS
    assert (s0.findtext("width"), s0.findtext("height")) == ("640", "360")
    assert int(first.findtext("mem_total")) > int(first.findtext("mem_free")) > 0
    # the figures move as the device plays
    later = wait_for(lambda: (lambda s: [s] if s.findtext("runtime") != first.findtext("runtime")
                              and s.findtext("systime") != first.findtext("systime") else None)(
        xml(box, "/get_status")), 10, what="runtime moving")[0]
    assert int(later.find("s0").findtext("bps")) > 0
    # the CPU figure is measured between two reads
    cpus = {xml(box, "/get_status").findtext("cpu_usage") for _ in range(5)}
    assert any(int(c) > 0 for c in cpus), cpus
    for path in ("/get_version", "/get_hardware", "/get_deviceinfo", "/getrebootplan", "/findfiles",
                 "/onvifcrtsp", "/ndifind", "/get_net", "/get_sys", "/get_wifi", "/get_ap",
                 "/get_wifistatus", "/get_serial", "/get_frp", "/get_output", "/get_playlist"):
        assert xml(box, path) is not None, path


def test_uploads_without_credentials_write_nothing(box):
    box.write_file("/tmp/ten.ini", b"devicename=evil\n" + b"#" * (10 << 20))
    box.write_file("/tmp/small.ini", b"devicename=evil\n" + b"#" * 1024)
    before = box_listing(box)
    calls = len(box.calls())
    for args in (["-F", "upgrade=@/tmp/small.ini;filename=box.ini"],
                 ["-F", "upgrade=@/tmp/ten.ini;filename=box.ini"],
                 ["-H", "Transfer-Encoding: chunked", "-F", "upgrade=@/tmp/small.ini;filename=uk.rar"]):
        assert code(box, "/upload?id=anon", *args, auth=False) == 401, args
    assert progress(box, "anon") == "0"
    assert box_listing(box) == before
    assert b"evil" not in box.read_file("/box/box.ini")
    assert len(box.calls()) == calls   # no command ran (unrar, sh, reboot)


def test_firmware_progress_and_download(box):
    package = b"Rar!" + os.urandom(3 << 20)
    box.write_file("/tmp/pkg", package)
    seen = []
    p = box.exec_popen("curl", "-s", "-H", "Expect:", *AUTH, "--limit-rate", "1M",
                       "-F", "upgrade=@/tmp/pkg;filename=up_v7.rar", BASE + "/upload?id=fw")
    wait_for(lambda: seen.append(progress(box, "fw")) or seen[-1] == "1", 60, step=0.2,
             what="firmware progress to 1")
    p.communicate(timeout=30)
    values = [float(v) for v in seen]
    assert values == sorted(values) and values[-1] == 1.0 and any(0 < v < 1 for v in values), seen
    assert box.read_file("/box/up.rar") == package
    version = xml(box, "/get_version")
    assert version.findtext("upgrade_filename") == "up_v7.rar"
    assert curl(box, "/up.rar") == package
    head = box.exec("curl", "-s", "-D", "-", "-o", "/dev/null", *AUTH, BASE + "/up.rar").stdout
    assert 'filename="up_v7.rar"' in head
    # a package stored under the other name the device uses is offered as well
    box.exec("mv", "/box/up.rar", "/box/obj.rar", check=True)
    assert curl(box, "/up.rar") == package


# What the package's script sees, kept in /box since the reboot after it empties /tmp.
PACKAGE_SCRIPT = b"""for f in /tmp/uk.txt /tmp/tool /tmp/other /tmp/keep /box/outside; do
  echo "$f $(stat -c %a $f)"
done > /box/uk_seen
if [ -e /tmp/evil ] || [ -L /tmp/evil ]; then echo "link installed" >> /box/uk_seen; fi
cat /tmp/other /box/outside >> /box/uk_seen
/tmp/tool >> /box/uk_seen
"""


def test_maintenance_package_installs_only_its_own_files_then_reboots(box):
    box.write_file("/box/outside", b"secret\n", mode=0o600)
    box.write_file("/tmp/keep", b"not the package's\n", mode=0o600)
    box.write_file("/tmp/other", b"was here before\n", mode=0o600)
    package = rar_archive.archive(
        files=[("uk.txt", PACKAGE_SCRIPT, 0o644), ("tool", b"#!/bin/sh\necho tool ran\n", 0o600),
               ("other", b"from the package\n", 0o644)],
        links=[("evil", "/box/outside")])
    box.write_file("/tmp/pkg.rar", package)
    boots = box.boots()
    assert curl(box, "/upload?id=uk", "-F", "upgrade=@/tmp/pkg.rar;filename=uk.rar") == b"." * 10240
    wait_for(lambda: box.boots() > boots, 60, what="the reboot after the package's script")
    wait_for(lambda: code(box, "/get_deviceinfo") == 200, 60, what="the web server back")
    seen = box.read_file("/box/uk_seen").decode().splitlines()
    # its own files executable (the one already there replaced by the package's), the link
    # left behind, nothing else changed mode
    assert seen == ["/tmp/uk.txt 755", "/tmp/tool 755", "/tmp/other 755", "/tmp/keep 600",
                    "/box/outside 600", "from the package", "secret", "tool ran"], seen
    unrar = [c["argv"] for c in box.calls("unrar")]
    assert unrar[-1] == ["/box/unrar", "x", "-o+", "/tmp/uk.rar", "/tmp/.uk/"]
    assert any(c["argv"][1:] == ["-f"] and c["boot"] == boots for c in box.calls("reboot"))
    box.exec("rm", "-f", "/box/uk_seen", "/box/outside")


def test_png_logo_is_converted_and_only_a_small_enough_picture_replaces_the_logo(box):
    def upload(name, size):
        png = "/tmp/%s_src.png" % name
        box.exec("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=%s" % size, "-frames:v", "1", png, check=True, timeout=60)
        # one upload at a time: one that came while the worker was busy fails and is sent again
        for attempt in range(20):
            sid = "png_%s_%d" % (name, attempt)
            assert curl(box, "/upload?id=" + sid, "-F", "upgrade=@%s;filename=%s.png" % (png, name)) == \
                b"." * 10240
            done = wait_for(lambda: progress(box, sid) in ("1", "-1") and progress(box, sid), 30,
                            what="%s written" % name)
            if done == "1":
                return
            time.sleep(0.2)
        raise AssertionError("%s never written" % name)
    upload("logo2", "320x180")    # 57600 pixels: becomes the logo
    upload("logo3", "640x360")    # 230400 pixels: converted, but no logo
    upload("logo1", "64x64")      # taken only once the worker is done with logo3
    wait_for(lambda: box.exec("test", "-s", "/box/logo1.bmp").returncode == 0, 30, what="the last logo")
    assert [c["argv"][1:] for c in box.calls("png2bmp")][-3:] == \
        [["/tmp/%s.png" % n, "/tmp/%s.bmp" % n] for n in ("logo2", "logo3", "logo1")]
    bmp = box.read_file("/box/logo2.bmp")
    assert bmp[:2] == b"BM" and bmp[18:26] == (320).to_bytes(4, "little") + (180).to_bytes(4, "little")
    assert bmp[28] == 24   # bits per pixel
    assert box.exec("test", "-s", "/tmp/logo3.bmp").returncode == 0   # the converter's picture
    assert box.exec("test", "-e", "/box/logo3.bmp").returncode != 0   # too many pixels: no logo
    box.exec("rm", "-f", "/box/logo1.bmp", "/box/logo2.bmp")


HOSTILE = [";reboot", "$(reboot)", "`reboot`", "\nhtml_password=x", "&& reboot", "|reboot"]
GOOD = [
    ("/set_net", "ip", "192.168.1.169"), ("/set_net", "dns0", "192.168.1.1"),
    ("/set_net", "ntp_server", "pool.ntp.org"), ("/set_net", "mac", "02:11:22:33:44:55"),
    ("/set_serial", "serial_ip", "192.168.1.1"), ("/set_serial", "serial_port", "4001"),
    ("/set_frp", "server_addr", "frp.example.com"), ("/set_frp", "server_port", "7000"),
    ("/set_frp", "local_ip0", "127.0.0.1"), ("/set_wifi", "wifi_hostap_essid", "unit"),
]


def test_setters_store_the_good_values_and_no_hostile_byte(box):
    port_line = [l for l in box.read_file("/box/box.ini").decode().splitlines() if l.startswith("http_port=")]
    for page, name, value in GOOD:
        out = curl(box, page, "--data-urlencode", "%s=%s" % (name, value)).decode()
        assert "<return>ok</return>" in out, (page, name, out)
    ini = box.read_file("/box/box.ini").decode()
    for page, name, value in GOOD[:-1]:   # no WiFi interface: the WiFi page stores nothing
        assert "=%s\n" % value in ini, (name, value)
    calls_before = len(box.calls())
    for page, name, value in GOOD:
        for bad in HOSTILE:
            out = curl(box, page, "--data-urlencode", "%s=%s%s" % (name, value, bad)).decode()
            etree.fromstring(out.encode())
            assert "reboot" not in out and "html_password=x" not in out, out
    ini = box.read_file("/box/box.ini").decode()
    for bad in HOSTILE:
        assert bad.strip() not in ini, bad
    for rec in box.calls()[calls_before:]:
        text = json.dumps(rec.get("argv", []))
        for bad in HOSTILE:
            assert bad.strip() not in text, rec
    for port in ("554", "70000", "0"):
        assert "failed" in curl(box, "/set_net", "-d", "http_port=" + port).decode(), port
    now = [l for l in box.read_file("/box/box.ini").decode().splitlines() if l.startswith("http_port=")]
    assert now == port_line


# One change per setter that saves the settings.
SAVERS = [("/set_net", [("dns0", "192.168.1.53")]), ("/set_wifi", [("wifi_enable", "1")]),
          ("/set_serial", [("serial_port", "4002")]), ("/set_frp", [("server_port", "7001")]),
          ("/set_sys", [("udp_ttl", "32")]), ("/setrebootplan", [("enable", "0"), ("time", "200")]),
          ("/set_deviceinfo", [("devicename", "boxfull")]),
          ("/set_pwd", [("pwd_old", "kestr"), ("pwd_new", "n3w-pass")])]


def fill_box(box):
    """/box (a tmpfs) made full: its size cut to what it holds plus a little, the rest written."""
    used = int(box.exec("du", "-sk", "/box", check=True).stdout.split()[0])
    box.exec("/usr/bin/mount", "-o", "remount,size=%dk" % (used + 256), "/box", check=True)
    box.exec("sh", "-c", "dd if=/dev/zero of=/box/fill bs=4k 2>/dev/null; true", check=True)
    assert box.exec("sh", "-c", "echo x > /box/probe").returncode != 0, "/box is not full"


def test_setters_answer_failed_while_the_box_is_full(box):
    before = box.read_file("/box/box.ini")
    fill_box(box)
    try:
        for page, params in SAVERS:
            out = curl(box, page, *[a for k, v in params for a in ("--data-urlencode", "%s=%s" % (k, v))]).decode()
            assert "failed</return>" in out, (page, out)
        assert box.read_file("/box/box.ini") == before   # the old file, whole
        assert code(box, "/get_deviceinfo") == 200        # the old password still logs in
    finally:
        box.exec("rm", "-f", "/box/fill", check=True)
        box.exec("/usr/bin/mount", "-o", "remount,size=256m", "/box", check=True)
    # with room again the same changes are taken and kept (the name as the next test wants it)
    for page, params in SAVERS[:-2] + [("/set_deviceinfo", [("devicename", "first")])] + SAVERS[-1:]:
        out = curl(box, page, *[a for k, v in params for a in ("--data-urlencode", "%s=%s" % (k, v))]).decode()
        assert "<return>ok</return>" in out, (page, out)
    saved = "\n" + box.read_file("/box/box.ini").decode()
    out = curl(box, "/set_pwd", "-u", "kestr:n3w-pass", "-d", "pwd_old=n3w-pass", "-d", "pwd_new=kestr")
    assert b"<return>ok</return>" in out, out
    for line in ("dns0=192.168.1.53", "udp_ttl=32", "html_password=n3w-pass", "schedule_restart_time=200",
                 "serial_port=4002", "frp_proxy_server_port=7001", "devicename=first"):
        assert "\n%s\n" % line in saved, line


def test_settings_upload_applied_after_reboot_and_reset(box):
    ini = box.read_file("/box/box.ini").decode().replace("devicename=first", "devicename=uploaded")
    box.write_file("/tmp/new.ini", ini)
    out = curl(box, "/upload?id=ini", "-F", "upgrade=@/tmp/new.ini;filename=box.ini")
    assert out == b"." * 10240
    wait_for(lambda: progress(box, "ini") == "1", 20, what="settings upload done")
    boots = box.boots()
    assert xml(box, "/reboot").findtext("status") == "ok"
    wait_for(lambda: box.boots() > boots, 30, what="the reboot")
    wait_for(lambda: code(box, "/get_deviceinfo") == 200, 60, what="the web server back")
    assert xml(box, "/get_deviceinfo").findtext("devicename") == "uploaded"
    assert [r for r in box.calls("reboot") if "-d" in r.get("argv", [])], "reboot -f -d 3"

    boots = box.boots()
    assert xml(box, "/reset").findtext("status") == "ok"
    assert xml(box, "/get_deviceinfo").findtext("devicename") == "factory-name"
    wait_for(lambda: box.boots() > boots, 30, what="the reboot after reset")
    wait_for(lambda: code(box, "/get_deviceinfo") == 200, 60, what="the web server back")
    assert xml(box, "/get_deviceinfo").findtext("devicename") == "factory-name"
