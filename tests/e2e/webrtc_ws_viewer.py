# webrtc_ws_viewer.py - an aiortc viewer that finds a device through the signalling server:
#   webrtc_ws_viewer.py WS_URL UUID SECONDS       prints one JSON line of what it decoded
import asyncio
import json
import sys
import time

import websockets

import webrtc_peer as wp


async def main(url, uuid, seconds):
    v = wp.Viewer()
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"type": "watch", "uuid": uuid, "sdp": await v.offer()}))
        reply = json.loads(await asyncio.wait_for(ws.recv(), 20))
        out = {"reply": reply["type"]}
        if reply["type"] == "answer":
            await v.answer(reply["sdp"])
            await asyncio.sleep(seconds)
        out.update(video=v.video_frames, audio=v.audio_frames)
        await v.close()
    print(json.dumps(out))


if __name__ == "__main__":
    asyncio.new_event_loop().run_until_complete(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
