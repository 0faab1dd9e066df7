# whip_server.py - the WHIP server of the tests (aiohttp + aiortc): takes an offer POSTed with the
# right bearer token, answers 201 with a resource, decodes what arrives, forgets it on DELETE.
#   whip_server.py HOST PORT TOKEN [--reject N] [--loopback] [--other-port N]
#                  [--trickle-delete] [--big-answer]
# --reject N: the first N offers get 401.  --other-port N: also listens on N, and the resources
# are placed there (another origin than the POST's).  --trickle-delete: a DELETE is answered one
# byte each half second, for a minute.  --big-answer: an accepted offer's answer is 64 MiB long.
# GET /stats: what happened, as JSON.
import asyncio
import sys
import time
import uuid

from aiohttp import web

import webrtc_peer as wp

args = sys.argv[1:]
HOST, PORT, TOKEN = args[0], int(args[1]), args[2]
REJECT = int(args[args.index("--reject") + 1]) if "--reject" in args else 0
OTHER_PORT = int(args[args.index("--other-port") + 1]) if "--other-port" in args else 0
TRICKLE_DELETE = "--trickle-delete" in args
BIG_ANSWER = "--big-answer" in args
if "--loopback" in args:
    wp.patch_aioice_loopback()

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402

posts = []       # (monotonic time, status)
deletes = []     # resource ids
delete_auth = [] # the Authorization header of each DELETE ("" without one)
answer_bytes = [0]  # sent of big answers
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
    where = "/whip/resource/" + rid
    if OTHER_PORT:
        where = "http://%s:%d%s" % (HOST, OTHER_PORT, where)
    if BIG_ANSWER:
        chunk = b"a" * 65536
        r = web.StreamResponse(status=201, headers={"Content-Type": "application/sdp", "Location": where,
                                                    "Content-Length": str(1024 * len(chunk))})
        await r.prepare(request)
        try:
            for _ in range(1024):
                await r.write(chunk)
                answer_bytes[0] += len(chunk)
        except (ConnectionError, RuntimeError):
            pass
        return r
    return web.Response(status=201, text=pc.localDescription.sdp, content_type="application/sdp",
                        headers={"Location": where})


async def delete(request):
    rid = request.match_info["rid"]
    deletes.append(rid)
    delete_auth.append(request.headers.get("Authorization", ""))
    s = sessions.pop(rid, None)
    if s:
        await s["pc"].close()
    if TRICKLE_DELETE:
        r = web.StreamResponse(status=200, headers={"Content-Length": "120"})
        await r.prepare(request)
        try:
            for _ in range(120):
                await r.write(b" ")
                await asyncio.sleep(0.5)
        except (ConnectionError, RuntimeError):
            pass
        return r
    return web.Response(status=200 if s else 404)


async def kick(request):
    for s in list(sessions.values()):
        await s["pc"].close()
    return web.json_response({"ok": True})


async def stats(request):
    return web.json_response({
        "posts": posts, "deletes": deletes, "delete_auth": delete_auth, "answer_bytes": answer_bytes[0],
        "sessions": {k: {"video": v["video"], "audio": v["audio"]} for k, v in sessions.items()}})


app = web.Application()
app.add_routes([web.post("/whip", offer), web.delete("/whip/resource/{rid}", delete),
                web.post("/kick", kick), web.get("/stats", stats)])


async def serve():
    runner = web.AppRunner(app)
    await runner.setup()
    for port in [PORT] + ([OTHER_PORT] if OTHER_PORT else []):
        await web.TCPSite(runner, HOST, port).start()
    print("listening", flush=True)
    await asyncio.Event().wait()


asyncio.run(serve())
