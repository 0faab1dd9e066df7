# test_network.py - the device's network in a devbox, read back as a user would: addresses,
# routes, VLANs and resolver with ip and /etc/resolv.conf after start and after a change and a
# reboot; a DHCP lease from udhcpd in the lan and a DNS-only renewal; our LAN discovery tool
# finding and readdressing the unit; time zone and NTP; the reboot plan; the connectivity watchdog.
import datetime
import json
import os
import re
import time

import pytest

from devbox import SOURCE_DIR, wait_for

TOOL = os.path.join(SOURCE_DIR, "tests", "e2e", "lan_discovery.py")
IP = "/usr/sbin/ip"
IDENTITY = "0102030405060708"          # device number 0x0708, MAC 00:04:05:06:07:08
NUMBER, MAC = 0x0708, "00:04:05:06:07:08"


def ini(path, **keys):
    with open(path, "w") as f:
        for k, v in keys.items():
            f.write("%s=%s\n" % (k, v))
    return str(path)


def reboot_with(box, **keys):
    """Writes the settings as /box/box.ini and reboots; returns once the program is back."""
    before = box.boots()
    box.write_file("/box/box.ini", "".join("%s=%s\n" % kv for kv in keys.items()))
    box.exec("reboot", "-f", timeout=30)
    wait_for(lambda: box.boots() > before, timeout=20, what="the reboot")
    box.wait_log("Build: ")


def console(box):
    return box.read_file("/run/devbox/console.log").decode(errors="replace")


def addrs(box, dev):
    out = box.exec(IP, "-o", "addr", "show", "dev", dev).stdout
    return re.findall(r"inet6? (\S+)", out)


def routes(box, *family):
    return box.exec(IP, *family, "route", "show").stdout


def resolv(box):
    return box.read_file("/etc/resolv.conf").decode()


def search(box, *extra):
    r = box.lan("/usr/bin/python3", TOOL, "search", *extra, check=True, timeout=20)
    return [json.loads(line) for line in r.stdout.splitlines()]


# ---------------------------------------------------------------- static settings

def test_static_address_extra_address_ipv6_dns_route_and_vlan_after_start_and_reboot(
        devbox_factory, tmp_path):
    first = dict(ip="192.168.1.169", mask="255.255.255.0", gw="192.168.1.1",
                 exip_enable0=1, exip_ip0="10.9.0.5", exip_mask0="255.255.0.0",
                 ipv6_mode=2, ipv6_prefix_len=64, ipv6_ip="2001:db8::5", ipv6_gw="2001:db8::1",
                 dns0="192.168.1.53", dns1="192.168.1.54",
                 eth_enable0=1, vlanid0=20, ip0="192.168.20.5", mask0="255.255.255.0",
                 gw0="192.168.20.1", route=0)
    box = devbox_factory("net", box_ini=ini(tmp_path / "box.ini", **first))

    def applied():
        a = addrs(box, "eth0")
        return "2001:db8::5/64" in a and "10.9.0.5/16" in a and \
            "192.168.20.5/24" in addrs(box, "eth0.20") and "2001:db8::1" in routes(box, "-6")
    wait_for(applied, timeout=20, what="the static settings")
    assert "192.168.1.169/24" in addrs(box, "eth0")
    assert box.exec(IP, "-o", "addr", "show", "label", "eth0:0").stdout.count("10.9.0.5/16") == 1
    assert "default via 192.168.1.1 dev eth0" in routes(box)
    assert re.search(r"default via 2001:db8::1 dev eth0", routes(box, "-6"))
    assert resolv(box) == "nameserver 192.168.1.53\nnameserver 192.168.1.54\n"
    assert [c["argv"][1:] for c in box.calls("vconfig")] == [["add", "eth0", "20"]]

    second = dict(first, ip="192.168.1.171", exip_ip0="10.9.0.6", ipv6_ip="2001:db8::6",
                  dns0="192.168.1.55", dns1="", vlanid0=30, ip0="192.168.30.5",
                  gw0="192.168.30.1", route=1)
    reboot_with(box, **second)

    def changed():
        return "192.168.1.171/24" in addrs(box, "eth0") and \
            "192.168.30.5/24" in addrs(box, "eth0.30") and \
            "default via 192.168.30.1 dev eth0.30" in routes(box)
    wait_for(changed, timeout=20, what="the changed settings")
    a = addrs(box, "eth0")
    assert "10.9.0.6/16" in a and "2001:db8::6/64" in a and "192.168.1.169/24" not in a
    assert resolv(box) == "nameserver 192.168.1.55\n"
    assert box.exec(IP, "link", "show", "eth0.20").returncode != 0    # the reset took it
    saved = box.read_file("/box/box.ini").decode()
    assert "ip=192.168.1.171\n" in saved and "gw=192.168.1.1\n" in saved


def test_guess_gateway_is_used_but_the_saved_setting_still_asks_for_it(devbox_factory, tmp_path):
    # an address outside the devbox's own lan: the route via .1 of it can only come from the guess
    box = devbox_factory("guess", box_ini=ini(tmp_path / "box.ini", ip="10.1.2.3", mask="255.255.255.0",
                                               gw="0.0.0.0", ntp_enable=1,
                                               ntp_server="pool.ntp.org;touch /tmp/owned"))
    wait_for(lambda: "default via 10.1.2.1 dev eth0" in routes(box), timeout=20,
             what="the guessed route\n" + routes(box))
    assert "ip route replace default via 10.1.2.1 dev eth0" in console(box)
    assert "gw=0.0.0.0\n" in box.read_file("/box/box.ini").decode()
    # a hostile server never reaches a shell or the daemon
    wait_for(lambda: "ntp_server refused" in console(box), timeout=20, what="the refusal")
    assert box.calls("ntpd") == []
    assert box.exec("test", "-e", "/tmp/owned").returncode != 0


def test_mac_typed_with_hyphens_is_applied_and_answered(devbox_factory):
    box = devbox_factory("mac", identity=IDENTITY)
    out = box.exec("curl", "-s", "--digest", "-u", "kestr:kestr", "--data-urlencode", "mac=02-0A-0b-0C-0D-0E",
                   "http://127.0.0.1:8000/set_net", check=True).stdout
    assert "<return>ok</return>" in out, out
    assert "\nmac=02:0A:0b:0C:0D:0E\n" in box.read_file("/box/box.ini").decode()
    # the network set-up applies it at the next start, and the LAN discovery answers with it
    boots = box.boots()
    box.exec("reboot", "-f", timeout=30)
    wait_for(lambda: box.boots() > boots, timeout=20, what="the reboot")
    wait_for(lambda: "link/ether 02:0a:0b:0c:0d:0e" in box.exec(IP, "link", "show", "eth0").stdout,
             timeout=30, what="the MAC on eth0")
    found = wait_for(lambda: search(box), timeout=15, what="a reply")
    assert found[0]["mac"].upper() == "02:0A:0B:0C:0D:0E", found[0]


# ---------------------------------------------------------------- DHCP

def dhcp_server(box, folder, dns):
    return box.lan_dhcp_server(folder, dns, router="192.168.1.254",
                               static=(MAC, "192.168.1.100"))


def test_dhcp_lease_from_udhcpd_and_a_dns_only_renewal(devbox_factory, tmp_path):
    box = devbox_factory("dhcp", identity=IDENTITY)
    server = dhcp_server(box, tmp_path / "a", "192.168.1.53 192.168.1.54")
    reboot_with(box, dhcp_enable=1, gw="192.168.1.1")

    def leased():
        return "192.168.1.100/24" in addrs(box, "eth0") and \
            "default via 192.168.1.254 dev eth0" in routes(box) and \
            resolv(box) == "nameserver 192.168.1.53\nnameserver 192.168.1.54\n"
    wait_for(leased, timeout=40, what="the lease applied\n" + console(box)[-3000:])
    assert [c for c in console(box).splitlines()
            if c.startswith("udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0")]

    # the server now hands out other DNS servers only; the client renews at once
    server.terminate()
    server.wait(timeout=10)
    dhcp_server(box, tmp_path / "b", "192.168.1.55")
    pid = box.read_file("/tmp/pid_eth0").decode().strip()
    box.exec("kill", "-USR1", pid, check=True)
    wait_for(lambda: resolv(box) == "nameserver 192.168.1.55\n", timeout=30,
             what="the DNS-only renewal")
    assert "192.168.1.100/24" in addrs(box, "eth0")
    assert "default via 192.168.1.254 dev eth0" in routes(box)


# ---------------------------------------------------------------- LAN discovery

def test_lan_discovery_finds_the_unit_and_readdresses_it(devbox_factory):
    box = devbox_factory("bcast", identity=IDENTITY)
    found = wait_for(lambda: search(box), timeout=15, what="a reply")
    assert len(found) == 2 and all(r["size"] == 184 for r in found), found
    r = found[0]
    assert (r["type"], r["number"], r["constant"]) == (101, NUMBER, 1100)
    assert (r["ip"], r["mask"], r["gw"]) == ("192.168.1.169", "255.255.255.0", "192.168.1.1")
    assert r["new"] == [0, 0, 0] and r["reserved"] == 0 and r["http_port"] == 8000
    assert r["mac"] == MAC and r["tail_zero"]
    assert bytes.fromhex(r["hex"])[12:16] == bytes([0xA9, 0x01, 0xA8, 0xC0])
    assert found[0]["hex"] == found[1]["hex"]     # to the asker, and as a broadcast

    # short, long, unknown and foreign datagrams get nothing back; unworkable addresses are refused
    short = (bytes([100, 0, 0, 0]) + bytes(179)).hex()
    long_ = (bytes([100, 0, 0, 0]) + bytes(181)).hex()
    other = (bytes([7, 0, 0, 0]) + bytes(180)).hex()
    for hex_ in (short, long_, other):
        r = box.lan("/usr/bin/python3", TOOL, "raw", hex_, "--wait", "1", check=True)
        assert r.stdout == "", r.stdout
    ident = [str(NUMBER), "192.168.1.169", "255.255.255.0"]
    for mac, new in (("00:04:05:06:07:09", ["192.168.1.180", "255.255.255.0", "192.168.1.1"]),
                     (MAC, ["0.0.0.0", "255.255.255.0", "192.168.1.1"]),
                     (MAC, ["192.168.1.180", "255.0.255.0", "192.168.1.1"]),
                     (MAC, ["192.168.1.180", "255.255.255.0", "10.0.0.1"])):
        r = box.lan("/usr/bin/python3", TOOL, "set", *ident, mac, *new, "--wait", "1", check=True)
        assert r.stdout == ""
    assert box.boots() == 1 and box.calls("reboot") == []

    box.lan("/usr/bin/python3", TOOL, "set", *ident, MAC, "192.168.1.180", "255.255.255.0",
            "192.168.1.1", "--wait", "0.2", check=True)
    wait_for(lambda: box.boots() == 2, timeout=20, what="the reboot")
    assert [c["argv"][1:] for c in box.calls("reboot")] == [["-f"]]
    box.wait_log("Build: ")
    wait_for(lambda: "192.168.1.180/24" in addrs(box, "eth0"), timeout=20, what="the new address")
    assert "ip=192.168.1.180\n" in box.read_file("/box/box.ini").decode()
    found = wait_for(lambda: search(box), timeout=15, what="a reply at the new address")
    assert found[0]["ip"] == "192.168.1.180" and found[0]["from"].startswith("192.168.1.180:")


# ---------------------------------------------------------------- time zone and NTP

def test_time_zone_and_ntp_server_and_only_our_daemon_is_restarted(devbox_factory, tmp_path):
    box = devbox_factory("ntp", box_ini=ini(tmp_path / "box.ini", ntp_enable=1, ntp_zone=8,
                                             ntp_server="ntp.lan.example"))
    wait_for(lambda: box.calls("ntpd"), timeout=20, what="the NTP daemon")
    rec = box.calls("ntpd")[0]
    assert rec["argv"][1:] == ["-n", "-p", "ntp.lan.example"]
    env = box.read_file("/proc/%d/environ" % rec["pid"]).decode().split("\0")
    assert "TZ=UTC-8:00" in env
    assert box.exec("env", "TZ=UTC-8:00", "date", "+%z").stdout.strip() == "+0800"
    # the program's own clock: its status log is written in the zone's local time
    box.wait_log("open uri")
    line = [x for x in box.log().splitlines() if "open uri" in x][-1]
    stamp = datetime.datetime.strptime(line.split("  ")[0], "%a, %b %d %Y %H:%M:%S GMT")
    utc = datetime.datetime.utcnow()
    assert abs((stamp - utc).total_seconds() - 8 * 3600) < 300, (line, utc)

    # a stranger named ntpd (started by hand) survives the program's restart of its daemon
    stranger = box.exec_popen("ntpd", "-n", "-p", "other.example")
    wait_for(lambda: len(box.calls("ntpd")) == 2, timeout=10, what="the stranger")
    stranger_pid = box.calls("ntpd")[1]["pid"]
    reboot_with(box, ntp_enable=1, ntp_zone=-5, ntp_server="ntp2.lan.example")
    wait_for(lambda: len(box.calls("ntpd")) == 3, timeout=20, what="the new daemon")
    rec = box.calls("ntpd")[2]
    assert rec["argv"][1:] == ["-n", "-p", "ntp2.lan.example"]
    assert "TZ=UTC+5:00" in box.read_file("/proc/%d/environ" % rec["pid"]).decode().split("\0")
    assert box.exec("kill", "-0", str(stranger_pid)).returncode == 0
    assert stranger.poll() is None


# ---------------------------------------------------------------- reboot plan

def test_reboot_plan_one_minute_ahead_reboots_once(devbox_factory, tmp_path):
    # the device's zone is the default 8 hours east; the plan is the next whole minute that
    # leaves the device time to be up before it starts
    local = datetime.datetime.utcnow() + datetime.timedelta(hours=8, seconds=75)
    plan = local.hour * 60 + local.minute
    box = devbox_factory("plan", box_ini=ini(tmp_path / "box.ini", schedule_restart_enable=1,
                                              schedule_restart_time=plan))
    fire = datetime.datetime(local.year, local.month, local.day, local.hour, local.minute) - \
        datetime.timedelta(hours=8)
    wait_for(lambda: box.boots() == 2, timeout=100, step=0.5, what="the planned reboot")
    box.wait_log("Build: ")
    # back up within the planned minute: it must not fire again
    end = fire + datetime.timedelta(seconds=62)
    while datetime.datetime.utcnow() < end:
        time.sleep(1)
    assert box.boots() == 2
    reboots = box.calls("reboot")
    assert [c["argv"][1:] for c in reboots] == [["-f", "-d", "5"]], reboots
    # at the start of the planned minute (the fake's record comes after its own start, which a
    # busy machine slows)
    late = reboots[0]["time"] - fire.replace(tzinfo=datetime.timezone.utc).timestamp()
    assert -1 < late < 15, late


# ---------------------------------------------------------------- connectivity watchdog

def pinged(box, since):
    return [c["argv"][1] for c in box.calls("ping") if c["time"] >= since]


def test_connectivity_watchdog_states_and_one_reconfiguration(devbox_factory):
    box = devbox_factory("ping")
    # the gateway is pinged for real in the lan, and the cable is pulled (the lan's end down):
    # rounds 1/3, 2/3, 3/3 (the network is applied again), 4/3 (nothing more)
    box.set_fake("ping", "192.168.1.1", real=True)
    box.lan(IP, "link", "set", "dev-eth0", "down", check=True)
    wait_for(lambda: "consecutive failures:4/3" in console(box), timeout=90, step=1,
             what="four unreachable rounds")
    text = console(box)
    for n in (1, 2, 3):
        assert "gateway unreachable, consecutive failures:%d/3" % n in text
    assert text.count("updating network config") == 1
    after = text.split("updating network config")[1]
    assert "lan_dhcp:0 wifi_dhcp:0" in after.splitlines()[0]
    assert "ifconfig eth0 192.168.1.169 netmask 255.255.255.0" in after    # apply_network ran
    first = pinged(box, 0)
    assert first[:11] == ["www.intel.com", "www.yahoo.com", "www.apache.org", "www.google.com",
                          "www.qq.com", "www.amazon.com", "8.8.8.8", "8.8.4.4", "61.139.2.69",
                          "114.114.114.114", "192.168.1.1"], first[:11]

    # the cable back: the gateway answers (state 3) and the failures are reset once
    box.lan(IP, "link", "set", "dev-eth0", "up", check=True)
    wait_for(lambda: "reset consecutive failures" in console(box), timeout=40, step=1,
             what="the gateway answering")
    # then an address (state 2), then a name (state 1): the rounds stop at the first answer
    box.set_fake("ping", "61.139.2.69", exit=0)
    t = time.time() + 1
    wait_for(lambda: pinged(box, t)[-1:] == ["61.139.2.69"], timeout=40, step=1,
             what="a round ending at a DNS address")
    assert "192.168.1.1" not in pinged(box, t)
    box.set_fake("ping", "www.yahoo.com", exit=0)
    t = time.time() + 1
    wait_for(lambda: pinged(box, t)[-2:] == ["www.intel.com", "www.yahoo.com"], timeout=40,
             step=1, what="a round ending at a name")
    assert console(box).count("reset consecutive failures") == 1
    assert console(box).count("updating network config") == 1
