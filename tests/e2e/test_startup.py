# Start-up of the real program in a device: the banner line, the settings written back whole, the
# load order of factory and settings files, and the refusal to run outside a devbox.
import os
import re
import subprocess
import tempfile

from devbox import wait_for

BUILD = os.environ.get("MG_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))


def box_ini(box):
    lines = box.read_file("/box/box.ini").decode().split("\n")
    assert lines[-1] == ""
    return [line.split("=", 1) for line in lines[:-1]]


def test_banner_and_complete_settings_file(devbox_factory):
    box = devbox_factory("start", identity="0102030400060708")
    first = box.read_file("/tmp/web/log").decode().split("\r\n")[0]
    assert re.fullmatch(r"\w{3}, \w{3} \d\d \d{4} \d\d:\d\d:\d\d GMT  "
                        r"Build: \w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4} Version:4\.9\.3 \n", first), first

    settings = box_ini(box)
    keys = [k for k, _ in settings]
    values = dict(settings)
    # The first and last blocks of the save order, and the doubled second copies.
    assert keys[:5] == ["devicename", "upgrade_filename", "upgrade_encrypted", "showip",
                        "shownosingle"]
    assert keys[-4:] == ["frp_proxy_chn3_type", "frp_proxy_chn3_local_ip",
                         "frp_proxy_chn3_local_port", "frp_proxy_chn3_remote_port"]
    assert keys.count("ntp_enable") == 2 and keys.count("ntp_server") == 2
    assert "wifi_enable" not in keys          # the device has no wlan0
    assert values["devicename"] == "3798-1800"
    assert values["mac"] == "00:04:14:06:07:08"
    assert values["http_port"] == "8000"
    assert values["g0_s0_http_ts_uri"] == "/0.ts"
    assert values["rul0"] == "http://192.168.1.168/0.qvb"


def test_factory_then_box_file_then_clamps(devbox_factory, tmp_path):
    factory = tmp_path / "factory.ini"
    factory.write_text("http_port=8100\r\ncache_ms0=5\r\nhtml_password=fromfactory\r\n")
    box_file = tmp_path / "box.ini"
    box_file.write_text("http_port=8200\nipv6_mode=7\ng0_s0_webrtc_p2p_http_max_clients=17\n"
                        "g0_s0_venc_codec=36\ng0_s0_http_flv_enable=1\nplaykey=1\n")
    box = devbox_factory("order", factory_ini=str(factory), box_ini=str(box_file))
    values = dict(box_ini(box))
    assert values["http_port"] == "8200"
    assert values["html_password"] == "fromfactory"
    assert values["cache_ms0"] == "100"
    assert values["ipv6_mode"] == "0"
    assert values["g0_s0_webrtc_p2p_http_max_clients"] == "4"
    assert values["g0_s0_http_flv_enable"] == "0"
    assert "playkey" not in values
    # The start says which lines of the settings file its save dropped, once.
    log = box.read_file("/tmp/web/log").decode()
    assert log.count("settings: /box/box.ini holds playkey, read but never saved") == 1, log

    # Without the key in the box file the factory value counts, after an emulated reboot.
    box.write_file("/box/box.ini", "".join(f"{k}={v}\n" for k, v in values.items()
                                           if k != "http_port"))
    box.exec("reboot", "-f")
    wait_for(lambda: box.boots() == 2 and "http_port" in dict(box_ini(box)), what="the new save")
    assert dict(box_ini(box))["http_port"] == "8100"


def test_program_refuses_to_run_on_the_host():
    with tempfile.TemporaryDirectory() as cwd:
        # The program loads its ONVIF client library from ./lib/ as on the device.
        os.symlink(os.path.join(BUILD, "lib"), os.path.join(cwd, "lib"))
        r = subprocess.run([os.path.join(BUILD, "media_gateway")], cwd=cwd, capture_output=True,
                           text=True, timeout=10)
        assert r.returncode != 0
        assert "devbox/devbox up" in r.stderr
        assert r.stderr.count("\n") == 1
        assert os.listdir(cwd) == ["lib"]
