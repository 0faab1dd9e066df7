# webrtc_viewer.py - an aiortc viewer run in a device's lan: posts its offer to /webrtc_stream,
# decodes SECONDS of media, disconnects, and prints what it saw as one JSON line.
#   webrtc_viewer.py URL SECONDS [--keep] [--silent]
#   --keep: leaves without a disconnect (a closed tab); --silent: never applies the answer
import asyncio
import base64
import json
import sys
import time
import urllib.parse
import urllib.request

import webrtc_peer as wp

AUTH = "Basic " + base64.b64encode(b"kestr:kestr").decode()


def call(url, **params):
    data = urllib.parse.urlencode(dict(group=0, stream=0, **params)).encode()
    req = urllib.request.Request(url, data=data, headers={"Authorization": AUTH})
    with urllib.request.urlopen(req, timeout=20) as r:
        return json.loads(r.read().decode())


async def main(url, seconds, keep, silent):
    v = wp.Viewer()
    t0 = time.monotonic()
    offer = await v.offer()
    loop = asyncio.get_event_loop()
    ans = await loop.run_in_executor(None, lambda: call(url, action="offer", sdp=offer))
    out = {"answer": {k: v for k, v in ans.items() if k != "sdp"}}
    if "sdp" not in ans or silent:
        await v.close()
        print(json.dumps(out))
        return
    answered = time.monotonic()
    await v.answer(ans["sdp"])
    # SECONDS of the picture's media time (a busy machine takes longer for them), at most a
    # hang's limit; right away for a viewer of no time at all
    end = time.monotonic() + seconds * 3 + 30
    while time.monotonic() < end and v.media_seconds() < seconds:
        await asyncio.sleep(0.1)
    offset, pairs = v.av_offset()
    out.update(video=v.video_frames, audio=v.audio_frames, sizes=sorted(v.sizes),
               video_s=v.media_seconds(), audio_s=v.media_seconds("audio"),
               answer_ms=(answered - t0) * 1000,
               first_ms=(v.first_frame_at - t0) * 1000 if v.first_frame_at else None,
               offset=offset, pairs=pairs,
               status=await loop.run_in_executor(None, lambda: call(url, action="status")))
    if not keep:
        out["disconnect"] = await loop.run_in_executor(
            None, lambda: call(url, action="disconnect", client_id=ans["client_id"]))
    await v.close()
    print(json.dumps(out))


if __name__ == "__main__":
    asyncio.new_event_loop().run_until_complete(
        main(sys.argv[1], float(sys.argv[2]), "--keep" in sys.argv[3:], "--silent" in sys.argv[3:]))
