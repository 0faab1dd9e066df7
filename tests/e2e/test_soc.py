# The soft SoC's control channel in a running device: `devbox soc NAME status|snapshot|hdmi|fail`.
import json

import pytest


@pytest.fixture(scope="module")
def box():
    from devbox import Devbox
    b = Devbox("soc")
    b.up()
    yield b
    b.down()


def status(box):
    r = box.soc("status", check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_status_is_one_json_line(box):
    r = box.soc("status", check=True)
    lines = r.stdout.strip().splitlines()
    assert len(lines) == 1
    s = json.loads(lines[0])
    for key in ("frames_decoded", "frames_shown", "audio_ms", "venc_units", "buffers", "hdmi", "display"):
        assert key in s, key
    assert s["hdmi"]["connected"] is True


def test_snapshot_is_a_png_of_the_output_size(box):
    box.soc("snapshot", "/tmp/snap.png", check=True)
    size = status(box)["display"]
    r = box.exec("ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                 "-of", "csv=p=0", "/tmp/snap.png", check=True)
    assert r.stdout.strip() == "png,%d,%d" % (size["width"], size["height"])


def test_hdmi_plug_events_change_the_sink(box):
    box.soc("hdmi", "unplug", check=True)
    assert status(box)["hdmi"]["connected"] is False
    box.soc("hdmi", "dvi", check=True)
    s = status(box)
    assert s["hdmi"]["connected"] is True and s["hdmi"]["sink"] == "dvi"
    box.soc("hdmi", "plug", check=True)
    assert status(box)["hdmi"]["sink"] == "hdmi"


def test_bad_commands_fail_with_a_message(box):
    r = box.soc("fail", "no_such_call", "1")
    assert r.returncode != 0 and "unknown call" in r.stdout
    r = box.soc("frobnicate")
    assert r.returncode != 0 and r.stdout.startswith("error")
    assert box.soc("fail", "av_put_buf", "0x80510003").returncode == 0
