# test_frp.py - the frp client in a devbox: started with the file the settings describe (the token
# kept out of the logs and away from other users), started again with back-off when it dies.
import time

from devbox import wait_for

INI = ("[common]\r\nserver_addr = 10.0.0.1\r\nserver_port = 7000\r\ntoken = s3cret-t0ken\r\n"
       "[3798-12_80]\r\ntype = tcp\r\nlocal_ip = 127.0.0.1\r\nlocal_port = 80\r\n"
       "remote_port = 6080\r\n")


def write_ini(tmp_path, **settings):
    p = tmp_path / "box.ini"
    p.write_text("".join("%s=%s\n" % kv for kv in settings.items()))
    return str(p)


def starts(box):
    return [c["time"] for c in box.calls("frpc")]


def test_client_started_once_and_again_with_back_off(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, devicename="3798-12", frp_proxy_server_enable=1,
                    frp_proxy_server_addr="10.0.0.1", frp_proxy_server_port="7000",
                    frp_proxy_server_token="s3cret-t0ken",
                    frp_proxy_chn0_type="tcp", frp_proxy_chn0_local_ip="127.0.0.1",
                    frp_proxy_chn0_local_port="80", frp_proxy_chn0_remote_port="6080",
                    frp_proxy_chn1_type="tcp", frp_proxy_chn1_local_ip="127.0.0.1",
                    frp_proxy_chn1_local_port="554", frp_proxy_chn1_remote_port="")
    box = devbox_factory("frp", box_ini=ini)
    rec = wait_for(lambda: box.calls("frpc"), 10, what="frpc started")[0]
    assert rec["argv"] == ["/tmp/frpc", "-c", "/tmp/frpc.ini"]
    assert rec["files"]["/tmp/frpc.ini"] == INI
    # started once while it runs, never made world-writable, its file private
    box.exec("sleep", "2")
    assert len(starts(box)) == 1
    assert box.exec("stat", "-c", "%a", "/tmp/frpc").stdout.strip() == "755"
    assert box.exec("stat", "-c", "%a", "/tmp/frpc.ini").stdout.strip() == "600"

    kills = []
    for n in (2, 3, 4):
        wait_for(lambda: box.exec("pidof", "frpc").returncode == 0, 10, what="frpc up")
        kills.append(time.time())
        box.exec("killall", "frpc", check=True)
        wait_for(lambda: len(starts(box)) >= n, 20, what="restart %d" % n)
    s = starts(box)
    gaps = [a - k for a, k in zip(s[1:], kills)]
    # after 1 s, then 2 s, then 4 s (a busy machine only adds to each)
    assert 0.8 < gaps[0] < 10 and gaps[1] > 1.8 and gaps[2] > 3.8, gaps

    # a client that exits at once is not started every 200 ms
    box.set_fake("frpc", stay=False)
    box.exec("killall", "frpc", check=True)
    before = len(starts(box))
    box.exec("sleep", "6")
    assert len(starts(box)) - before <= 3

    for text in (box.log(), box.read_file("/run/devbox/console.log").decode(errors="replace")):
        assert "s3cret-t0ken" not in text


def test_disabled_client_is_not_started(devbox_factory, tmp_path):
    ini = write_ini(tmp_path, frp_proxy_server_enable=2, frp_proxy_server_addr="10.0.0.1",
                    frp_proxy_server_port="7000")
    box = devbox_factory("frpoff", box_ini=ini)
    box.wait_log("Build:")
    box.exec("sleep", "2")
    assert box.calls("frpc") == []
    assert box.exec("test", "-e", "/tmp/frpc.ini").returncode != 0
