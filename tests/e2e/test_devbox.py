# test_devbox.py - the device sandbox itself, run with a tiny stand-in program instead of
# media_gateway: isolation, fakes, emulated reboot and watchdog, parallel use, ordinary users.
import concurrent.futures
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from devbox import Devbox, wait_for

STAND_IN = r"""#!/bin/sh
# Stand-in program: banner first, one line per boot in /box, and watchdog beats while
# /box/watchdog_ms holds a timeout.
mkdir -p /tmp/web
echo "Build: stand-in Version:4.9.3 " >> /tmp/web/log
echo "boot $(cat /run/devbox/boots) cwd $(pwd)" >> /box/boots.txt
while :; do
    [ -f /box/watchdog_ms ] && cat /box/watchdog_ms > /run/devbox/watchdog
    sleep 0.2
done
"""

SOCCTL = """#!/bin/sh
echo "socctl $*"
exit 3
"""


@pytest.fixture(scope="module")
def stand_in():
    d = tempfile.mkdtemp(prefix="devbox-stand-in-")
    os.chmod(d, 0o755)         # readable by the ordinary user of the user-namespace test
    for name, text in (("media_gateway", STAND_IN), ("mg_socctl", SOCCTL)):
        with open(os.path.join(d, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(d, name), 0o755)
    yield d
    shutil.rmtree(d)


@pytest.fixture
def box(devbox_factory, stand_in):
    return devbox_factory(build_dir=stand_in)


def sh(box, script, **kw):
    kw.setdefault("timeout", 30)
    return box.exec("sh", "-c", script, **kw)


def lines(box, script):
    r = sh(box, script)
    assert r.returncode == 0, r.stderr
    return r.stdout


# ---------------------------------------------------------------- isolation

def test_device_has_its_own_files_network_and_processes(box):
    marker = tempfile.NamedTemporaryFile(prefix="host-only-", dir="/tmp")
    assert sh(box, "test -e " + marker.name).returncode == 1
    assert sorted(lines(box, "ls /tmp").split()) == [
        "frpc", "hostapd.conf", "ntfs-3g", "png2bmp", "udhcpc.script", "udhcpd.conf", "web"]
    assert box.log().startswith("Build: stand-in Version:4.9.3 ")
    assert box.read_file("/box/boots.txt") == b"boot 1 cwd /app\n"

    assert box.read_file("/run/devbox/name").decode() == box.name
    assert sh(box, "test -e /run/devbox/identity").returncode == 1
    assert lines(box, "hostname").strip() == box.name
    assert "pytest" not in lines(box, "ps")
    assert lines(box, "stat -c %s /dev/mem").strip() == str(4 << 30)
    assert set(lines(box, "ls /app").split()) >= {
        "media_gateway", "lib", "font.ttf", "hostapd", "wpa_supplicant", "wpa_cli", "remserial"}

    host_resolv = open("/etc/resolv.conf").read()
    sh(box, "echo 'nameserver 10.9.9.9' > /etc/resolv.conf")
    assert box.read_file("/etc/resolv.conf") == b"nameserver 10.9.9.9\n"
    assert open("/etc/resolv.conf").read() == host_resolv
    assert sh(box, "touch /usr/devbox-write-test").returncode != 0

    addr = lines(box, "ip addr show eth0")
    assert "inet 192.168.1.169/24" in addr
    routes = lines(box, "ip route")
    assert "default via 192.168.1.1 dev eth0" in routes
    assert "224.0.0.0/4 dev eth0" in routes
    assert "192.168.1.1/24" in box.lan("ip", "-o", "addr", "show", "dev-eth0").stdout


def test_lan_peer_and_forwarded_port(box):
    peer = box.lan_popen("timeout", "10", "socat", "-u", "TCP-LISTEN:7000,reuseaddr", "STDOUT")
    wait_for(lambda: "7000" in box.lan("ss", "-ltn").stdout, 5, 0.05, "lan listener")
    sh(box, "echo hello-lan | socat -u STDIN TCP:192.168.1.1:7000", check=True)
    out, _ = peer.communicate(timeout=10)
    assert out == b"hello-lan\n"

    server = box.exec_popen("timeout", "10", "socat", "TCP-LISTEN:8080,reuseaddr,fork",
                            "SYSTEM:echo from-device")
    wait_for(lambda: ":8080" in lines(box, "ss -ltn"), 5, 0.05, "device listener")
    port = box.forward(8080)
    answers = []
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            answers.append(c.makefile().read())
    assert answers == ["from-device\n"] * 2
    box.down()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    server.wait(timeout=5)


def test_forward_to_a_host_port_another_program_holds_fails_and_says_so(box):
    other = socket.socket()
    other.bind(("127.0.0.1", 0))
    other.listen(4)
    port = other.getsockname()[1]
    try:
        r = box.cli("forward", box.name, port, 8080)
        assert r.returncode != 0
        assert "host port %d is taken" % port in r.stderr
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass    # still the other program's
        # no forwarder was left behind: it would be "forwarded already" now
        assert "host port %d is taken" % port in box.cli("forward", box.name, port, 8080).stderr
    finally:
        other.close()
    r = box.cli("forward", box.name, port, 8080)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("user", [None, "nobody"])
def test_devices_on_one_lan_reach_each_other_and_go_down_alone(stand_in, user):
    uid = None if user is None else NOBODY
    a = Devbox("lana", build_dir=stand_in, user=uid)
    a.up()
    others = []
    try:
        others = [Devbox("lanb", build_dir=stand_in, user=uid, lan_of=a),
                  Devbox("lanc", build_dir=stand_in, user=uid, lan_of=a, ip="192.168.1.200")]
        for o in others:
            o.up()
        assert [o.address() for o in [a] + others] == \
            ["192.168.1.169", "192.168.1.170", "192.168.1.200"]
        # unicast both ways, multicast from A to a member of the group, the lan peer for all
        rx = others[1].exec_popen("timeout", "10", "socat", "-u",
                                  "UDP4-RECVFROM:6001,ip-add-membership=238.1.2.3:eth0", "STDOUT")
        wait_for(lambda: "6001" in lines(others[1], "ss -lun"), 5, 0.05, "group member")
        srv = others[0].exec_popen("timeout", "10", "socat", "-u", "TCP-LISTEN:7001,reuseaddr",
                                   "STDOUT")
        wait_for(lambda: "7001" in lines(others[0], "ss -ltn"), 5, 0.05, "listener on B")
        sh(a, "echo a-to-b | socat -u STDIN TCP:192.168.1.170:7001", check=True)
        assert srv.communicate(timeout=10)[0] == b"a-to-b\n"
        wait_for(lambda: sh(a, "echo group | socat -u STDIN UDP4-DATAGRAM:238.1.2.3:6001") and
                 rx.poll() is not None, 8, 0.3, "the datagram at C")
        assert rx.communicate(timeout=5)[0].startswith(b"group")
        assert "192.168.1.1/24" in others[0].lan("ip", "-o", "addr", "show", "br0").stdout
        for o in others:
            assert o.down().returncode == 0
        others = []
        # A and its lan are untouched by the others leaving
        assert "inet 192.168.1.169/24" in lines(a, "ip addr show eth0")
        assert sh(a, "socat -u /dev/null TCP:192.168.1.1:1 2>&1 | grep -c refused").stdout == "1\n"
    finally:
        for o in others:
            o.down()
        r = a.down()
    assert r.returncode == 0, r.stderr


def opened_by_a_reader(box, path):
    """Some process of the device has path (a link to a pty) open: a reader that started."""
    return sh(box, "ls -l /proc/[0-9]*/fd/ 2>/dev/null | grep -q -- \"-> $(readlink -f %s)$\"" % path
              ).returncode == 0


def test_serial_pairs_survive_the_reader_closing(box):
    for rnd in range(2):
        reader = box.exec_popen("timeout", "60", "head", "-c", "6", "/dev/ttyAMA1")
        wait_for(lambda: opened_by_a_reader(box, "/dev/ttyAMA1"), 60, what="the reader open")
        sh(box, "printf 'ping%d\\n' > /run/devbox/tty/ttyAMA1" % rnd, check=True)
        out, _ = reader.communicate(timeout=90)
        assert out == ("ping%d\n" % rnd).encode()
    back = box.exec_popen("timeout", "60", "head", "-c", "4", "/run/devbox/tty/ttyAMA1")
    wait_for(lambda: opened_by_a_reader(box, "/run/devbox/tty/ttyAMA1"), 60, what="the reader open")
    sh(box, "printf 'pong' > /dev/ttyAMA1", check=True)
    assert back.communicate(timeout=90)[0] == b"pong"


def test_local_rtmp_server(box):
    pub = box.exec_popen("timeout", "120", "ffmpeg", "-nostdin", "-loglevel", "error", "-re",
                         "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "100",
                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-f", "flv",
                         "rtmp://127.0.0.1/live/cam")
    # until the publisher is on the server (a reader that comes first finds no stream)
    def read():
        r = box.exec("ffprobe", "-v", "error", "-rw_timeout", "5000000", "-analyzeduration",
                     "1000000", "-probesize", "65536", "-select_streams", "v", "-show_entries",
                     "stream=codec_name,width,height", "-of", "json", "rtmp://127.0.0.1/live/cam",
                     timeout=20)
        return r if r.returncode == 0 else None
    r = wait_for(read, 60, step=0.5, what="the stream on the local RTMP server")
    pub.kill()
    assert r.returncode == 0, r.stderr
    stream = json.loads(r.stdout)["streams"][0]
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("h264", 320, 240)


def test_up_options_and_usb_stick(devbox_factory, stand_in, tmp_path):
    stick = tmp_path / "stick"
    (stick / "movies").mkdir(parents=True)
    (stick / "movies" / "a.ts").write_text("clip")
    (tmp_path / "box.ini").write_text("http_port=8200\n")
    (tmp_path / "factory.ini").write_text("http_port=8100\n")
    box = devbox_factory(build_dir=stand_in, usb=stick, wlan=True,
                         identity="0011223344556677", box_ini=tmp_path / "box.ini",
                         factory_ini=tmp_path / "factory.ini")
    assert box.read_file("/run/devbox/identity") == b"0011223344556677"
    assert box.read_file("/box/box.ini") == b"http_port=8200\n"
    assert box.read_file("/tmp/factory.ini") == b"http_port=8100\n"
    assert "wlan0" in lines(box, "ls /sys/class/net")
    assert "dev-wlan0" in box.lan("ip", "-o", "link").stdout

    # A real mount(2) of the stand-in node fails; the shell's mount binds the stick's folder.
    assert sh(box, "mkdir /tmp/usb && /usr/bin/mount -t vfat /dev/sda1 /tmp/usb").returncode != 0
    sh(box, "mount /dev/sda1 /tmp/usb", check=True)
    assert box.read_file("/tmp/usb/movies/a.ts") == b"clip"
    sh(box, "mount -o remount,ro /tmp/usb/", check=True)
    assert sh(box, "touch /tmp/usb/new").returncode != 0
    (stick / "host-still-writable").write_text("")
    sh(box, "umount -f /tmp/usb && /tmp/ntfs-3g /dev/sda1 /tmp/usb", check=True)
    assert "movies" in lines(box, "ls /tmp/usb")
    mounts = [c["argv"][1:] for c in box.calls("mount")]
    assert ["/dev/sda1", "/tmp/usb"] in mounts and ["-o", "remount,ro", "/tmp/usb/"] in mounts


# ---------------------------------------------------------------- fakes

def test_fakes_record_calls_and_obey_control_files(box):
    sh(box, "cd /app && ./hostapd -B hostapd.conf", check=True)
    rec = box.calls("hostapd")[-1]
    assert rec["argv"] == ["./hostapd", "-B", "hostapd.conf"] and rec["cwd"] == "/app"
    assert "ssid=%%ssid%%" in rec["files"]["hostapd.conf"] and rec["boot"] == 1
    # the daemon stays, named as the tool, until killall
    assert lines(box, "cat /proc/$(pidof hostapd)/comm") == "hostapd\n"
    sh(box, "killall hostapd", check=True)
    wait_for(lambda: sh(box, "pidof hostapd").returncode == 1, 5, 0.1, "hostapd gone")

    sh(box, "printf 'server_addr = 1.2.3.4\\n' > /tmp/frpc.ini && busybox chmod 777 /tmp/frpc"
            " && (/tmp/frpc -c /tmp/frpc.ini >/dev/null 2>&1 &)", check=True)
    wait_for(lambda: box.calls("frpc"), 5, 0.1, "frpc record")
    assert box.calls("frpc")[-1]["files"] == {"/tmp/frpc.ini": "server_addr = 1.2.3.4\n"}
    assert lines(box, "cat /proc/$(pidof frpc)/comm") == "frpc\n"
    ps = lines(box, "(ntpd -p pool &); sleep 0.5; ps | grep 'ntpd' | grep -v grep")
    assert "ntpd -p pool" in ps
    sh(box, "busybox killall frpc ntpd", check=True)

    cases = [  # (control files, command, exit code, stdout)
        ({}, "ping 8.8.8.8 -4 -c 2 -W 2", 1, ""),
        ({"ping.192.168.1.1": {"exit": 0, "stdout": "64 bytes\n"}},
         "ping 192.168.1.1 -4 -c 2 -W 2", 0, "64 bytes\n"),
        ({}, "ping 8.8.4.4 -4 -c 2 -W 2", 1, ""),
        ({"wpa_cli.status": {"stdout": "wpa_state=COMPLETED\nssid=home\n"}},
         "cd /app && ./wpa_cli -iwlan0 status", 0, "wpa_state=COMPLETED\nssid=home\n"),
        ({"wpa_cli": {"stdout": "OK\n"}}, "cd /app && ./wpa_cli -iwlan0 scan", 0, "OK\n"),
        ({"unrar": {"exit": 3, "stderr": "bad archive\n"}}, "/box/unrar x -o+ /tmp/uk.rar /tmp/",
         3, ""),
        ({}, "himm 0xF8B22420 0x55 >/dev/null && himm 0xF8B22420", 0, "0xf8b22420: 0x00000055\n"),
        ({}, "date -s 2024.03.05-06:07:08 && date +%Y", 0, time.strftime("%Y\n")),
    ]
    for controls, cmd, code, out in cases:
        for name, ctl in controls.items():
            tool, _, word = name.partition(".")
            box.set_fake(tool, word or None, **ctl)
        r = sh(box, cmd)
        assert (r.returncode, r.stdout) == (code, out), cmd
    mem = sh(box, "dd if=/dev/mem bs=4 skip=$((0xF8B22420 / 4)) count=1 2>/dev/null | od -An -tx1",
             check=True).stdout.split()
    assert mem == ["55", "00", "00", "00"]

    # absolute paths cannot reach the real clock or power
    for cmd in ("/bin/date -s 2020.01.01-00:00:00", "busybox date -s 2020.01.01-00:00:00"):
        sh(box, cmd, check=True)
    assert [c["argv"][-2:] for c in box.calls("date")] == \
        [["-s", "2024.03.05-06:07:08"]] + [["-s", "2020.01.01-00:00:00"]] * 2
    assert time.localtime().tm_year > 2020
    r = sh(box, "busybox poweroff")
    assert r.returncode == 1 and "not available" in r.stderr
    assert box.calls("poweroff")[0]["denied"] is True

    box.write_file("/run/devbox/fakes/himm", "{not json")
    r = sh(box, "himm 0x0")
    assert r.returncode != 0 and "bad control file" in r.stderr


def test_vconfig_makes_a_veth_with_its_peer_in_the_lan(box):
    assert lines(box, "vconfig add eth0 5") == "Added VLAN with VID == 5 to IF -:eth0:-\n"
    sh(box, "ifconfig eth0.5 10.5.0.2 netmask 255.255.255.0 up", check=True)
    box.lan("ip", "addr", "add", "10.5.0.1/24", "dev", "dev-eth0.5", check=True)
    peer = box.lan_popen("timeout", "10", "socat", "-u", "TCP-LISTEN:7005,reuseaddr", "STDOUT")
    wait_for(lambda: "7005" in box.lan("ss", "-ltn").stdout, 5, 0.05, "lan listener")
    sh(box, "echo over-vlan | socat -u STDIN TCP:10.5.0.1:7005", check=True)
    assert peer.communicate(timeout=10)[0] == b"over-vlan\n"
    sh(box, "vconfig rem eth0.5", check=True)
    assert "eth0.5" not in lines(box, "ls /sys/class/net")
    assert sh(box, "vconfig add eth0 x").returncode == 1


# ---------------------------------------------------------------- reboot and watchdog

def test_reboot_keeps_box_and_gives_fresh_tmp(box):
    sh(box, "echo kept > /box/keep; echo gone > /tmp/gone; cd /app && ./hostapd -B hostapd.conf",
       check=True)
    t0 = time.monotonic()
    sh(box, "reboot -f -d 1", check=True)     # returns once the device has come back
    assert time.monotonic() - t0 >= 1.0
    assert box.boots() == 2
    assert box.read_file("/box/keep") == b"kept\n"
    assert sh(box, "test -e /tmp/gone").returncode == 1
    assert sh(box, "pidof hostapd").returncode == 1      # a reset ends every daemon
    wait_for(lambda: box.log(), 5, 0.1, "banner of the new boot")
    assert box.log().count("Build: stand-in") == 1
    assert box.read_file("/box/boots.txt") == b"boot 1 cwd /app\nboot 2 cwd /app\n"
    rec = [c for c in box.calls("supervisor") if c["event"] == "reboot"]
    assert len(rec) == 1 and rec[0]["argv"] == ["reboot", "-f", "-d", "1"]

    # a program that ends is started again
    sh(box, "kill -9 $(pidof media_gateway)", check=True)
    wait_for(lambda: box.boots() == 3, 10, 0.1, "third boot")
    assert [c["status"] for c in box.calls("supervisor") if c["event"] == "exit"] == ["signal 9"]


def test_watchdog_resets_a_stopped_program(box):
    box.write_file("/box/watchdog_ms", "2000")
    wait_for(lambda: sh(box, "test -e /run/devbox/watchdog").returncode == 0, 5, 0.1, "beats")
    time.sleep(2.5)                    # beating keeps the program alive past the timeout
    assert box.boots() == 1
    sh(box, "kill -STOP $(pidof media_gateway)", check=True)
    t0 = time.monotonic()
    wait_for(lambda: box.boots() == 2, 15, 0.1, "watchdog reset")
    assert time.monotonic() - t0 >= 1.5
    assert "watchdog reset" in box.read_file("/run/devbox/supervisor.log").decode()
    rec = [c for c in box.calls("supervisor") if c["event"] == "watchdog reset"]
    assert len(rec) == 1 and rec[0]["timeout_ms"] == 2000
    assert lines(box, "cat /proc/$(pidof media_gateway)/status | grep State").split()[1] != "T"


# ---------------------------------------------------------------- the CLI

def test_cli_passes_exit_codes_and_reports_errors(box, devbox_factory, stand_in, tmp_path):
    assert sh(box, "exit 7").returncode == 7
    assert box.exec("cat", input="through stdin").stdout == "through stdin"
    r = box.soc("status", "x")
    assert (r.returncode, r.stdout) == (3, "socctl status x\n")
    dup = box.cli("up", box.name)
    assert dup.returncode != 0 and "exists already" in dup.stderr

    empty = tmp_path / "nothing-built"
    empty.mkdir()
    r = Devbox("nobuild", build_dir=empty).cli("up", "nobuild-%d" % os.getpid())
    assert r.returncode != 0 and "no program at" in r.stderr

    quiet = tmp_path / "quiet"
    quiet.mkdir()
    (quiet / "media_gateway").write_text("#!/bin/sh\necho no banner\nexec sleep 100\n")
    (quiet / "media_gateway").chmod(0o755)
    slow = Devbox("quiet", build_dir=quiet, env={"DEVBOX_UP_TIMEOUT": "2"})
    r = slow.cli("up", slow.name)
    assert r.returncode != 0 and "did not come up within 2 s" in r.stderr
    assert "no banner" in r.stderr                     # the console's tail is shown
    assert not os.path.exists(os.path.join("/tmp/devbox-%d" % os.getuid(), slow.name))
    assert box.cli("exec", "no-such-box", "--", "true").returncode != 0


# ---------------------------------------------------------------- many at once, nothing left

def state_dir(uid=None):
    return "/tmp/devbox-%d" % (os.getuid() if uid is None else uid)


def namespaces_of(names, uid=None):
    ids = set()
    for n in names:
        for f in ("lan.netns", "device.netns"):
            with open(os.path.join(state_dir(uid), n, f)) as fh:
                ids.add(fh.read().strip())
    return ids


def leftovers(names, ns_ids, uid=None):
    found = []
    for e in os.listdir("/proc"):
        if not e.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % e) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            st = os.stat("/proc/%s/ns/net" % e)
            cmdline = open("/proc/%s/cmdline" % e, "rb").read().decode(errors="replace")
        except OSError:
            continue
        if "%d:%d" % (st.st_dev, st.st_ino) in ns_ids or \
                any(os.path.join(state_dir(uid), n) in cmdline for n in names):
            found.append("process %s: %s" % (e, cmdline.replace("\0", " ")))
    mounts = open("/proc/self/mountinfo").read()
    found += ["mount of " + n for n in names if "/%s/" % n in mounts or mounts.endswith(n)]
    found += ["state of " + n for n in names if os.path.exists(os.path.join(state_dir(uid), n))]
    return found


def host_links():
    return sorted(subprocess.run(["ip", "-o", "link"], capture_output=True, text=True,
                                 timeout=10).stdout.split("\n"))


def test_twenty_in_parallel_are_isolated_and_leave_nothing(stand_in):
    links_before = host_links()
    netns_before = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                                  timeout=10).stdout
    boxes = [Devbox("par", build_dir=stand_in) for _ in range(20)]
    with concurrent.futures.ThreadPoolExecutor(20) as pool:
        try:
            list(pool.map(lambda b: b.up(timeout=90), boxes))
            list(pool.map(lambda b: sh(b, "echo %s > /box/mine; echo %s > /tmp/mine; "
                                          "socat TCP-LISTEN:8080,reuseaddr,fork "
                                          "SYSTEM:'cat /box/mine' >/dev/null 2>&1 &"
                                          % (b.name, b.name), check=True), boxes))
            for b in boxes:
                assert b.read_file("/box/mine").decode().strip() == b.name
                assert b.read_file("/tmp/mine").decode().strip() == b.name
                assert b.read_file("/tmp/web/log").startswith(b"Build: stand-in")
            for b in boxes[:3]:
                port = b.forward(8080)
                wait_for(lambda: ":8080" in lines(b, "ss -ltn"), 5, 0.1, "listener")
                with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                    assert c.makefile().read().strip() == b.name
            ns_ids = namespaces_of([b.name for b in boxes])
            assert len(ns_ids) == 40
        finally:
            results = list(pool.map(lambda b: b.down(), boxes))
    assert all(r.returncode == 0 for r in results), [r.stderr for r in results]
    assert leftovers([b.name for b in boxes], ns_ids) == []
    assert host_links() == links_before
    assert subprocess.run(["ip", "netns", "list"], capture_output=True, text=True,
                          timeout=10).stdout == netns_before


# ---------------------------------------------------------------- as an ordinary user

NOBODY = 65534


def userns_allowed():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return False
    r = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                        "--clear-groups", "unshare", "--user", "--map-root-user", "--net",
                        "true"], capture_output=True, timeout=10)
    return r.returncode == 0


@pytest.mark.skipif(not userns_allowed(), reason="needs root to switch to an ordinary user, "
                    "and user namespaces")
def test_ordinary_user_gets_a_device_in_a_user_namespace(stand_in):
    box = Devbox("user", build_dir=stand_in, user=NOBODY)
    box.up()
    try:
        assert lines(box, "id -u") == "0\n"
        assert "inet 192.168.1.169/24" in lines(box, "ip addr show eth0")
        sh(box, "cd /app && ./wpa_supplicant -Dwext -iwlan0 -c/tmp/wpa_supplicant.conf -d -B",
           check=True)
        assert box.calls("wpa_supplicant")[0]["argv"][1] == "-Dwext"
        sh(box, "reboot -f", check=True)
        assert box.boots() == 2
        ns_ids = namespaces_of([box.name], NOBODY)
    finally:
        r = box.down()
    assert r.returncode == 0, r.stderr
    assert leftovers([box.name], ns_ids, NOBODY) == []
