# webrtc_browser.py - headless Chromium as a viewer of a device: serves webrtc_page.html from an
# origin of its own, opens it, and watches what the page's <video> shows and plays: frames
# presented (requestVideoFrameCallback) with their media time, the picture's brightness drawn on a
# canvas, and the sound through an AudioContext analyser. Prints the figures as one JSON line once
# MEDIA_SECONDS of media have been presented (or the page failed, or TIMEOUT passed).
#   webrtc_browser.py API_URL MEDIA_SECONDS [--timeout S] [--host ADDR] [--user U] [--pass P]
import argparse
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

HERE = os.path.dirname(os.path.abspath(__file__))

# What a person looking and listening would notice, kept in window.seen.
WATCH = r"""
const v = document.getElementById("v");
const seen = window.seen = {presented: 0, first_media: null, last_media: null, width: 0, height: 0,
                            lumas: [], flashes: 0, audio_blocks: 0, loud_blocks: 0, beeps: 0,
                            peak: 0, audio_state: "none"};
const canvas = document.createElement("canvas");
canvas.width = 16; canvas.height = 9;
const g = canvas.getContext("2d", {willReadFrequently: true});
let bright = false;
function frame(now, meta) {
  seen.presented = meta.presentedFrames;
  seen.width = meta.width; seen.height = meta.height;
  if (seen.first_media === null) seen.first_media = meta.mediaTime;
  seen.last_media = meta.mediaTime;
  g.drawImage(v, 0, 0, canvas.width, canvas.height);
  const px = g.getImageData(0, 0, canvas.width, canvas.height).data;
  let sum = 0;
  for (let i = 0; i < px.length; i += 4) sum += (px[i] + px[i + 1] + px[i + 2]) / 3;
  const luma = sum / (px.length / 4);
  if (seen.lumas.length < 400) seen.lumas.push(Math.round(luma));
  const b = luma > 128;
  if (b && !bright) seen.flashes++;
  bright = b;
  v.requestVideoFrameCallback(frame);
}
v.requestVideoFrameCallback(frame);
let listening = false;
function listen() {
  const s = v.srcObject;
  if (listening || !s || s.getAudioTracks().length === 0) return;
  listening = true;
  const ctx = new AudioContext();
  const an = ctx.createAnalyser();
  an.fftSize = 2048;
  ctx.createMediaStreamSource(s).connect(an);
  const buf = new Float32Array(an.fftSize);
  let loud = false;
  setInterval(() => {
    seen.audio_state = ctx.state;
    an.getFloatTimeDomainData(buf);
    let peak = 0;
    for (const x of buf) peak = Math.max(peak, Math.abs(x));
    seen.audio_blocks++;
    seen.peak = Math.max(seen.peak, peak);
    const l = peak > 0.05;
    if (l) seen.loud_blocks++;
    if (l && !loud) seen.beeps++;
    loud = l;
  }, 40);
}
setInterval(listen, 100);
"""

REPORT = r"""
const done = arguments[arguments.length - 1];
(async () => {
const seen = Object.assign({}, window.seen || {});
seen.state = window.viewer ? window.viewer.state : "no page";
seen.paused = document.getElementById("v").paused;
const pc = window.viewer && window.viewer.pc;
if (pc) {
  const stats = await pc.getStats();
  stats.forEach((s) => {
    if (s.type !== "inbound-rtp") return;
    if (s.kind === "video") seen.frames_decoded = s.framesDecoded;
    else { seen.samples_received = s.totalSamplesReceived; seen.samples_concealed = s.concealedSamples; }
  });
}
done(seen);
})().catch((e) => done({state: "report failed: " + e}));
"""


def serve_page(host):
    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(os.path.join(HERE, "webrtc_page.html"), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer((host, 0), Page)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("api")
    ap.add_argument("media_seconds", type=float)
    ap.add_argument("--timeout", type=float, default=90)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--user", default="kestr")
    ap.add_argument("--pass", dest="password", default="kestr")
    a = ap.parse_args()

    srv = serve_page(a.host)
    page = "http://%s:%d/viewer.html?%s" % (a.host, srv.server_address[1], urllib.parse.urlencode(
        {"api": a.api, "user": a.user, "pass": a.password}))
    profile = tempfile.mkdtemp(prefix="chromium-")
    opts = webdriver.ChromeOptions()
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
             "--user-data-dir=" + profile,
             # a viewer's page plays its sound without a click
             "--autoplay-policy=no-user-gesture-required"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    for f in flags:
        opts.add_argument(f)
    opts.binary_location = "/usr/bin/chromium"
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        drv.set_page_load_timeout(30)
        drv.set_script_timeout(30)
        drv.get(page)
        drv.execute_script(WATCH)
        end = time.monotonic() + a.timeout
        while True:
            seen = drv.execute_async_script(REPORT)
            span = (seen["last_media"] - seen["first_media"]) if seen.get("first_media") is not None else 0
            failed = seen["state"] in ("failed", "closed") or seen["state"].startswith(("refused", "error"))
            if span >= a.media_seconds or failed or time.monotonic() > end:
                break
            time.sleep(0.5)
        seen["media_span"] = span
        print(json.dumps(seen))
    finally:
        drv.quit()
        srv.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
