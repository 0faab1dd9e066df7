# The management server end to end in a devbox: login challenges, Basic and Digest with real
# clients, static files and links in the web root, refused requests (also bodies a proxy could
# frame otherwise), connection handling, connection churn under load, and pages of another site
# in a logged-in browser.
import json
import os
import shutil
import subprocess
import textwrap
import time

import pytest

SOURCE = os.environ.get("MG_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
DEVBOX = os.path.join(SOURCE, "devbox", "devbox")
NAME = "http-%d" % os.getpid()


def devbox(*args, timeout=60, check=True):
    r = subprocess.run([DEVBOX] + list(args), capture_output=True, timeout=timeout)
    # keep CR LF as sent: the answers are checked byte for byte
    r.stdout, r.stderr = r.stdout.decode("latin1"), r.stderr.decode("latin1")
    if check and r.returncode != 0:
        raise AssertionError("devbox %s failed (%d): %s %s" % (args[0], r.returncode, r.stdout, r.stderr))
    return r


def run(*cmd, timeout=60):
    return devbox("exec", NAME, "--", *cmd, timeout=timeout, check=False)


def put(path, data):
    """Writes a file in the device."""
    r = subprocess.run([DEVBOX, "exec", NAME, "--", "sh", "-c", 'cat > "$1"', "sh", path],
                       input=data if isinstance(data, bytes) else data.encode(), capture_output=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr


def py(script, timeout=120):
    r = run("/usr/bin/python3", "-c", textwrap.dedent(script), timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def curl(*args):
    return run("curl", "-s", "-i", "--max-time", "10", *args).stdout


@pytest.fixture(scope="module", autouse=True)
def device():
    devbox("up", NAME, timeout=90)
    try:
        web = {"index.htm": "<html>start</html>", "app.js": "var a = 1;", "style.css": "b{}",
               "pic.png": "PNG", "notes.txt": "private"}
        for name, body in web.items():
            run("sh", "-c", "mkdir -p /tmp/web && printf '%%s' '%s' > /tmp/web/%s" % (body, name))
        yield
    finally:
        devbox("down", NAME, check=False)


def code(*args):
    # the final answer's status (curl --digest shows the 401 it answered first)
    out = run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", *args).stdout
    return int(out or 0)


def status_of(answer):
    return int(answer.split(" ", 2)[1]) if answer.startswith("HTTP/") else 0


def test_login_challenges_and_credentials():
    out = curl("http://127.0.0.1:8000/get_status")
    assert status_of(out) == 401
    assert 'WWW-Authenticate: Basic realm="kelm"\r\n' in out
    assert 'WWW-Authenticate: Digest realm="kelm", nonce="' in out
    assert code("-u", "kestr:kestr", "http://127.0.0.1:8000/log") == 200
    assert code("--digest", "-u", "kestr:kestr", "http://127.0.0.1/log") == 200
    assert code("-u", "kestr:wrong", "http://127.0.0.1:8000/log") == 401
    assert code("--digest", "-u", "kestr:wrong", "http://127.0.0.1:8000/log") == 401
    codes = py("""
        import json, requests
        from requests.auth import HTTPDigestAuth
        s = requests.Session()
        ok = [s.get("http://127.0.0.1:8000/log", auth=HTTPDigestAuth("kestr", "kestr")).status_code
              for _ in range(3)]
        bad = requests.get("http://127.0.0.1:8000/log", auth=HTTPDigestAuth("kestr", "x")).status_code
        basic = requests.get("http://127.0.0.1/log", auth=("kestr", "kestr")).status_code
        print(json.dumps([ok, bad, basic]))
    """)
    assert codes == [[200, 200, 200], 401, 200]


@pytest.mark.parametrize("path,ctype,cache", [
    ("/index.htm", "text/html; charset=utf-8", "no-cache"),
    ("/app.js", "application/javascript; charset=utf-8", "public, max-age=3600"),
    ("/style.css", "text/css; charset=utf-8", "public, max-age=3600"),
    ("/pic.png", "image/png", "public, max-age=3600"),
])
def test_static_files(path, ctype, cache):
    out = curl("http://127.0.0.1:8000" + path)
    assert status_of(out) == 200
    assert "Content-Type: %s\r\n" % ctype in out
    assert "Cache-Control: %s\r\n" % cache in out
    assert "Access-Control-Allow-Origin: *\r\n" in out


def test_static_files_answered_from_memory_and_guarded():
    assert curl("http://127.0.0.1/app.js").endswith("var a = 1;")
    run("sh", "-c", "printf changed > /tmp/web/app.js")
    assert curl("http://127.0.0.1/app.js").endswith("var a = 1;")
    assert curl("--path-as-is", "http://127.0.0.1//./app.js").endswith("var a = 1;")
    assert status_of(curl("--path-as-is", "http://127.0.0.1/x/../app.js")) == 404
    assert status_of(curl("http://127.0.0.1/missing.js")) == 404
    assert status_of(curl("http://127.0.0.1/notes.txt")) == 401
    assert status_of(curl("-u", "kestr:kestr", "http://127.0.0.1/notes.txt")) == 200


def test_refused_requests_and_connection_rules():
    r = py(r"""
        import json, socket
        def talk(data, read_until_close=True):
            s = socket.create_connection(("127.0.0.1", 8000), timeout=5)
            s.sendall(data)
            got = b""
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        return got.decode("latin1"), True
                    got += b
                    if not read_until_close and got.count(b"\r\n\r\n") >= 2:
                        return got.decode("latin1"), False
            except socket.timeout:
                return got.decode("latin1"), False
        auth = b"Authorization: Basic a2VzdHI6a2VzdHI=\r\n"
        out = {}
        out["options"] = talk(b"OPTIONS /log HTTP/1.1\r\nHost: a\r\n\r\nGET /log HTTP/1.1\r\n" + auth + b"\r\n",
                              read_until_close=False)
        out["garbage"] = talk(b"GARBAGE\r\n\r\n")
        out["huge"] = talk(b"GET /" + b"a" * 20000)
        out["too_long_body"] = talk(b"POST /log HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n")
        out["close"] = talk(b"GET /app.js HTTP/1.1\r\nConnection: close\r\n\r\n")
        out["http10"] = talk(b"GET /app.js HTTP/1.0\r\n\r\n")
        out["keepalive"] = talk(b"GET /app.js HTTP/1.1\r\n\r\nGET /app.js HTTP/1.1\r\n\r\n", read_until_close=False)
        # bodies a proxy in front could frame otherwise, each hiding a second request
        hidden = b"GET /set_deviceinfo?devicename=smuggled HTTP/1.1\r\n" + auth + b"\r\n"
        out["two_lengths"] = talk(b"POST /get_status HTTP/1.1\r\n" + auth + b"Content-Length: 0\r\n"
                                  b"Content-Length: %d\r\n\r\n" % len(hidden) + hidden)
        out["blank_before_colon"] = talk(b"POST /get_status HTTP/1.1\r\n" + auth + b"Transfer-Encoding : chunked\r\n"
                                         b"Content-Length: 5\r\n\r\n0\r\n\r\n" + hidden)
        print(json.dumps(out))
    """)
    text, closed = r["options"]
    assert text.startswith("HTTP/1.1 405 Method Not Allowed\r\n") and "Allow: GET, POST\r\n" in text
    assert "HTTP/1.1 200 OK" in text and not closed
    for key, status in (("garbage", 400), ("huge", 431), ("too_long_body", 413), ("two_lengths", 400),
                        ("blank_before_colon", 400)):
        text, closed = r[key]
        assert status_of(text) == status and closed and text.count("HTTP/1.1") == 1, (key, text)
    assert "smuggled" not in curl("-u", "kestr:kestr", "http://127.0.0.1:8000/get_deviceinfo")
    for key in ("close", "http10"):
        text, closed = r[key]
        assert status_of(text) == 200 and "Connection: close\r\n" in text and closed, key
    text, closed = r["keepalive"]
    assert text.count("HTTP/1.1 200 OK") == 2 and not closed


def test_connections_concurrent_and_sequential_leave_nothing_behind():
    r = py(r"""
        import json, os, socket, time
        pid = next(p for p in os.listdir("/proc") if p.isdigit() and
                   open("/proc/%s/comm" % p).read().strip() == "media_gateway")
        def counts():
            threads = int([l for l in open("/proc/%s/status" % pid) if l.startswith("Threads:")][0].split()[1])
            return threads, len(os.listdir("/proc/%s/fd" % pid))
        def get(s):
            s.sendall(b"GET /app.js HTTP/1.1\r\nHost: a\r\n\r\n")
            got = b""
            while b"\r\n\r\n" not in got or not got.endswith(b";") and not got.endswith(b"changed"):
                b = s.recv(4096)
                if not b:
                    break
                got += b
            return got.startswith(b"HTTP/1.1 200 OK")
        time.sleep(1)
        start = counts()
        socks = [socket.create_connection(("127.0.0.1", 8000), timeout=10) for _ in range(200)]
        ok_concurrent = sum(get(s) for s in socks)
        during = counts()
        for s in socks:
            s.close()
        ok_sequential = 0
        for _ in range(2000):
            s = socket.create_connection(("127.0.0.1", 80), timeout=10)
            ok_sequential += get(s)
            s.close()
        end = counts()
        deadline = time.time() + 60    # a hang bound: the loop ends once the counts are back
        # background work (the connectivity watchdog's pings, discovery) may hold a descriptor
        # at either count: nothing may be left above the start
        while (end[0] > start[0] or end[1] > start[1]) and time.time() < deadline:
            time.sleep(0.2)
            end = counts()
        print(json.dumps({"start": start, "during": during, "end": end,
                          "concurrent": ok_concurrent, "sequential": ok_sequential}))
    """, timeout=300)
    assert r["concurrent"] == 200
    assert r["sequential"] == 2000
    # each held its own socket (a few of the program's other descriptors may close meanwhile)
    assert r["during"][1] >= r["start"][1] + 190, r
    assert r["during"][0] <= r["start"][0] + 2     # and no thread of its own
    assert r["end"][0] <= r["start"][0] and r["end"][1] <= r["start"][1], r


def test_one_port_and_ipv4_only_as_the_settings_say(tmp_path):
    ini = tmp_path / "box.ini"
    ini.write_text("http_port=80\nipv6_mode=0\n")
    name = NAME + "-p"
    devbox("up", name, "--box-ini", str(ini), timeout=90)
    try:
        listen = devbox("exec", name, "--", "sh", "-c",
                        "grep -c ' 0A ' /proc/net/tcp; grep -c ' 0A ' /proc/net/tcp6 || true",
                        check=False).stdout.split()
        tcp4 = devbox("exec", name, "--", "grep", ":0050 00000000:0000 0A", "/proc/net/tcp", check=False)
        other = devbox("exec", name, "--", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                       "http://127.0.0.1:8000/x.js", check=False).stdout
        ok = devbox("exec", name, "--", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                    "http://127.0.0.1/x.js", check=False).stdout
    finally:
        devbox("down", name, check=False)
    assert tcp4.returncode == 0, listen      # port 80 on an IPv4 socket
    assert listen[1] == "0"                  # no IPv6 listener
    assert other == "000" and ok == "404"


def test_links_in_the_web_root_open_nothing_outside_it():
    run("sh", "-c", "mkdir -p /tmp/web2 && printf sibling > /tmp/web2/f.htm && cd /tmp/web && "
        "ln -sf /box/box.ini x.htm && ln -sf /etc/passwd x.css && ln -sf /tmp/web2/f.htm y.htm && "
        "ln -sf ../web2/f.htm z.js && ln -sf notes.txt n.htm")
    try:
        for path in ("/x.htm", "/x.css", "/y.htm", "/z.js"):
            for login in ((), ("-u", "kestr:kestr")):
                out = curl(*login, "http://127.0.0.1:8000" + path)
                assert status_of(out) == 404, (path, login, out)
                assert "html_password" not in out and "root:" not in out and "sibling" not in out
        # a link inside the root opens under the rule of what it opens
        assert status_of(curl("http://127.0.0.1:8000/n.htm")) == 401
        assert curl("-u", "kestr:kestr", "http://127.0.0.1:8000/n.htm").endswith("private")
        # the settings file itself is served as always, to a login only
        assert status_of(curl("http://127.0.0.1:8000/box.ini")) == 401
        assert "html_password=" in curl("-u", "kestr:kestr", "http://127.0.0.1:8000/box.ini")
    finally:
        run("sh", "-c", "cd /tmp/web && rm -f x.htm x.css y.htm z.js n.htm; rm -rf /tmp/web2")


HERE = os.path.dirname(os.path.abspath(__file__))
DEV = "192.168.1.169"
LOGIN = "http://kestr:kestr@%s/get_deviceinfo"


def browser(where, *args, timeout=240):
    """csrf_browser.py in the lan (where "lan") or in the device ("exec"); its JSON line."""
    script = os.path.join(HERE, "csrf_browser.py") if where == "lan" else "/tmp/csrf_browser.py"
    r = devbox(where, NAME, "--", "/usr/bin/python3", script, *args, timeout=timeout, check=False)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    assert r.returncode == 0 and lines, r.stdout[-2000:] + r.stderr[-3000:]
    return json.loads(lines[-1])


def page_server(where, address, folder):
    """A plain web server of another site, in the lan or in the device; answers before it returns."""
    p = subprocess.Popen([DEVBOX, where, NAME, "--", "/usr/bin/python3", "-m", "http.server", "9123",
                          "--bind", address, "--directory", folder],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    probe = "http://%s:9123/attack.html" % address
    deadline = time.monotonic() + 30
    while devbox(where, NAME, "--", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                 probe, check=False).stdout != "200":
        assert time.monotonic() < deadline and p.poll() is None, "the page server did not come up"
        time.sleep(0.2)
    return p


def test_pages_of_another_site_cannot_make_a_logged_in_browser_change_the_device(tmp_path):
    with open(os.path.join(HERE, "csrf_page.html"), "rb") as f:
        attack_page = f.read()
    with open(os.path.join(HERE, "csrf_own.html"), "rb") as f:
        put("/tmp/web/own.htm", f.read())
    before = devbox("exec", NAME, "--", "cat", "/box/box.ini").stdout
    reboots = len([c for c in calls() if c.get("tool") == "reboot"])
    site = tmp_path / "site"
    site.mkdir()
    (site / "attack.html").write_bytes(attack_page)
    servers = []
    try:
        # The operator's browser in the lan, logged in to the device, opens a page of another host
        # of the lan: a navigation, a link, an image, forms, a script's fetch and an iframe aim at
        # /set_deviceinfo, /set_pwd, /reboot and /reset (its Referer or Origin names the other host).
        servers.append(page_server("lan", "192.168.1.1", str(site)))
        out = browser("lan", "attacks", "http://%s:8000" % DEV, LOGIN % (DEV + ":8000"),
                      "http://192.168.1.1:9123/attack.html")
        print("from the lan:", out)
        assert out["login"], out
        # The same from a page that sends no Referer, where only the browser's Sec-Fetch-Site
        # tells (Chromium sends it to trustworthy hosts: the device at 127.0.0.1, the page of
        # another site at 127.0.0.2, both inside the device).
        with open(os.path.join(HERE, "csrf_browser.py"), "rb") as f:
            put("/tmp/csrf_browser.py", f.read())
        run("mkdir", "-p", "/tmp/site")
        put("/tmp/site/attack.html", attack_page)
        servers.append(page_server("exec", "127.0.0.2", "/tmp/site"))
        quiet = browser("exec", "attacks", "http://127.0.0.1:8000", LOGIN % "127.0.0.1:8000",
                        "http://127.0.0.2:9123/attack.html", "quiet")
        print("without a Referer:", quiet)
        assert quiet["login"], quiet
        for result in (out, quiet):
            # every attack was sent: navigations reached the device, the others got their answer
            for kind, where in result["attacks"].items():
                if kind.startswith("nav") or kind == "link":
                    assert ":8000/" in where["url"] and "9123" not in where["url"], (kind, where)
                else:
                    assert where["title"] == "done", (kind, where)
        # nothing changed: the same settings, the old password, no reboot, no reset
        assert devbox("exec", NAME, "--", "cat", "/box/box.ini").stdout == before
        assert code("-u", "kestr:kestr", "http://127.0.0.1:8000/get_deviceinfo") == 200
        assert len([c for c in calls() if c.get("tool") == "reboot"]) == reboots

        # the device's own page in the same browser still changes it, by script and by navigation
        own = browser("lan", "own", "http://%s:8000" % DEV, LOGIN % (DEV + ":8000"),
                      "http://%s:8000/own.htm" % DEV)
        assert "<return>ok</return>" in own["own_fetch"] and own["own_nav"], own
        assert "<devicename>ownnav</devicename>" in curl("-u", "kestr:kestr",
                                                         "http://127.0.0.1:8000/get_deviceinfo")
    finally:
        for p in servers:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        put("/box/box.ini", before)


def calls():
    r = devbox("calls", NAME, check=False)
    return [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
