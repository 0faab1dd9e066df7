# test_audio.py - sound through a playing device: the MPEG-TS outputs (UDP multicast into the lan,
# HTTP inside the device) carry AAC-LC 48 kHz stereo at the set bit rate, in step with the picture
# at the start, after a 2 s hole in the input's sound and after five minutes; an input without
# sound keeps the picture going and the program's memory and threads flat.
# Step is measured on content: the input flashes the picture white and beeps at each whole second,
# the output's flash frames and beep onsets are located by their timestamps.
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import pytest

from devbox import Devbox, wait_for

DEV = "192.168.1.169"
UDP_OUT = "udp://238.0.0.1:1234?timeout=15000000"
HTTP_TS = "http://127.0.0.1:8000/0.ts"
GAP_AT = 40          # s of input time at which its sound stops for 2 s
RUN_S = 300
MAX_OFFSET = 0.050   # s between a flash and its beep
BITRATE = 128000     # the device's AAC bit rate

INI = {
    "rul0": "udp://@:5002",
    "cache_ms0": "200",
    "audio_enable0": "1",
    "g0_s0_http_ts_enable": "1",
    "g0_s0_multicast_enable": "1",
    "rtp_multicast": "0",
}

FLASH_VIDEO = ("color=c=black:s=640x360:r=25,"
               "drawbox=x=0:y=0:w=iw:h=ih:c=white:t=fill:enable='lt(mod(t\\,1)\\,0.2)'")
# A beep over a quiet hiss: the hiss keeps the encoder at its full bit rate between beeps.
BEEP = ("sine=frequency=1000:sample_rate=48000,volume=0:enable='gte(mod(t\\,1)\\,0.2)'[b];"
        "anoisesrc=sample_rate=48000:amplitude=0.02[n];[b][n]amix=inputs=2:normalize=0")


def source(seconds, audio):
    """ffmpeg sending H.264 (+ AAC when audio is a lavfi graph) to the device for seconds."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
           "-f", "lavfi", "-i", FLASH_VIDEO]
    if audio:
        cmd += ["-f", "lavfi", "-i", audio]
    cmd += ["-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
            "-g", "25", "-bf", "0"]
    cmd += ["-c:a", "aac", "-b:a", "96k"] if audio else []
    return cmd + ["-f", "mpegts", "udp://%s:5002?pkt_size=1316" % DEV]


def make_box(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    with open(d + "/box.ini", "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in INI.items()))
    b = Devbox("aud", box_ini=d + "/box.ini")
    b.workdir = d
    b.up()
    return b


def drop_box(b):
    b.down()
    shutil.rmtree(b.workdir, ignore_errors=True)


TS_CAPTURE = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ts_capture.py")).read()


def capture_ts(run, args, seconds, path, gap=None):
    """An output's bytes as a client gets them, until they span seconds of the picture's media
    time (or, with gap, until a hole of more than gap seconds in the sound shows)."""
    extra = ["--audio-gap", str(gap)] if gap else []
    r = run("/usr/bin/python3", "-c", TS_CAPTURE, *args, "-", str(seconds), *extra, text=False,
            timeout=seconds * 3 + 60)
    with open(path, "wb") as f:
        f.write(r.stdout)
    summary = json.loads(r.stderr.decode().strip().splitlines()[-1])
    assert summary["stopped_by"] in ("span", "gap"), (path, summary)
    return path


def capture_udp(box, seconds, path, gap=None):
    """The multicast output as it arrives in the lan."""
    return capture_ts(box.lan, ["udp", "238.0.0.1", "1234"], seconds, path, gap)


def capture_http(box, seconds, path):
    """A fresh HTTP-TS client's bytes."""
    return capture_ts(box.exec, ["http", "127.0.0.1", "8000", "/0.ts"], seconds, path)


def ffprobe_json(*args):
    r = subprocess.run(["ffprobe", "-v", "error", "-of", "json"] + list(args),
                       capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout or "{}")


def packets(path):
    j = ffprobe_json("-show_entries", "packet=codec_type,pts_time,size", path)
    out = {"audio": [], "video": []}
    for p in j.get("packets", []):
        if p.get("codec_type") in out and "pts_time" in p:
            out[p["codec_type"]].append((float(p["pts_time"]), int(p.get("size", 0))))
    return out


def whole_adts_frames(path):
    """Cuts path after its last whole ADTS frame: a capture stops in the middle of one."""
    with open(path, "rb") as f:
        data = f.read()
    end = 0
    while end + 7 <= len(data) and data[end] == 0xFF and data[end + 1] & 0xF0 == 0xF0:
        length = ((data[end + 3] & 3) << 11) | (data[end + 4] << 3) | (data[end + 5] >> 5)
        if length < 7 or end + length > len(data):
            break
        end += length
    with open(path, "wb") as f:
        f.write(data[:end])


def decode_errors(path, stream):
    """ffmpeg's exit code and error messages decoding one stream ("a" or "v") of path. Sound is
    first copied out on its own: a capture joined mid-picture has video the probe cannot read."""
    if stream == "a":
        adts = path + ".aac"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", path, "-map", "0:a",
                        "-c", "copy", "-f", "adts", adts], capture_output=True, timeout=60)
        whole_adts_frames(adts)
        path = adts
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:" + stream,
                        "-f", "null", "-"], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stderr.strip()


# What a decoder says of the pictures before the first key frame of a capture joined midway.
JOIN_MESSAGES = ("non-existing PPS", "decode_slice_header error", "no frame!",
                 "Last message repeated")


def video_faults(err):
    return [l for l in err.splitlines() if not any(m in l for m in JOIN_MESSAGES)]


def flashes_and_beeps(path):
    """Times (s, the stream's own timestamps) at which the picture turns white and a beep starts."""
    graph = ("movie=%s:s=dv+da[v][a];[v]signalstats[out0];"
             "[a]silencedetect=n=-26dB:d=0.3[out1]" % path)
    j = ffprobe_json("-f", "lavfi", "-i", graph, "-show_entries",
                     "frame=media_type,pts_time:frame_tags=lavfi.signalstats.YAVG,"
                     "lavfi.silence_end,lavfi.silence_duration")
    flashes, beeps, bright = [], [], None
    for f in j.get("frames", []):
        tags = f.get("tags", {})
        if f.get("media_type") == "video" and "lavfi.signalstats.YAVG" in tags:
            now = float(tags["lavfi.signalstats.YAVG"]) > 128
            if now and bright is False:
                flashes.append(float(f["pts_time"]))
            bright = now
        elif "lavfi.silence_end" in tags:
            beeps.append(float(tags["lavfi.silence_end"]))
    return flashes, beeps


def av_offset(path):
    """Median beep-minus-flash of every flash with a beep within half a second, and their count."""
    flashes, beeps = flashes_and_beeps(path)
    diffs = []
    for t in flashes:
        near = [b - t for b in beeps if abs(b - t) < 0.5]
        if near:
            diffs.append(min(near, key=abs))
    return (statistics.median(diffs) if diffs else None), len(diffs), flashes, beeps


def first_offset(pk):
    """First audio timestamp minus first video timestamp."""
    return pk["audio"][0][0] - pk["video"][0][0]


def audio_bitrate(pk):
    a = pk["audio"]
    span = a[-1][0] - a[0][0]
    # ADTS headers (7 bytes a frame) are not part of the coded rate.
    return sum(size - 7 for _, size in a[:-1]) * 8 / span


def stream_params(path):
    j = ffprobe_json("-show_entries", "stream=codec_type,codec_name,profile,sample_rate,channels",
                     path)
    return [s for s in j.get("streams", []) if s.get("codec_type") == "audio"]


def wait_encoding(box):
    def ready():
        r = box.exec("ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries",
                     "stream=codec_name", "-of", "csv", HTTP_TS, timeout=30)
        return "aac" in r.stdout and "h264" in r.stdout
    wait_for(ready, 60, step=1, what="H.264 and AAC from the device\n" + box.log()[-3000:])


def check_window(box, name, figures):
    """Both outputs over 7 s of media: AAC-LC 48 kHz stereo at the bit rate, decodable, in step."""
    for where, capture in (("udp", capture_udp), ("http", capture_http)):
        path = capture(box, 7, os.path.join(box.workdir, "%s-%s.ts" % (name, where)))
        what = "%s %s" % (where, name)
        params = stream_params(path)
        assert params and params[0].get("codec_name") == "aac", (what, params)
        assert (params[0].get("profile"), params[0].get("sample_rate"),
                params[0].get("channels")) == ("LC", "48000", 2), (what, params)
        rc, err = decode_errors(path, "a")
        assert rc == 0 and not err, (what, err[-2000:])
        pk = packets(path)
        assert pk["audio"] and pk["video"], (what, {k: len(v) for k, v in pk.items()})
        rate = audio_bitrate(pk)
        assert abs(rate - BITRATE) < BITRATE * 0.1, (what, rate)
        offset, pairs, flashes, beeps = av_offset(path)
        assert pairs >= 4, (what, flashes, beeps)
        assert abs(offset) <= MAX_OFFSET, (what, offset, flashes, beeps)
        row = {"offset_ms": round(offset * 1000, 1), "pairs": pairs,
               "first_a_minus_v_ms": round(first_offset(pk) * 1000, 1),
               "audio_kbps": round(rate / 1000, 1)}
        rc, err = decode_errors(path, "v")
        # The picture only has to carry the flashes here; a reference now and then lost under
        # load is the video path's matter, not the sound's.
        assert rc == 0 and len(video_faults(err)) <= 5, (what, err[-2000:])
        figures[what] = row


@pytest.fixture(scope="module")
def figures():
    rows = {}
    yield rows
    for k, v in rows.items():
        print("%-22s %s" % (k, v))


def test_sound_stays_with_the_picture_across_a_gap_and_five_minutes(figures):
    """The one long test: about five minutes of media with a hole in the sound."""
    box = make_box("audio-")
    try:
        gap = BEEP + ",aselect='not(between(t\\,%d\\,%d))'" % (GAP_AT, GAP_AT + 2)
        started = time.monotonic()
        src = box.lan_popen(*source(RUN_S + 30, gap))
        wait_encoding(box)
        check_window(box, "start", figures)
        # The hole itself: the output's sound pauses too, it is not stretched over it. Captured
        # from a little before it until the hole shows (or 20 s of picture went by without one).
        time.sleep(max(0, GAP_AT - 5 - (time.monotonic() - started)))
        hole = packets(capture_udp(box, 20, os.path.join(box.workdir, "hole.ts"), gap=1.5))["audio"]
        steps = [b[0] - a[0] for a, b in zip(hole, hole[1:])]
        assert steps and max(steps) > 1.5, steps
        figures["hole"] = {"longest_audio_step_s": round(max(steps), 3)}
        time.sleep(3)
        check_window(box, "after-gap", figures)
        time.sleep(max(0, RUN_S - 10 - (time.monotonic() - started)))
        check_window(box, "end", figures)
        assert src.poll() is None, "the source stopped early"
    finally:
        drop_box(box)


def media_gateway_status(box):
    r = box.exec("sh", "-c", "cat /proc/$(pidof media_gateway)/status")
    fields = dict(l.split(":", 1) for l in r.stdout.splitlines() if ":" in l)
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def test_input_without_sound_keeps_the_picture_and_flat_memory():
    box = make_box("silent-")
    try:
        box.lan_popen(*source(120, None))
        for url, run in ((HTTP_TS, box.exec), (UDP_OUT, box.lan)):
            def video():
                r = run("ffprobe", "-v", "error", "-rw_timeout", "10000000",
                        "-show_entries", "stream=codec_name", "-of", "csv", url, timeout=40)
                return "h264" in r.stdout
            wait_for(video, 60, step=1, what="video from %s\n%s" % (url, box.log()[-3000:]))
        time.sleep(5)
        samples = []
        for _ in range(7):
            samples.append(media_gateway_status(box))
            time.sleep(5)
        rss = [s[0] for s in samples]
        threads = [s[1] for s in samples]
        assert max(rss) - rss[0] < 4096, samples
        assert len(set(threads)) == 1, samples
        pk = packets(capture_http(box, 4, os.path.join(box.workdir, "silent.ts")))
        assert len(pk["video"]) >= 50, {k: len(v) for k, v in pk.items()}
    finally:
        drop_box(box)
