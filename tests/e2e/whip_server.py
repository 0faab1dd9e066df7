# whip_server.py - the WHIP server of the tests (aiohttp + aiortc): takes an offer POSTed with the
# right bearer token, answers 201 with a resource, decodes what arrives, forgets it on DELETE.
#   whip_server.py HOST PORT TOKEN [--reject N] [--loopback]
# --reject N: the first N offers get 401.  GET /stats: what happened, as JSON.
import asyncio
import sys
import time
import uuid

from aiohttp import web

import webrtc_peer as wp

args = sys.argv[1:]
HOST, PORT, TOKEN = args[0], int(args[1]), args[2]
REJECT = int(args[args.index("--reject") + 1]) if "--reject" in args else 0
if "--loopback" in args:
    wp.patch_aioice_loopback()

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402

posts = []       # (monotonic time, status)
deletes = []     # resource ids
sessions = {}    # id -> {"pc", "video", "audio"}


async def read(track, s):
    while True:
        try:
            await track.recv()
        except Exception:
            return
        s[track.kind] += 1


async def offer(request):
    auth = request.headers.get("Authorization", "")
    body = await request.text()
    if auth != "Bearer " + TOKEN or len([p for p in posts if p[1] == 401]) < REJECT:
        posts.append((time.monotonic(), 401))
        return web.Response(status=401)
    if request.content_type != "application/sdp":
        posts.append((time.monotonic(), 415))
        return web.Response(status=415)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    rid = uuid.uuid4().hex
    s = sessions[rid] = {"pc": pc, "video": 0, "audio": 0, "tasks": []}
    pc.on("track", lambda t: s["tasks"].append(asyncio.ensure_future(read(t, s))))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=body, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    posts.append((time.monotonic(), 201))
    return web.Response(status=201, text=pc.localDescription.sdp, content_type="application/sdp",
                        headers={"Location": "/whip/resource/" + rid})


async def delete(request):
    rid = request.match_info["rid"]
    deletes.append(rid)
    s = sessions.pop(rid, None)
    if s:
        await s["pc"].close()
    return web.Response(status=200 if s else 404)


async def kick(request):
    for s in list(sessions.values()):
        await s["pc"].close()
    return web.json_response({"ok": True})


async def stats(request):
    return web.json_response({
        "posts": posts, "deletes": deletes,
        "sessions": {k: {"video": v["video"], "audio": v["audio"]} for k, v in sessions.items()}})


app = web.Application()
app.add_routes([web.post("/whip", offer), web.delete("/whip/resource/{rid}", delete),
                web.post("/kick", kick), web.get("/stats", stats)])
print("listening", flush=True)
web.run_app(app, host=HOST, port=PORT, print=None)
