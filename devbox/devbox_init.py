#!/usr/bin/python3
# devbox_init.py - pid 1 of a devbox: builds the device's file system view and network inside fresh
# namespaces, then supervises the program (emulated reboot and watchdog) and the device's services.
import ctypes
import errno
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import termios
import time

MS_RDONLY = 1
MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
MS_REMOUNT = 32
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
MNT_DETACH = 2

RUN = "/run/devbox"
PROGRAM = "/app/media_gateway"
DEVICE_PATH = ("/run/devbox/bin:/run/devbox/busybox:"
               "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
# The device's own tool syntax comes from these busybox applets (the faked ones live in bin/).
BUSYBOX_APPLETS = ("ifconfig", "route", "ip", "udhcpc", "udhcpd", "ps", "grep", "kill", "killall",
                   "umount", "sync", "pidof", "ls", "cp", "mv", "rm", "cat", "chmod")
FAKE_TOOLS = ("reboot", "date", "ntpd", "ping", "himm", "hostapd", "wpa_supplicant", "wpa_cli",
              "frpc", "remserial", "unrar", "png2bmp", "ntfs-3g", "vconfig", "mount")
# Absolute paths that would reach the host's clock or power: the fake answers there instead.
SHADOWED = ("/bin/date", "/usr/bin/date", "/bin/busybox", "/usr/bin/busybox",
            "/sbin/reboot", "/usr/sbin/reboot", "/sbin/halt", "/usr/sbin/halt",
            "/sbin/poweroff", "/usr/sbin/poweroff", "/sbin/shutdown", "/usr/sbin/shutdown",
            "/sbin/hwclock", "/usr/sbin/hwclock")
TTYS = 4
WATCHDOG = RUN + "/watchdog"
CONSOLE = RUN + "/console.log"
CONSOLE_MAX = 32 << 20
CONSOLE_KEEP = 4 << 20
REBOOT_REQUEST = RUN + "/reboot-request"
MIN_UPTIME = 1.0          # a program that dies sooner is restarted after this pause
TICK = 0.1

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                       ctypes.c_char_p)
libc.umount2.argtypes = (ctypes.c_char_p, ctypes.c_int)


def b(s):
    return None if s is None else s.encode()


def mount(src, target, fstype=None, flags=0, data=None):
    if libc.mount(b(src), b(target), b(fstype), flags, b(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s (%s): %s" % (src, target, fstype or "bind",
                                                       os.strerror(e)))


def umount(target, flags=0):
    if libc.umount2(b(target), flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "umount %s: %s" % (target, os.strerror(e)))


def bind(src, target, readonly=False):
    mount(src, target, None, MS_BIND | MS_REC)
    if readonly:
        remount_ro(target)


def remount_ro(target):
    # Locked flags (user namespace) must be kept when remounting, so carry them over.
    f = os.statvfs(target).f_flag
    keep = ((MS_NOSUID if f & os.ST_NOSUID else 0) | (MS_NODEV if f & os.ST_NODEV else 0) |
            (MS_NOEXEC if f & os.ST_NOEXEC else 0))
    mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY | keep)


def tmpfs(target, mode="755", size=None, flags=MS_NOSUID):
    data = "mode=" + mode + ("," + "size=" + size if size else "")
    mount("tmpfs", target, "tmpfs", flags, data)


def touch(path, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, mode)
    os.close(fd)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def run(*cmd):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=10)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode,
                                                   r.stdout.decode(errors="replace").strip()))


def resolve_in(root, path):
    """The path as it resolves with root as '/', following symlinks (absolute ones too)."""
    parts = [p for p in path.split("/") if p]
    cur = "/"
    hops = 0
    while parts:
        p = parts.pop(0)
        if p == ".":
            continue
        if p == "..":
            cur = os.path.dirname(cur)
            continue
        nxt = os.path.join(cur, p)
        if os.path.islink(root + nxt):
            hops += 1
            if hops > 40:
                raise OSError(errno.ELOOP, "symlink loop at " + path)
            target = os.readlink(root + nxt)
            if target.startswith("/"):
                cur = "/"
            parts = [q for q in target.split("/") if q] + parts
            continue
        cur = nxt
    return cur


def now_text():
    t = time.time()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t)) + ".%03d" % int(t % 1 * 1000)


# ---------------------------------------------------------------- building the device

def build_root(cfg, R):
    os.makedirs(R, exist_ok=True)
    tmpfs(R)
    for d in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        host = "/" + d
        if os.path.islink(host):
            os.symlink(os.readlink(host), R + host)
        elif os.path.isdir(host):
            os.mkdir(R + host)
            bind(host, R + host, readonly=True)
    for d in ("usr", "etc", "var", "opt"):
        if os.path.isdir("/" + d) and not os.path.islink("/" + d):
            os.mkdir(R + "/" + d)
            bind("/" + d, R + "/" + d, readonly=True)
    for d in ("run", "tmp", "box", "app", "dev", "proc", "sys", "root"):
        os.mkdir(R + "/" + d)
    tmpfs(R + "/run")
    os.mkdir(R + RUN)
    tmpfs(R + RUN, size="256m")
    tmpfs(R + "/box", size="256m")
    tmpfs(R + "/app", size="64m")
    tmpfs(R + "/tmp", mode="1777", size="1g", flags=MS_NOSUID | MS_NODEV)
    build_dev(cfg, R)
    mount("proc", R + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    try:
        mount("sysfs", R + "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY)
    except OSError:
        bind("/sys", R + "/sys", readonly=True)


def build_dev(cfg, R):
    dev = R + "/dev"
    # mode 755, not sticky: bound device nodes in a sticky directory refuse O_CREAT opens
    tmpfs(dev, size="64m")
    for n in ("null", "zero", "full", "random", "urandom", "tty"):
        touch(dev + "/" + n)
        bind("/dev/" + n, dev + "/" + n)
    for n, t in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                 ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                 ("ptmx", "pts/ptmx")):
        os.symlink(t, dev + "/" + n)
    os.mkdir(dev + "/pts")
    mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=0620")
    os.mkdir(dev + "/shm")
    tmpfs(dev + "/shm", mode="1777", size="256m", flags=MS_NOSUID | MS_NODEV)
    # Registers are reached at their real offsets, so /dev/mem is a sparse 4 GiB file.
    with open(dev + "/mem", "wb") as f:
        f.truncate(4 << 30)
        # the front-panel key's pull-up: released (bit 5 high) until a test presses it
        f.seek(0xF8B223FC)
        f.write(b"\xff")
    os.chmod(dev + "/mem", 0o600)
    with open(dev + "/fb0", "wb") as f:
        f.truncate(16 << 20)
    os.chmod(dev + "/fb0", 0o660)
    if cfg.get("usb"):
        # Stand-in node of the stick: a plain file, so a real mount(2) of it fails harmlessly
        # and only the fake mount (which binds the stick's folder) succeeds.
        touch(dev + "/sda1", 0o660)


def build_run(cfg, R, devbox_dir):
    run_dir = R + RUN
    write(run_dir + "/name", cfg["name"])
    if cfg.get("identity"):
        write(run_dir + "/identity", cfg["identity"])
    touch(run_dir + "/calls.log")
    write(run_dir + "/boots", "0\n")
    for d in ("fakes", "bin", "busybox", "lib", "real", "tty", "nginx", "templates", "build",
              "tmp-data"):
        os.mkdir(run_dir + "/" + d)
    shutil.copy(os.path.join(devbox_dir, "fake.py"), run_dir + "/lib/fake")
    os.chmod(run_dir + "/lib/fake", 0o755)
    for t in FAKE_TOOLS:
        os.symlink(RUN + "/lib/fake", run_dir + "/bin/" + t)
    for a in BUSYBOX_APPLETS:
        os.symlink(RUN + "/real/busybox", run_dir + "/busybox/" + a)
    for t in ("udhcpc.script", "udhcpd.conf", "hostapd.conf", "nginx.conf"):
        shutil.copy(os.path.join(devbox_dir, "templates", t), run_dir + "/templates/" + t)
    shutil.copy(run_dir + "/templates/nginx.conf", run_dir + "/nginx/nginx.conf")
    if os.path.isdir(cfg["build_dir"]):
        bind(cfg["build_dir"], run_dir + "/build", readonly=True)
    web = os.path.join(cfg["source_dir"], "web")
    if os.path.isdir(web):
        os.mkdir(run_dir + "/web")
        bind(web, run_dir + "/web", readonly=True)
    if cfg.get("usb"):
        os.mkdir(run_dir + "/usb")
        bind(cfg["usb"], run_dir + "/usb")
    state = cfg["state_dir"]
    if os.path.exists(os.path.join(state, "factory.ini")):
        shutil.copy(os.path.join(state, "factory.ini"), run_dir + "/factory.ini")
    device_factory(cfg, run_dir + "/factory.ini")
    if os.path.exists(os.path.join(state, "box.ini")):
        shutil.copy(os.path.join(state, "box.ini"), R + "/box/box.ini")
    write(run_dir + "/resolv.conf", "nameserver 192.168.1.1\n")
    # The lan namespace stays reachable from inside (vconfig's fake puts VLAN peers there).
    touch(run_dir + "/lan.net")
    mount("/proc/%d/ns/net" % cfg["lan_pid"], run_dir + "/lan.net", None, MS_BIND)


def build_app(cfg, R):
    app = R + "/app"
    for n in ("media_gateway", "lib", "mg_socctl"):
        os.symlink(RUN + "/build/" + n, app + "/" + n)
    shutil.copy("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", app + "/font.ttf")
    for t in ("hostapd", "wpa_supplicant", "wpa_cli", "remserial"):
        shutil.copy(R + RUN + "/lib/fake", app + "/" + t)
    # hostapd is started with the relative name hostapd.conf; the filled template is in /tmp.
    os.symlink("/tmp/hostapd.conf", app + "/hostapd.conf")
    shutil.copy(R + RUN + "/lib/fake", R + "/box/unrar")


def shadow_host_tools(R):
    real = R + RUN + "/real/"
    for name, path in (("busybox", "/usr/bin/busybox"), ("date", "/usr/bin/date")):
        src = R + resolve_in(R, path)
        touch(real + name, 0o755)
        bind(src, real + name)
    done = set()
    for p in SHADOWED:
        target = resolve_in(R, p)
        if target in done or not os.path.isfile(R + target):
            continue
        done.add(target)
        bind(R + RUN + "/lib/fake", R + target)
    # The program rewrites /etc/resolv.conf: give it a private one.
    target = resolve_in(R, "/etc/resolv.conf")
    if target.startswith("/run/"):
        os.makedirs(os.path.dirname(R + target), exist_ok=True)
        shutil.copy(R + RUN + "/resolv.conf", R + target)
    elif os.path.isfile(R + target):
        bind(R + RUN + "/resolv.conf", R + target)
    else:
        raise RuntimeError("cannot give the device a private /etc/resolv.conf (%s)" % target)


def identity_mac(identity):
    """The MAC the program makes of its identity bytes (its fallback without them)."""
    if not identity:
        return "00:08:09:1a:1b:1c"
    b = [int(identity[i:i + 2], 16) for i in range(0, 16, 2)]
    for j in range(3, 8):
        if b[j] == 0:
            b[j] = j + 16
    return ":".join("%02X" % x for x in [0] + b[3:8])


def device_factory(cfg, path):
    """eth0 keeps the MAC and address the program applies at start: a unit on another's lan
    gets its address (and, without identity bytes, a MAC of its own) as factory settings; the
    user's own lines come first and win."""
    cfg["mac"] = identity_mac(cfg.get("identity"))
    lines = []
    if cfg.get("lan_peer"):
        lines.append("ip=%s" % (cfg.get("address") or "192.168.1.169"))
        if not cfg.get("identity"):
            cfg["mac"] = "02:%02X:%02X:%02X:%02X:%02X" % tuple(os.urandom(5))
            lines.append("mac=%s" % cfg["mac"])
    if not lines:
        return
    text = ""
    if os.path.exists(path):
        with open(path) as f:
            text = f.read()
        if text and not text.endswith("\n"):
            text += "\n"
    with open(path, "w") as f:
        f.write(text + "\n".join(lines) + "\n")


def build_network(cfg, R):
    lan = R + RUN + "/lan.net"
    nsenter_lan = ("nsenter", "--net=" + lan)
    run("ip", "link", "set", "lo", "up")
    run(*nsenter_lan, "ip", "link", "set", "lo", "up")
    peer = cfg.get("lan_peer") or "dev-eth0"
    run("ip", "link", "add", "eth0", "type", "veth", "peer", "name", peer, "netns", lan)
    if cfg.get("lan_peer"):
        # another device's lan: its bridge (made by the devbox command) holds 192.168.1.1
        run(*nsenter_lan, "ip", "link", "set", peer, "master", "br0")
    else:
        run(*nsenter_lan, "ip", "addr", "add", "192.168.1.1/24", "dev", peer)
    run(*nsenter_lan, "ip", "link", "set", peer, "up")
    if not cfg.get("lan_peer"):
        # lan peers multicast too (WS-Discovery probes)
        run(*nsenter_lan, "ip", "route", "add", "224.0.0.0/4", "dev", peer)
    run("ip", "link", "set", "eth0", "address", cfg.get("mac") or identity_mac(cfg.get("identity")))
    run("ip", "addr", "add", "%s/24" % (cfg.get("address") or "192.168.1.169"), "dev", "eth0")
    run("ip", "link", "set", "eth0", "up")
    run("ip", "route", "add", "default", "via", "192.168.1.1", "dev", "eth0")
    run("ip", "route", "add", "224.0.0.0/4", "dev", "eth0")
    if cfg.get("wlan"):
        run("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "dev-wlan0",
            "netns", lan)
        run(*nsenter_lan, "ip", "link", "set", "dev-wlan0", "up")


def pivot(R):
    os.mkdir(R + "/.oldroot")
    run("pivot_root", R, R + "/.oldroot")
    os.chdir("/")
    umount("/.oldroot", MNT_DETACH)
    os.rmdir("/.oldroot")


def setup(cfg):
    devbox_dir = os.path.dirname(os.path.realpath(__file__))
    R = os.path.join(cfg["state_dir"], "root")
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    build_root(cfg, R)
    build_run(cfg, R, devbox_dir)
    build_app(cfg, R)
    shadow_host_tools(R)
    build_network(cfg, R)
    socket.sethostname(cfg["name"])
    pivot(R)


# ---------------------------------------------------------------- supervision

class supervisor:
    def __init__(self, cfg):
        self.cfg = cfg
        self.env = {"PATH": DEVICE_PATH, "HOME": "/", "LANG": "C.UTF-8"}
        self.log_fd = os.open(RUN + "/supervisor.log",
                              os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        self.services = {}        # pid -> service name
        self.restart_at = {}      # service name -> (earliest restart, current pause)
        self.tty_fds = []
        self.program = None       # pid of the running program
        self.program_status = None
        self.started_at = 0.0
        self.boots = 0

    def log(self, text):
        os.write(self.log_fd, ("%s %s\n" % (now_text(), text)).encode())

    def record(self, event, **extra):
        rec = {"time": time.time(), "tool": "supervisor", "event": event, "boot": self.boots}
        rec.update(extra)
        fd = os.open(RUN + "/calls.log", os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC)
        try:
            os.write(fd, (json.dumps(rec) + "\n").encode())
        finally:
            os.close(fd)

    def spawn(self, argv, out_path, cwd="/"):
        out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        pid = os.fork()
        if pid == 0:
            try:
                signal.signal(signal.SIGPIPE, signal.SIG_DFL)
                os.setsid()
                os.chdir(cwd)
                null = os.open("/dev/null", os.O_RDONLY)
                os.dup2(null, 0)
                os.dup2(out, 1)
                os.dup2(out, 2)
                os.execve(argv[0], argv, self.env)
            except BaseException as e:
                os.write(2, ("devbox: cannot start %s: %s\n" % (argv[0], e)).encode())
            os._exit(127)
        os.close(out)
        return pid

    # Device services: the local RTMP server and the serial port pairs.
    def start_service(self, name):
        if name == "nginx":
            argv = [shutil.which("nginx", path="/usr/sbin:/usr/bin"), "-e",
                    RUN + "/nginx/error.log", "-p", RUN + "/nginx/", "-c",
                    RUN + "/nginx/nginx.conf"]
        else:
            n = name[len("tty"):]
            argv = [shutil.which("socat", path="/usr/bin:/usr/sbin"), 
                    "PTY,link=/dev/ttyAMA%s,rawer" % n,
                    "PTY,link=%s/tty/ttyAMA%s,rawer" % (RUN, n)]
        pid = self.spawn(argv, RUN + "/services.log")
        self.services[pid] = name
        return pid

    def start_services(self):
        self.start_service("nginx")
        for i in range(TTYS):
            self.start_service("tty%d" % i)
        self.hold_ttys()

    def hold_ttys(self):
        # Holding both ends keeps each pair alive when a user closes its end (no EIO hang-up).
        for fd in self.tty_fds:
            os.close(fd)
        self.tty_fds = []
        deadline = time.monotonic() + 5
        for i in range(TTYS):
            for path in ("/dev/ttyAMA%d" % i, "%s/tty/ttyAMA%d" % (RUN, i)):
                while True:
                    try:
                        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
                        self.tty_fds.append(fd)
                        break
                    except OSError:
                        if time.monotonic() > deadline:
                            self.log("serial port %s did not appear" % path)
                            break
                        time.sleep(0.02)

    def flush_ttys(self):
        for fd in self.tty_fds:
            try:
                termios.tcflush(fd, termios.TCIOFLUSH)
            except OSError:
                pass

    def keep_services(self):
        now = time.monotonic()
        running = set(self.services.values())
        for name in ["nginx"] + ["tty%d" % i for i in range(TTYS)]:
            if name in running:
                continue
            at, pause = self.restart_at.get(name, (0, 0.5))
            if at > now:
                continue
            pause = min(pause * 2, 30)   # a service that keeps failing is retried less often
            self.restart_at[name] = (now + pause, pause)
            self.log("service %s ended; starting it again" % name)
            self.start_service(name)
            if name.startswith("tty"):
                self.hold_ttys()

    def trim_console(self):
        # The console is kept in memory: past its bound only the newest part stays.
        try:
            if os.stat(CONSOLE).st_size <= CONSOLE_MAX:
                return
            with open(CONSOLE, "r+b") as f:
                f.seek(-CONSOLE_KEEP, os.SEEK_END)
                keep = f.read()
                f.seek(0)
                f.truncate()
                f.write(keep)
        except OSError as e:
            self.log("cannot trim the console log: %s" % e)

    def reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid == self.program:
                self.program = None
                self.program_status = status
            self.services.pop(pid, None)

    def process_table(self):
        table = {}
        for e in os.listdir("/proc"):
            if not e.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % e) as f:
                    data = f.read()
            except OSError:
                continue
            fields = data[data.rfind(")") + 2:].split()
            table[int(e)] = (fields[0], int(fields[1]))   # state, ppid
        return table

    def kill_device(self):
        """Ends every process of the device as a reset would: all but pid 1, the services and
        commands entered from outside (devbox exec: their chain ends at a parent outside)."""
        keep = set(self.services)
        deadline = time.monotonic() + 5
        while True:
            table = self.process_table()
            victims = []
            for pid, (state, ppid) in table.items():
                if pid == 1 or state == "Z":
                    continue
                a, spare = pid, False
                while True:
                    if a in keep:
                        spare = True
                        break
                    pa = table.get(a, (None, None))[1]
                    if pa == 0:           # entered from outside the pid namespace
                        spare = True
                        break
                    if pa is None or pa == 1:
                        break
                    a = pa
                if not spare:
                    victims.append(pid)
            if not victims:
                break
            for pid in victims:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.02)
            self.reap()
            if time.monotonic() > deadline:
                self.log("processes survived the reset: %s" % victims)
                break
        self.reap()

    def prepare_tmp(self):
        if os.path.ismount("/tmp"):
            umount("/tmp", MNT_DETACH)
        tmpfs("/tmp", mode="1777", size="1g", flags=MS_NOSUID | MS_NODEV)
        os.mkdir("/tmp/web")
        if os.path.isdir(RUN + "/web"):
            for e in os.listdir(RUN + "/web"):
                if e == "log":
                    continue
                src = os.path.join(RUN + "/web", e)
                if os.path.isdir(src):
                    shutil.copytree(src, "/tmp/web/" + e, symlinks=True)
                else:
                    shutil.copy(src, "/tmp/web/" + e)
        if os.path.exists(RUN + "/factory.ini"):
            shutil.copy(RUN + "/factory.ini", "/tmp/factory.ini")
        # Device data the firmware puts in /tmp before the program starts (/tmp/lost.bmp).
        for e in os.listdir(RUN + "/tmp-data"):
            shutil.copy(os.path.join(RUN + "/tmp-data", e), "/tmp/" + e)
        for t, mode in (("udhcpc.script", 0o755), ("udhcpd.conf", 0o644),
                        ("hostapd.conf", 0o644)):
            shutil.copy(RUN + "/templates/" + t, "/tmp/" + t)
            os.chmod("/tmp/" + t, mode)
        for t in ("frpc", "png2bmp", "ntfs-3g"):
            shutil.copy(RUN + "/lib/fake", "/tmp/" + t)
            os.chmod("/tmp/" + t, 0o755)

    def reset_network(self):
        """A reset brings eth0 back as the device's boot does: its first address, MAC and
        routes, no VLANs, extra or IPv6 addresses of the last run, the first resolver."""
        cfg = self.cfg
        ip = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "/sbin/ip"
        r = subprocess.run([ip, "-o", "link", "show"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=10)
        for line in r.stdout.splitlines():
            parts = line.split(":")
            name = parts[1].strip().split("@")[0] if len(parts) > 1 else ""
            if name.startswith("eth0."):
                subprocess.run([ip, "link", "del", name], capture_output=True, timeout=10)
        run(ip, "link", "set", "eth0", "down")
        run(ip, "addr", "flush", "dev", "eth0")
        run(ip, "link", "set", "eth0", "address", cfg.get("mac") or identity_mac(cfg.get("identity")))
        run(ip, "link", "set", "eth0", "up")
        run(ip, "addr", "add", "%s/24" % (cfg.get("address") or "192.168.1.169"), "dev", "eth0")
        run(ip, "route", "replace", "default", "via", "192.168.1.1", "dev", "eth0")
        run(ip, "route", "replace", "224.0.0.0/4", "dev", "eth0")
        try:
            with open("/etc/resolv.conf", "w") as f:
                f.write("nameserver 192.168.1.1\n")
        except OSError:
            pass

    def boot(self):
        self.kill_device()
        self.prepare_tmp()
        if self.boots > 0:
            try:
                self.reset_network()
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                self.log("boot %d: network reset: %s" % (self.boots + 1, e))
        for p in (WATCHDOG, REBOOT_REQUEST):
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass
        self.flush_ttys()
        self.boots += 1
        write(RUN + "/boots", "%d\n" % self.boots)
        if not os.access(PROGRAM, os.X_OK):
            self.log("boot %d: no program at %s" % (self.boots, PROGRAM))
        self.program = self.spawn([PROGRAM], CONSOLE, cwd="/app")
        self.program_status = None
        self.started_at = time.monotonic()
        self.log("boot %d: started %s, pid %d" % (self.boots, PROGRAM, self.program))

    def watchdog_expired(self):
        try:
            st = os.stat(WATCHDOG)
            with open(WATCHDOG) as f:
                text = f.read().strip()
        except OSError:
            return None
        if not text.isdigit() or int(text) == 0:
            return None                 # being rewritten, or not armed
        age_ms = (time.time() - st.st_mtime) * 1000
        if age_ms <= int(text):
            return None
        return int(age_ms), int(text)

    def reboot_request(self):
        try:
            with open(REBOOT_REQUEST) as f:
                text = f.read()
        except OSError:
            return None
        try:
            return json.loads(text)
        except ValueError:
            return {"argv": text.split()}

    def boot_safely(self):
        try:
            self.boot()
        except Exception as e:    # try again next tick rather than lose the whole device
            self.program = None
            self.program_status = None
            self.started_at = time.monotonic()
            self.log("boot %d failed: %s" % (self.boots, e))

    def loop(self):
        self.start_services()
        self.boot_safely()
        ticks = 0
        while True:
            time.sleep(TICK)
            ticks += 1
            self.reap()
            self.keep_services()
            if ticks % 50 == 0:
                self.trim_console()
            reason = None
            if self.program is None:
                st = self.program_status
                if st is None:
                    reason = "starting again"
                else:
                    how = ("status %d" % os.WEXITSTATUS(st)) if os.WIFEXITED(st) else \
                          ("signal %d" % os.WTERMSIG(st))
                    reason = "program ended (%s)" % how
                    self.record("exit", status=how)
            else:
                req = self.reboot_request()
                wd = self.watchdog_expired() if req is None else None
                if req is not None:
                    reason = "reboot (%s)" % " ".join(req.get("argv", []))
                    self.record("reboot", argv=req.get("argv", []))
                elif wd is not None:
                    reason = "watchdog reset (no beat for %d ms, timeout %d ms)" % wd
                    self.record("watchdog reset", silent_ms=wd[0], timeout_ms=wd[1])
            if reason is None:
                continue
            self.log("boot %d: %s" % (self.boots, reason))
            if self.program is not None:
                os.kill(self.program, signal.SIGKILL)
            if time.monotonic() - self.started_at < MIN_UPTIME:
                time.sleep(MIN_UPTIME)
            self.boot_safely()


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: devbox_init.py STATE_DIR (started by devbox up)\n")
        return 2
    with open(os.path.join(sys.argv[1], "config.json")) as f:
        cfg = json.load(f)
    if os.getpid() != 1:
        sys.stderr.write("devbox_init.py: must run as pid 1 of a new pid namespace\n")
        return 2
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        setup(cfg)
    except Exception as e:
        sys.stderr.write("devbox: setting up the device failed: %s\n" % e)
        return 1
    sup = supervisor(cfg)
    sys.stderr.write("devbox: device %s set up\n" % cfg["name"])
    sys.stderr.flush()
    sup.loop()


if __name__ == "__main__":
    sys.exit(main())
