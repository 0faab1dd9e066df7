# test_wifi.py - WiFi in a devbox with a wlan0 veth: the access point's hostapd.conf and udhcpd
# serving a lan peer, the station joining through a scripted wpa_cli, and the scan list XML.
import os

from lxml import etree

from devbox import wait_for

TEMPLATE = os.path.join(os.path.dirname(__file__), "..", "..", "devbox", "templates", "hostapd.conf")


def fields(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#") and "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
    return out


def write_ini(tmp_path, **settings):
    p = tmp_path / "box.ini"
    p.write_text("".join("%s=%s\n" % kv for kv in settings.items()))
    return str(p)


def test_access_point_serves_a_lan_peer(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, wifi_enable=1, wifi_ap_mode=1, wifi_hostap_essid="Lobby & Co",
                    wifi_hostap_psk="verysecret", wifi_hostap_channel=11, wifi_hostap_hw_mode="g")
    box = devbox_factory("wifiap", wlan=True, box_ini=ini)
    rec = wait_for(lambda: box.calls("hostapd"), 15, what="hostapd started")[0]
    assert rec["argv"] == ["./hostapd", "-B", "hostapd.conf"]
    assert rec["cwd"] == "/app"
    conf = fields(rec["files"]["hostapd.conf"])
    want = fields(open(TEMPLATE).read())
    want.update(ssid="Lobby & Co", hw_mode="g", channel="11", wpa_passphrase="verysecret")
    assert conf == want
    # the pass phrase is in that file: nobody else may read it
    assert box.exec("stat", "-c", "%a", "/tmp/hostapd.conf").stdout.strip() == "600"

    wait_for(lambda: "192.168.8.8/24" in box.exec("ip", "-4", "addr", "show", "wlan0").stdout, 10,
             what="wlan0 at 192.168.8.8")
    wait_for(lambda: "udhcpd" in box.exec("ps").stdout, 10, what="udhcpd running")
    r = box.lan("busybox", "udhcpc", "-i", "dev-wlan0", "-n", "-q", "-t", "5", "-T", "1",
                "-s", "/bin/true", timeout=30)
    assert "lease of 192.168.8." in r.stdout + r.stderr, r.stdout + r.stderr


def test_short_access_point_pass_phrase_starts_nothing(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, wifi_enable=1, wifi_ap_mode=1, wifi_hostap_essid="Lobby",
                    wifi_hostap_psk="short", wifi_hostap_channel=6)
    box = devbox_factory("wifiap7", wlan=True, box_ini=ini)
    box.wait_log("Build:")
    wait_for(lambda: "access point settings refused" in box.read_file("/run/devbox/console.log").decode(),
             10, what="the refusal")
    assert box.calls("hostapd") == []
    assert "%%password%%" in box.read_file("/tmp/hostapd.conf").decode()


SCAN = ("bssid / frequency / signal level / flags / ssid\n"
        "00:11:22:33:44:55\t2412\t-40\t[WPA2-PSK-CCMP][ESS]\thome\n"
        "00:11:22:33:44:66\t2437\t-71\t[ESS]\t\n"
        "00:11:22:33:44:77\t5180\t-55\t[ESS]\t<script>&\"x'</script>\n")


def test_station_joins_with_the_scripted_supplicant(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, wifi_enable=1, wifi_ap_mode=0, ap0_essid="home", ap0_psk="12345678",
                    ap0_ip="192.168.0.169", ap0_netmask="255.255.255.0", ap0_dhcp_enable=0)
    box = devbox_factory("wifista", wlan=True, box_ini=ini, up=False)
    box.up()
    box.set_fake("wpa_cli", "scan_r", stdout=SCAN)
    box.set_fake("wpa_cli", "scan", stdout="OK\n")
    box.set_fake("wpa_cli", "status", sequence=[
        {"stdout": "bssid=00:11:22:33:44:55\nwpa_state=SCANNING\n"},
        {"stdout": "bssid=00:11:22:33:44:55\nfreq=2412\nssid=home\nid=0\nwpa_state=COMPLETED\n"
                   "ip_address=192.168.0.169\n"}])
    sup = wait_for(lambda: box.calls("wpa_supplicant"), 15, what="wpa_supplicant started")[0]
    assert sup["argv"] == ["./wpa_supplicant", "-Dwext", "-iwlan0", "-c/tmp/wpa_supplicant.conf",
                           "-d", "-B"]
    assert sup["files"]["/tmp/wpa_supplicant.conf"] == (
        'ctrl_interface=/var/run/wpa_supplicant\nnetwork={\nssid="home"\nkey_mgmt=WPA-PSK\n'
        'proto=WPA RSN\npairwise=CCMP TKIP\ngroup=CCMP TKIP WEP104 WEP40\npsk="12345678"\n}\n')

    # round 1 (about 9 s) sees SCANNING, round 2 (about 14 s later) COMPLETED
    wait_for(lambda: "192.168.0.169/24" in box.exec("ip", "-4", "addr", "show", "wlan0").stdout,
             45, what="the station address on wlan0")
    calls = [c["argv"][2] for c in box.calls("wpa_cli")]
    assert calls[:6] == ["scan", "scan_r", "status", "scan", "scan_r", "status"]
    # the thread ended once connected: no more scans (the lease poller still asks for the state)
    def scans():
        return [c for c in box.calls("wpa_cli") if c["argv"][2] in ("scan", "scan_r")]
    n = len(scans())
    box.exec("sleep", "16")
    assert len(scans()) == n

    # the scan page answers the list of those scans as XML that parsers read: names that carry
    # markup stay text, the hidden network is left out
    r = box.exec("curl", "-s", "--digest", "-u", "kestr:kestr", "http://127.0.0.1:8000/get_ap", check=True,
                 text=False)
    assert r.stdout.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\r\n<wifi>'), r.stdout[:80]
    root = etree.fromstring(r.stdout)
    aps = root.findall("ap")
    assert [a.get("id") for a in aps] == ["0", "1"]
    assert [a.findtext("ssid") for a in aps] == ["home", "<script>&\"x'</script>"]
    assert [a.findtext("mac") for a in aps] == ["00:11:22:33:44:55", "00:11:22:33:44:77"]
    assert aps[1].findtext("frequency") == "5180" and aps[1].findtext("level") == "-55"
    assert root.find(".//script") is None


UDHCPD = """start 192.168.0.100
end 192.168.0.120
interface dev-wlan0
lease_file {dir}/leases
pidfile {dir}/udhcpd.pid
option subnet 255.255.255.0
option router 192.168.0.1
"""


def test_station_with_dhcp_takes_a_lease_once(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, wifi_enable=1, wifi_ap_mode=0, ap0_essid="home", ap0_psk="",
                    ap0_ip="192.168.0.169", ap0_netmask="255.255.255.0", ap0_dhcp_enable=1)
    box = devbox_factory("wifidhcp", wlan=True, box_ini=ini)
    box.set_fake("wpa_cli", "status",
                 stdout="bssid=00:11:22:33:44:55\nssid=home\nwpa_state=COMPLETED\n")
    box.lan("ip", "addr", "add", "192.168.0.1/24", "dev", "dev-wlan0", check=True)
    conf = tmp_path / "udhcpd.conf"
    conf.write_text(UDHCPD.format(dir=tmp_path))
    (tmp_path / "leases").touch()
    box.lan_popen("busybox", "udhcpd", "-f", str(conf))
    sup = wait_for(lambda: box.calls("wpa_supplicant"), 15, what="wpa_supplicant started")[0]
    # an empty pass phrase is an open network by choice
    assert "key_mgmt=NONE" in sup["files"]["/tmp/wpa_supplicant.conf"]
    lease = wait_for(lambda: box.exec("cat", "/tmp/wlan0_dhcp_ip").stdout.strip(), 30,
                     what="the wlan0 lease file")
    assert lease.startswith("192.168.0.1"), lease
    # one client running (a parent that went to the background may wait to be reaped)
    alive = box.exec("sh", "-c", "for p in $(pidof udhcpc); do grep -v '^State:.*Z' /proc/$p/status "
                     "| grep -c '^State:'; done").stdout.split()
    assert alive.count("1") == 1, alive


def test_empty_station_name_is_refused(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, wifi_enable=1, wifi_ap_mode=0, ap0_essid="", ap0_psk="")
    box = devbox_factory("wifinone", wlan=True, box_ini=ini)
    wait_for(lambda: "network refused" in box.read_file("/run/devbox/console.log").decode(), 10,
             what="the refusal")
    assert box.calls("wpa_supplicant") == []
    assert box.exec("test", "-e", "/tmp/wpa_supplicant.conf").returncode != 0
