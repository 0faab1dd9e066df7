# devbox.py - pytest harness: each test gets devices of its own (devbox/devbox), named per process
# so ctest -j runs many side by side; every call has a time-out.
import itertools
import json
import os
import socket
import subprocess
import time

SOURCE_DIR = os.environ.get("MG_SOURCE_DIR") or \
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVBOX = os.path.join(SOURCE_DIR, "devbox", "devbox")

_serial = itertools.count()


def unique_name(prefix="d"):
    return "%s-%d-%d" % (prefix, os.getpid(), next(_serial))


# A wait for what must happen is bounded only to catch a hang: a busy machine may take far
# longer than the figure a caller had in mind, so no wait gives up before this.
HANG_S = 60.0


def wait_for(predicate, timeout=10.0, step=0.1, what="condition"):
    """Polls until predicate() is true and returns its value; AssertionError after timeout (at
    least HANG_S)."""
    timeout = max(timeout, HANG_S)
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Devbox:
    """One device. Options as `devbox up` takes them: box_ini, factory_ini, identity, usb, wlan,
    lan_of (a Devbox whose lan this one joins) and ip. build_dir overrides MG_BUILD_DIR; user (a
    uid) runs the CLI as that ordinary user."""

    def __init__(self, name="d", box_ini=None, factory_ini=None, identity=None, usb=None,
                 wlan=False, build_dir=None, env=None, user=None, lan_of=None, ip=None):
        self.name = unique_name(name)
        self.options = []
        for flag, value in (("--box-ini", box_ini), ("--factory-ini", factory_ini),
                            ("--identity", identity), ("--usb", usb),
                            ("--lan-of", lan_of.name if lan_of is not None else None),
                            ("--ip", ip)):
            if value is not None:
                self.options += [flag, str(value)]
        if wlan:
            self.options.append("--wlan")
        self.env = dict(os.environ)
        if build_dir is not None:
            self.env["MG_BUILD_DIR"] = str(build_dir)
        self.env.update(env or {})
        self.prefix = [] if user is None else \
            ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]
        self.procs = []
        self.is_up = False

    # -- the CLI
    def cli(self, *args, check=False, timeout=30, input=None, text=True):
        # a command never reads the test runner's own stdin (ctest hands it a pipe)
        stdin = {} if input is not None else {"stdin": subprocess.DEVNULL}
        r = subprocess.run(self.prefix + [DEVBOX] + [str(a) for a in args], input=input,
                           capture_output=True, timeout=timeout, env=self.env, text=text, **stdin)
        if check and r.returncode != 0:
            raise AssertionError("devbox %s failed (%d): %s" % (
                " ".join(str(a) for a in args), r.returncode,
                r.stderr if text else r.stderr.decode(errors="replace")))
        return r

    def up(self, timeout=60):
        self.cli("up", self.name, *self.options, check=True, timeout=timeout)
        self.is_up = True
        return self

    def down(self, timeout=30):
        # Down first: a command whose nsenter is gone would wait for the host to reap it.
        r = self.cli("down", self.name, timeout=timeout)
        for p in self.procs:
            try:
                p.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate(timeout=5)
        self.procs = []
        self.is_up = False
        return r

    def exec(self, *cmd, check=False, timeout=30, input=None, text=True):
        return self.cli("exec", self.name, "--", *cmd, check=check, timeout=timeout,
                        input=input, text=text)

    def lan(self, *cmd, check=False, timeout=30, input=None, text=True):
        return self.cli("lan", self.name, "--", *cmd, check=check, timeout=timeout,
                        input=input, text=text)

    def soc(self, *args, check=False, timeout=30):
        return self.cli("soc", self.name, *args, check=check, timeout=timeout)

    def _popen(self, where, cmd, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(self.prefix + [DEVBOX, where, self.name, "--"] +
                             [str(c) for c in cmd], env=self.env, **kw)
        self.procs.append(p)
        return p

    def exec_popen(self, *cmd, **kw):
        """A long-running command in the device (killed at down)."""
        return self._popen("exec", cmd, **kw)

    def lan_popen(self, *cmd, **kw):
        """A long-running peer in the lan (killed at down)."""
        return self._popen("lan", cmd, **kw)

    def lan_dhcp_server(self, folder, dns, router="192.168.1.1", start="192.168.1.100",
                        end="192.168.1.120", static=None, iface="dev-eth0"):
        """busybox udhcpd in the lan serving leases on iface (address, router, DNS servers; a
        static lease (mac, address) when given); folder (a pathlib.Path of the host) holds its
        configuration and lease file. Returns the process (ended at down)."""
        folder.mkdir(parents=True, exist_ok=True)
        leases = folder / "leases"
        leases.touch()
        text = ("start %s\nend %s\ninterface %s\nlease_file %s\npidfile %s\nmin_lease 30\n"
                "option subnet 255.255.255.0\noption router %s\noption dns %s\n"
                "option lease 600\n" % (start, end, iface, leases, folder / "pid", router, dns))
        if static:
            text += "static_lease %s %s\n" % static
        (folder / "udhcpd.conf").write_text(text)
        return self.lan_popen("busybox", "udhcpd", "-f", str(folder / "udhcpd.conf"))

    def forward(self, devport, hostport=None):
        """Reaches the device's devport from 127.0.0.1; returns the host port."""
        for _ in range(5):
            port = hostport or free_port()
            r = self.cli("forward", self.name, port, devport)
            if r.returncode == 0:
                return port
            if hostport:
                break
        raise AssertionError("devbox forward failed: %s" % r.stderr)

    def address(self):
        """The device's eth0 address on its lan."""
        out = self.exec("/usr/sbin/ip", "-o", "-4", "addr", "show", "eth0", check=True).stdout
        return out.split(" inet ")[1].split("/")[0]

    # -- reading and writing the device
    def log(self):
        r = self.cli("log", self.name)
        return r.stdout if r.returncode == 0 else ""

    def calls(self, tool=None):
        r = self.cli("calls", self.name, check=True)
        recs = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        return [x for x in recs if tool is None or x.get("tool") == tool]

    def read_file(self, path):
        r = self.exec("cat", path, text=False)
        if r.returncode != 0:
            raise FileNotFoundError("%s in device %s: %s" % (
                path, self.name, r.stderr.decode(errors="replace").strip()))
        return r.stdout

    def write_file(self, path, data, mode=None):
        if isinstance(data, str):
            data = data.encode()
        script = 'cat > "$1"' + (' && chmod %o "$1"' % mode if mode is not None else "")
        self.exec("sh", "-c", script, "sh", path, input=data, text=False, check=True)

    def set_fake(self, tool, word=None, **behaviour):
        """Control file of a fake: exit, stdout, stderr, stay; word picks fakes/<tool>.<word>."""
        name = tool if word is None else "%s.%s" % (tool, word)
        self.write_file("/run/devbox/fakes/" + name, json.dumps(behaviour))

    def boots(self):
        return int(self.read_file("/run/devbox/boots").decode().strip() or 0)

    def wait_log(self, text, timeout=20):
        return wait_for(lambda: text in self.log(), timeout, what="%r in the log" % text)

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()
