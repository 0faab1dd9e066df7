# test_tsmux.py - the program's own MPEG-TS multiplexer on the main TS output (hls_tsmux=1): a
# minute of HTTP-TS and of the multicast output, captured at once, is read by ffprobe, decodes
# without a message from its first key frame, keeps sound in step with the picture, passes our
# packet checker, and cuts into HLS segments that decode as well.
import os
import shutil
import subprocess
import tempfile
import threading

import pytest

import ts_check
from devbox import Devbox
from test_audio import BEEP, MAX_OFFSET, av_offset, capture_http, capture_udp, source, wait_encoding
from test_outputs import assert_720p25_with_aac, probe, write_ini

SECONDS = 60
# Decoding stops short of the capture's end: the capture cuts the last packets in the middle.
DECODE_S = SECONDS - 8
INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_http_ts_enable": "1",
    "g0_s0_multicast_enable": "1",
    "rtp_multicast": "0",
}
# The setting is read from the factory file and never saved to box.ini.
FACTORY = {"hls_tsmux": "1"}

@pytest.fixture(scope="module")
def box():
    d = tempfile.mkdtemp(prefix="tsmux-")
    write_ini(d + "/box.ini", INI)
    write_ini(d + "/factory.ini", FACTORY)
    b = Devbox("tsm", box_ini=d + "/box.ini", factory_ini=d + "/factory.ini")
    b.workdir = d
    b.up()
    b.lan_popen(*source(SECONDS + 120, BEEP))
    try:
        wait_encoding(b)
        yield b
    finally:
        b.down()
        shutil.rmtree(d, ignore_errors=True)


def capture_both(box):
    """A minute of media time of HTTP-TS (a fresh client in the device) and of the multicast
    output (the lan), captured at once."""
    http, udp = os.path.join(box.workdir, "http.ts"), os.path.join(box.workdir, "udp.ts")
    errors = []

    def run(fn):
        try:
            fn()
        except Exception as e:    # reported below, with the other capture's outcome
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=(fn,))
               for fn in (lambda: capture_http(box, SECONDS, http),
                          lambda: capture_udp(box, SECONDS, udp))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return {"http": http, "udp": udp}


def from_first_key_frame(path):
    """The capture from its first key frame, behind the tables: a viewer joins mid-picture, and
    what comes before the first key frame cannot be decoded by anyone."""
    clean = ts_check.first_key_frame(open(path, "rb").read())
    assert clean is not None, "no key frame in " + path
    out = path + ".key.ts"
    with open(out, "wb") as f:
        f.write(clean)
    return out


def host(*cmd, timeout=60):
    return subprocess.run(list(cmd), capture_output=True, text=True, timeout=timeout)


def ffmpeg_messages(*args):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"] + list(args),
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stderr.strip()


@pytest.fixture(scope="module")
def captures(box):
    return capture_both(box)


@pytest.mark.parametrize("where", ["http", "udp"])
def test_a_minute_is_sound_packet_by_packet(captures, where):
    data = open(captures[where], "rb").read()
    report = ts_check.check(data)
    assert ts_check.problems(report) == [], (where, ts_check.problems(report))
    # The own multiplexer's identifiers: PMT 66, H.264 68 with the PCR, AAC 69, the versions of a
    # fresh multiplexer with two streams, one program and no SDT.
    assert report.pmt_pid == 66 and report.pcr_pid == 68, (where, report.pmt_pid, report.pcr_pid)
    assert report.streams == {68: 0x1B, 69: 0x0F}, (where, report.streams)
    assert report.pat_versions == {3} and report.pmt_versions == {11}, (where, report.pat_versions,
                                                                      report.pmt_versions)
    pids = {((data[k + 1] & 0x1F) << 8) | data[k + 2] for k in range(0, len(data) - 187, 188)}
    assert pids == {0, 66, 68, 69}, (where, sorted(pids))
    video = report.pts[68]
    assert (video[-1][1] - video[0][1]) / 90000.0 >= SECONDS - 5, (where, len(video))


@pytest.mark.parametrize("where", ["http", "udp"])
def test_a_minute_decodes_without_a_message_with_sound_in_step(captures, where):
    assert_720p25_with_aac(probe(host, captures[where]), where)
    clean = from_first_key_frame(captures[where])
    rc, err = ffmpeg_messages("-i", clean, "-t", str(DECODE_S), "-f", "null", "-")
    assert rc == 0 and err == "", (where, err[-3000:])
    offset, pairs, flashes, beeps = av_offset(clean)
    assert pairs >= SECONDS - 10, (where, pairs, flashes[:5], beeps[:5])
    assert abs(offset) <= MAX_OFFSET, (where, offset)


def test_hls_segments_cut_from_it_decode(captures, tmp_path):
    clean = from_first_key_frame(captures["http"])
    playlist = str(tmp_path / "cut.m3u8")
    rc, err = ffmpeg_messages("-i", clean, "-t", str(DECODE_S), "-c", "copy", "-f", "hls", "-hls_time", "4",
                              "-hls_list_size", "0", playlist)
    assert rc == 0 and err == "", err[-3000:]
    segments = sorted(p for p in os.listdir(tmp_path) if p.endswith(".ts"))
    assert len(segments) >= DECODE_S // 4 - 2, segments
    rc, err = ffmpeg_messages("-i", playlist, "-f", "null", "-")
    assert rc == 0 and err == "", err[-3000:]
    for name in (segments[0], segments[len(segments) // 2]):
        assert_720p25_with_aac(probe(host, str(tmp_path / name)), name)
