# test_access.py - lan hosts against a playing device's connection tables and login: a few hosts
# that hold every slot of the web and RTSP servers with well-behaved keep-alive connections, a
# link-local IPv6 host, a password guesser, and LAN discovery requests from outside the subnet or
# in a flood. Every attack loop is bounded in count and time.
import json
import subprocess

import pytest

import lan_discovery
from devbox import wait_for
from test_hostile import box  # noqa: F401 (the module's device)
from test_outputs import DEV

HOLDERS = ["192.168.1.%d" % n for n in range(81, 86)]    # five hosts of the lan
NEWCOMER = "192.168.1.86"                                 # and a sixth
GUESSER = "192.168.1.87"
FLOODER = "192.168.1.88"
OUTSIDER = "10.9.9.9"                                     # reaches the unit through its gateway
LINK_LOCAL = "fe80::7f00:1"                               # low 32 bits read 127.0.0.1


@pytest.fixture(scope="module", autouse=True)
def lan_hosts(box):
    """The playing device of the hostile tests, with these hosts beside it in its lan."""
    for a in HOLDERS + [NEWCOMER, GUESSER, FLOODER]:
        box.lan("ip", "addr", "add", a + "/24", "dev", "dev-eth0", check=True)
    box.lan("ip", "addr", "add", OUTSIDER + "/32", "dev", "dev-eth0", check=True)
    box.lan("ip", "-6", "addr", "add", LINK_LOCAL + "/64", "dev", "dev-eth0", "nodad", check=True)


# Holds connections from each address: every one sends a request now and then (as a keep-alive
# client that polls would) and reads its answers. Prints how many were answered once the first
# round is through; on a line from stdin stops and prints how many the server closed.
HOLD = r"""
import json, select, socket, sys, time
addrs, dev, ports = sys.argv[1].split(","), sys.argv[2], [int(p) for p in sys.argv[3].split(",")]
per, kind, every = int(sys.argv[4]), sys.argv[5], float(sys.argv[6])
req = (b"GET /get_version HTTP/1.1\r\nHost: d\r\n\r\n" if kind == "http" else
       b"OPTIONS rtsp://d/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n")
conns = []
for a in addrs:
    for i in range(per):
        s = socket.socket()
        s.bind((a, 0))
        s.settimeout(3)
        try:
            s.connect((dev, ports[i % len(ports)]))
        except OSError:
            s.close()
            continue
        s.setblocking(False)
        conns.append({"s": s, "next": 0.0, "answered": 0, "closed": False})
def pump(until):
    while time.time() < until:
        now = time.time()
        for i, c in enumerate(conns):
            if not c["closed"] and now >= c["next"]:
                try:
                    c["s"].send(req)
                except OSError:
                    c["closed"] = True
                c["next"] = now + every + (i % 20) * every / 20.0
        live = [c["s"] for c in conns if not c["closed"]]
        ready = select.select(live, [], [], 0.1)[0] if live else []
        for s in ready:
            c = next(x for x in conns if x["s"] is s)
            try:
                d = s.recv(65536)
            except OSError:
                d = b""
            if d:
                c["answered"] += 1
            else:
                c["closed"] = True
deadline = time.time() + 60
while time.time() < deadline and sum(1 for c in conns if c["answered"]) < 256 - 8:
    pump(time.time() + 0.5)
print(json.dumps({"held": len(conns), "answered": sum(1 for c in conns if c["answered"])}), flush=True)
import threading
stop = []
threading.Thread(target=lambda: (sys.stdin.readline(), stop.append(1)), daemon=True).start()
end = time.time() + 90
while not stop and time.time() < end:
    pump(time.time() + 0.5)
print(json.dumps({"held": len(conns), "closed": sum(1 for c in conns if c["closed"]),
                  "answered": sum(1 for c in conns if c["answered"])}))
"""

# The newcomer from its own address: seconds until each of its requests got its answer (None:
# no answer within the bound).
NEWCOMER_ASKS = r"""
import json, socket, sys, time
src, dev, kind, bound = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
def ask(port, data, want, more=0):
    t0 = time.time()
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(bound)
    try:
        s.connect((dev, port))
        s.sendall(data)
        got = b""
        while not (got.startswith(want) and len(got) >= more + len(want)):
            b = s.recv(65536)
            if not b:
                return None
            got += b
        return round(time.time() - t0, 2)
    except OSError:
        return None
    finally:
        s.close()
if kind == "http":
    out = {"ts": ask(8000, b"GET /0.ts HTTP/1.1\r\nHost: d\r\n\r\n", b"HTTP/1.1 200 OK", 65536),
           "page": ask(80, b"GET /get_status HTTP/1.1\r\nHost: d\r\n\r\n", b"HTTP/1.1 401")}
else:
    out = {"describe": ask(554, b"DESCRIBE rtsp://%s:554/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n" % dev.encode(),
                           b"RTSP/1.0 200 OK")}
print(json.dumps(out))
"""


@pytest.mark.parametrize("kind,ports", [("http", [80, 8000]), ("rtsp", [554, 8554])])
def test_a_few_lan_hosts_holding_every_slot_keep_no_newcomer_out(box, kind, ports):
    # 5 x 56 connections, each address under its share of 64, more than the table's 256
    p = box.lan_popen("/usr/bin/python3", "-c", HOLD, ",".join(HOLDERS), DEV, ",".join(map(str, ports)),
                      "56", kind, "3", stdin=subprocess.PIPE, text=True)
    try:
        first = json.loads(p.stdout.readline())
        print("held:", first)
        assert first["held"] >= 270 and first["answered"] >= 248, first
        # the newcomer is answered at once (2 s on an idle machine); before, never while they hold
        r = box.lan("/usr/bin/python3", "-c", NEWCOMER_ASKS, NEWCOMER, DEV, kind, "15", timeout=60, check=True)
        got = json.loads(r.stdout.strip().splitlines()[-1])
        print("newcomer:", got)
        for what, seconds in got.items():
            assert seconds is not None and seconds < 10, (what, got)
    finally:
        p.stdin.write("\n")
        p.stdin.flush()
        out, _ = p.communicate(timeout=60)
    last = json.loads(out.strip().splitlines()[-1])
    print("after:", last)
    # room was made for the newcomer's few connections and those waiting behind it, no more
    assert last["closed"] <= last["held"] - 256 + 8, last


# Connections from one IPv6 host of the lan (a link-local address), each asked for a page: how
# many the server took (they get an answer) and how many it closed at once.
LINK_LOCAL_CROWD = r"""
import json, socket, sys, time
src, dev, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
scope = socket.if_nametoindex("dev-eth0")
conns = []
for i in range(count):
    s = socket.socket(socket.AF_INET6)
    s.bind((src, 0, 0, scope))
    s.settimeout(5)
    try:
        s.connect((dev, 8000, 0, scope))
        s.sendall(b"GET /x.js HTTP/1.1\r\nHost: d\r\n\r\n")
    except OSError:
        s.close()
        continue
    conns.append(s)
taken = refused = 0
for s in conns:
    try:
        d = s.recv(4096)
    except OSError:
        d = b""
    if d.startswith(b"HTTP/1.1"):
        taken += 1
    else:
        refused += 1
print(json.dumps({"tried": count, "taken": taken, "refused": refused}), flush=True)
sys.stdin.readline()
"""


def test_a_link_local_ipv6_host_gets_its_share_like_any_other(box):
    out = box.exec("/usr/sbin/ip", "-6", "-o", "addr", "show", "eth0", "scope", "link", check=True).stdout
    device_ll = out.split(" inet6 ")[1].split("/")[0]
    p = box.lan_popen("/usr/bin/python3", "-c", LINK_LOCAL_CROWD, LINK_LOCAL, device_ll, "300",
                      stdin=subprocess.PIPE, text=True)
    try:
        got = json.loads(p.stdout.readline())
        print("link-local crowd:", got)
        assert got["taken"] <= 64 and got["refused"] >= 300 - 64, got
        # an IPv4 viewer still gets the stream meanwhile
        r = box.lan("/usr/bin/python3", "-c", NEWCOMER_ASKS, NEWCOMER, DEV, "http", "15", timeout=60, check=True)
        seen = json.loads(r.stdout.strip().splitlines()[-1])
        assert seen["ts"] is not None and seen["page"] is not None, seen
    finally:
        p.stdin.write("\n")
        p.stdin.flush()
        p.communicate(timeout=30)


# Guesses passwords for a while on 8 Basic connections and one Digest connection, each waiting
# for the answer to its guess; prints how many guesses were answered.
GUESS = r"""
import base64, hashlib, json, socket, sys, threading, time
src, dev, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
answers = [0]
lock = threading.Lock()
end = time.time() + seconds
def connect():
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(max(0.1, end - time.time()))
    s.connect((dev, 8000))
    return s
def exchange(s, req):
    s.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got:
        b = s.recv(4096)
        if not b:
            raise OSError("closed")
        got += b
    return got.decode("latin1")
def md5(t):
    return hashlib.md5(t.encode()).hexdigest()
def guesser(digest):
    n = 0
    s = None
    while time.time() < end:
        try:
            if s is None:
                s = connect()
            n += 1
            pw = "guess%d" % n
            if digest:
                ch = exchange(s, b"GET /get_status HTTP/1.1\r\nHost: d\r\n\r\n")
                nonce = ch.split('nonce="')[1].split('"')[0]
                ha1, ha2 = md5("kestr:kelm:" + pw), md5("GET:/get_status")
                resp = md5("%s:%s:00000001:c1:auth:%s" % (ha1, nonce, ha2))
                auth = ('Digest username="kestr", realm="kelm", nonce="%s", uri="/get_status", '
                        'algorithm=MD5, qop=auth, nc=00000001, cnonce="c1", response="%s"' % (nonce, resp))
            else:
                auth = "Basic " + base64.b64encode(("kestr:" + pw).encode()).decode()
            s.settimeout(max(0.1, end - time.time()))
            got = exchange(s, ("GET /get_status HTTP/1.1\r\nHost: d\r\nAuthorization: %s\r\n\r\n" % auth).encode())
            if got.startswith("HTTP/1.1 401"):
                with lock:
                    answers[0] += 1
        except OSError:
            if s is not None:
                s.close()
            s = None
    if s is not None:
        s.close()
threads = [threading.Thread(target=guesser, args=(i == 8,)) for i in range(9)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({"seconds": seconds, "answered": answers[0]}))
"""

RIGHT = r"""
import json, socket, sys, time
src, dev = sys.argv[1], sys.argv[2]
def once():
    t0 = time.time()
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(30)
    s.connect((dev, 8000))
    s.sendall(b"GET /get_status HTTP/1.1\r\nHost: d\r\nAuthorization: Basic a2VzdHI6a2VzdHI=\r\n\r\n")
    got = s.recv(4096)
    s.close()
    return got.split(b"\r\n")[0].decode(), round(time.time() - t0, 2)
print(json.dumps([once(), once()]))
"""


def test_password_guesses_are_slowed_down_and_the_right_password_still_works(box):
    r = box.lan("/usr/bin/python3", "-c", GUESS, GUESSER, DEV, "6", timeout=60, check=True)
    got = json.loads(r.stdout.strip().splitlines()[-1])
    print("guesses answered in 6 s:", got)
    # 5 free, then one check per growing delay (0.5, 1, 2, 4 s): about 9; thousands before
    assert got["answered"] <= 20, got
    # the right password, once its turn comes (the delay is at most 8 s), and at once after
    r = box.lan("/usr/bin/python3", "-c", RIGHT, GUESSER, DEV, timeout=60, check=True)
    (first, t1), (second, t2) = json.loads(r.stdout.strip().splitlines()[-1])
    print("right password:", first, t1, second, t2)
    assert first == "HTTP/1.1 200 OK" and t1 < 15, (first, t1)
    assert second == "HTTP/1.1 200 OK" and t2 < 5, (second, t2)


def discovery(box, *args, wait="1"):
    r = box.lan("/usr/bin/python3", lan_discovery.__file__, *args, "--wait", wait, check=True, timeout=30)
    return [json.loads(l) for l in r.stdout.splitlines() if l.strip()]


def test_lan_discovery_takes_set_requests_from_its_subnet_only_and_rations_answers(box):
    found = wait_for(lambda: discovery(box, "search"), timeout=15, what="a reply")
    me = found[0]
    ident = [str(me["number"]), me["ip"], me["mask"], me["mac"]]
    boots = box.boots()
    # everything a set request must name is in the reply; from outside the subnet it is ignored
    discovery(box, "set", *ident, "192.168.1.180", "255.255.255.0", "192.168.1.1",
              "--from", OUTSIDER, "--to", DEV, wait="0.2")
    # datagrams are handled in order: once a later search is answered, the set was handled too
    wait_for(lambda: discovery(box, "search"), timeout=15, what="a reply after the set")
    assert box.boots() == boots and box.calls("reboot") == []
    assert "ip=192.168.1.169\n" in box.read_file("/box/box.ini").decode()

    # a flood of searches from one sender gets a few answers, not one per search; others still get theirs
    flood = discovery(box, "search", "--from", FLOODER, "--to", DEV, "--count", "200", wait="1.5")
    print("answers to 200 searches:", len(flood))
    assert 1 <= len(flood) <= 6, len(flood)
    assert wait_for(lambda: discovery(box, "search", "--from", NEWCOMER, "--to", DEV), timeout=15,
                    what="an answer to another sender")
