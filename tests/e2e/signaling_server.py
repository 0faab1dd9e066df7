# signaling_server.py - the WebSocket signalling server of the tests (python3-websockets): devices
# register under their UUID, viewers ask for one; offers, answers and byes are passed between them.
#   signaling_server.py HOST PORT [TOKEN]
# Device:  -> {"type":"register","uuid":U[,"token":T]}   <- {"type":"registered"} or an error
#          <- {"type":"offer","viewer":V,"sdp":S}        -> {"type":"answer","viewer":V,"sdp":S}
#          <-> {"type":"bye","viewer":V}
# Viewer:  -> {"type":"watch","uuid":U,"sdp":S}          <- {"type":"answer","sdp":S} or {"type":"bye"}
import asyncio
import itertools
import json
import sys

import websockets

devices = {}     # uuid -> websocket
viewers = {}     # viewer id -> (websocket, uuid)
ids = itertools.count(1)


async def device(ws, msg, token):
    uuid = msg.get("uuid", "")
    if token and msg.get("token") != token:
        await ws.send(json.dumps({"type": "error", "code": 401, "message": "bad token"}))
        return
    devices[uuid] = ws
    print("registered", uuid, flush=True)
    await ws.send(json.dumps({"type": "registered"}))
    try:
        async for text in ws:
            m = json.loads(text)
            v = viewers.get(m.get("viewer"))
            if v and m.get("type") in ("answer", "bye"):
                await v[0].send(json.dumps({"type": m["type"], "sdp": m.get("sdp", "")}))
    finally:
        if devices.get(uuid) is ws:
            del devices[uuid]
        print("gone", uuid, flush=True)


async def viewer(ws, msg):
    vid = "v%d" % next(ids)
    dev = devices.get(msg.get("uuid"))
    if dev is None:
        await ws.send(json.dumps({"type": "bye"}))
        return
    viewers[vid] = (ws, msg.get("uuid"))
    try:
        await dev.send(json.dumps({"type": "offer", "viewer": vid, "sdp": msg.get("sdp", "")}))
        async for _ in ws:
            pass
    finally:
        del viewers[vid]
        dev = devices.get(msg.get("uuid"))
        if dev is not None:
            try:
                await dev.send(json.dumps({"type": "bye", "viewer": vid}))
            except websockets.ConnectionClosed:
                pass


async def main(host, port, token):
    async def handler(ws, path=None):
        try:
            msg = json.loads(await ws.recv())
            if msg.get("type") == "register":
                await device(ws, msg, token)
            elif msg.get("type") == "watch":
                await viewer(ws, msg)
        except (websockets.ConnectionClosed, ValueError):
            pass

    async with websockets.serve(handler, host, port, max_size=1 << 20):
        print("listening", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else ""))
