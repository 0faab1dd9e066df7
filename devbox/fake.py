#!/usr/bin/python3 -IS
# fake.py - the device tools that must never be real here (reboot, date -s, ntpd, ping, hostapd,
# ...): every call is recorded in /run/devbox/calls.log and answered as /run/devbox/fakes/ says.
import fcntl
import json
import os
import signal
import stat
import struct
import sys
import time

RUN = "/run/devbox"
REAL_BUSYBOX = RUN + "/real/busybox"
REAL_DATE = RUN + "/real/date"
LAN_NET = RUN + "/lan.net"
USB_NODE = "/dev/sda1"
USB_DIR = RUN + "/usb"
CAPTURE_MAX = 65536
BSDTAR = "/usr/bin/bsdtar"

FAKED = {"reboot", "date", "ntpd", "ping", "himm", "hostapd", "wpa_supplicant", "wpa_cli", "frpc",
         "remserial", "unrar", "png2bmp", "ntfs-3g", "vconfig", "mount"}
BUSYBOX_FAKED = {"reboot", "date", "ntpd", "ping", "vconfig", "mount"}
# They would reach the host's clock or power.
DENIED = {"halt", "poweroff", "shutdown", "hwclock", "rdate", "adjtimex", "systemctl"}
DEFAULT_EXIT = {"ping": 1}


def daemon_flag(tool, args):
    """For tools that keep running: True when they send themselves to the background."""
    if tool == "ntpd":
        return "-n" not in args
    if tool in ("hostapd", "wpa_supplicant"):
        return "-B" in args
    if tool == "remserial":
        return "-d" in args
    return False


STAYING = {"ntpd", "hostapd", "wpa_supplicant", "remserial", "frpc"}


def sets_date(args):
    for a in args:
        if a == "-s" or a.startswith("--set"):
            return True
        if a.startswith("-") and not a.startswith("--") and "s" in a[1:]:
            return True
    return False


def safe_word(w):
    return 0 < len(w) <= 64 and not w.startswith(".") and \
        all(c.isalnum() or c in "_.:@+-" for c in w)


def control(tool, args):
    """The control file for this call: fakes/<tool>.<word> for the first argument word that has
    one, else fakes/<tool>; {} when there is none."""
    names = [tool + "." + w for w in args if safe_word(w)] + [tool]
    for n in names:
        path = os.path.join(RUN, "fakes", n)
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if not text.strip():
            return {}, n
        try:
            ctl = json.loads(text)
        except ValueError as e:
            raise SystemExit("devbox fake %s: bad control file %s: %s" % (tool, path, e))
        if not isinstance(ctl, dict):
            raise SystemExit("devbox fake %s: control file %s is not a JSON object" % (tool, path))
        return ctl, n
    return {}, None


def scripted(ctl, ctl_name):
    """A control file with "sequence": the n-th call takes the n-th entry over the other keys
    (the last entry repeats), so a tool can answer differently as calls go on (a state that
    reaches COMPLETED after some calls). The count is kept beside the control file."""
    seq = ctl.get("sequence")
    if not isinstance(seq, list) or not seq or ctl_name is None:
        return ctl
    path = os.path.join(RUN, "fakes", ctl_name + ".count")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            n = int(os.read(fd, 32).decode().strip() or 0)
        except ValueError:
            n = 0
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, b"%d\n" % (n + 1))
    finally:
        os.close(fd)
    step = seq[min(n, len(seq) - 1)]
    if not isinstance(step, dict):
        raise SystemExit("devbox fake: sequence entries of %s must be JSON objects" % ctl_name)
    out = {k: v for k, v in ctl.items() if k != "sequence"}
    out.update(step)
    return out


def capture(args):
    """Copies of the text files the call names (config files such as hostapd.conf)."""
    files = {}
    for a in args:
        for c in ([a, a[2:]] if a.startswith("-") and len(a) > 2 else [a]):
            try:
                st = os.stat(c)
            except (OSError, ValueError):
                continue
            if not stat.S_ISREG(st.st_mode) or st.st_size > CAPTURE_MAX:
                continue
            try:
                with open(c, "rb") as f:
                    files[c] = f.read(CAPTURE_MAX).decode("utf-8")
            except (OSError, UnicodeDecodeError):
                pass
            break
    return files


def current_boot():
    try:
        with open(RUN + "/boots") as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def append_record(rec):
    fd = os.open(RUN + "/calls.log", os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, (json.dumps(rec) + "\n").encode())
    finally:
        os.close(fd)


def record(tool, argv, args, ctl_name):
    try:
        cwd = os.getcwd()
    except OSError:
        cwd = None
    append_record({"time": time.time(), "tool": tool, "argv": argv, "cwd": cwd,
                   "pid": os.getpid(), "boot": current_boot(), "files": capture(args),
                   "control": ctl_name})


def answer(ctl, stdout="", stderr=""):
    out = ctl.get("stdout", stdout)
    err = ctl.get("stderr", stderr)
    if out:
        sys.stdout.write(out)
    if err:
        sys.stderr.write(err)
    sys.stdout.flush()
    sys.stderr.flush()


def exit_code(tool, ctl):
    try:
        return int(ctl.get("exit", DEFAULT_EXIT.get(tool, 0)))
    except (TypeError, ValueError):
        raise SystemExit("devbox fake %s: exit in the control file is not a number" % tool)


def set_comm(name):
    try:
        with open("/proc/self/comm", "w") as f:
            f.write(name[:15])
    except OSError:
        pass


def stay_alive(tool, background, code):
    if background:
        if os.fork():
            os._exit(code)
        os.setsid()
        null = os.open("/dev/null", os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
    set_comm(tool)
    for s in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(s, signal.SIG_DFL)
    while True:
        signal.pause()


def run_cmd(*cmd):
    import subprocess
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=10)
    return r.returncode, r.stdout.decode(errors="replace")


def host_ip():
    for p in ("/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"):
        if os.path.exists(p):
            return p
    raise SystemExit("devbox fake: iproute2's ip is missing")


def positional(args):
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-t", "-O"):
            skip = True
        elif not a.startswith("-"):
            out.append(a)
    return out


def bind_stick(target):
    code, out = run_cmd(REAL_BUSYBOX, "mount", "-o", "bind", USB_DIR, target)
    if out:
        sys.stderr.write(out)
    return code


# ---------------------------------------------------------------- the tools

def tool_generic(tool, args, ctl):
    code = exit_code(tool, ctl)
    answer(ctl)
    if code == 0 and ctl.get("stay", tool in STAYING):
        stay_alive(tool, daemon_flag(tool, args), code)
    return code


def tool_reboot(tool, args, ctl):
    code = exit_code(tool, ctl)
    answer(ctl)
    if code != 0:
        return code
    delay = 0.0
    for i, a in enumerate(args):
        v = None
        if a == "-d" and i + 1 < len(args):
            v = args[i + 1]
        elif a.startswith("-d") and len(a) > 2:
            v = a[2:]
        if v is not None:
            try:
                delay = min(max(float(v), 0.0), 3600.0)
            except ValueError:
                sys.stderr.write("reboot: invalid number '%s'\n" % v)
                return 1
    boot = current_boot()
    time.sleep(delay)
    tmp = RUN + "/reboot-request.%d" % os.getpid()
    with open(tmp, "w") as f:
        json.dump({"argv": ["reboot"] + args, "time": time.time()}, f)
    os.rename(tmp, RUN + "/reboot-request")
    # A reboot does not come back: wait for the supervisor to end us with the rest.
    deadline = time.monotonic() + 10
    while current_boot() == boot and time.monotonic() < deadline:
        time.sleep(0.05)
    return 0


def tool_himm(tool, args, ctl):
    """Register peek/poke on the device's /dev/mem, as the SoC's register tool does."""
    code = exit_code(tool, ctl)
    if code != 0 or not args:
        answer(ctl)
        return code
    try:
        addr = int(args[0], 0)
        value = int(args[1], 0) if len(args) > 1 else None
        with open("/dev/mem", "r+b") as mem:
            mem.seek(addr)
            old = struct.unpack("<I", mem.read(4).ljust(4, b"\0"))[0]
            if value is not None:
                mem.seek(addr)
                mem.write(struct.pack("<I", value & 0xFFFFFFFF))
    except (ValueError, OSError) as e:
        answer(ctl, stderr="himm: %s\n" % e)
        return 1
    if value is None:
        answer(ctl, "0x%08x: 0x%08x\n" % (addr, old))
    else:
        answer(ctl, "0x%08x: 0x%08x --> 0x%08x\n" % (addr, old, value & 0xFFFFFFFF))
    return 0


def tool_mount(tool, args, ctl):
    if "exit" in ctl:
        answer(ctl)
        return exit_code(tool, ctl)
    pos = positional(args)
    if len(pos) == 2 and pos[0] == USB_NODE and os.path.isdir(USB_DIR):
        return bind_stick(pos[1])
    # A plain remount would change the file system it shares with the host: keep it per mount.
    out, i = [], 0
    while i < len(args):
        a = args[i]
        if a == "-o" and i + 1 < len(args):
            opts = args[i + 1]
            out += ["-o", opts + ",bind" if "remount" in opts.split(",") else opts]
            i += 2
            continue
        if a.startswith("-o") and len(a) > 2 and "remount" in a[2:].split(","):
            a += ",bind"
        out.append(a)
        i += 1
    os.execv(REAL_BUSYBOX, ["mount"] + out)


def tool_ntfs3g(tool, args, ctl):
    if "exit" in ctl:
        answer(ctl)
        return exit_code(tool, ctl)
    pos = positional(args)
    if len(pos) == 2 and pos[0] == USB_NODE and os.path.isdir(USB_DIR):
        return bind_stick(pos[1])
    sys.stderr.write("ntfs-3g: no NTFS volume on %s\n" % (pos[0] if pos else "?"))
    return 1


def tool_vconfig(tool, args, ctl):
    """No VLAN support in this kernel: a veth eth0.N stands in, its peer in the lan namespace."""
    if "exit" in ctl:
        answer(ctl)
        return exit_code(tool, ctl)
    ip = host_ip()
    if len(args) == 3 and args[0] == "add":
        if not args[2].isdigit() or int(args[2]) > 4094:
            sys.stderr.write("vconfig: invalid VLAN id %s\n" % args[2])
            return 1
        name = "%s.%d" % (args[1], int(args[2]))
        peer = "dev-" + name
        if len(peer) > 15:
            sys.stderr.write("vconfig: interface name %s too long\n" % name)
            return 1
        code, out = run_cmd(ip, "link", "add", name, "type", "veth", "peer", "name", peer,
                            "netns", LAN_NET)
        if code == 0:
            code, out = run_cmd("nsenter", "--net=" + LAN_NET, ip, "link", "set", peer, "up")
        if code != 0:
            sys.stderr.write("vconfig: %s" % out)
            return 1
        print("Added VLAN with VID == %d to IF -:%s:-" % (int(args[2]), args[1]))
        return 0
    if len(args) == 2 and args[0] == "rem":
        code, out = run_cmd(ip, "link", "del", args[1])
        if code != 0:
            sys.stderr.write("vconfig: %s" % out)
            return 1
        print("Removed VLAN -:%s:-" % args[1])
        return 0
    if args and args[0] in ("set_flag", "set_egress_map", "set_ingress_map", "set_name_type"):
        return 0
    sys.stderr.write("Usage: vconfig add IFACE VLAN_ID | rem VLAN_NAME\n")
    return 1


def tool_ping(tool, args, ctl):
    """Answers from the table of control files; {"real": true} for an address hands it to
    busybox ping, which reaches only the device's own lan (a pulled cable: its peer down)."""
    quad = [a for a in args if a.count(".") == 3 and all(p.isdigit() for p in a.split("."))]
    if ctl.get("real") and quad:
        os.execv(REAL_BUSYBOX, ["ping"] + args)
    if not ctl and "192.168.1.1" in quad:
        # a plain lan without the internet: the gateway answers, so the connectivity watchdog
        # does not re-apply the network under every test
        ctl = {"exit": 0}
    return tool_generic(tool, args, ctl)


def tool_unrar(tool, args, ctl):
    """The device's /box/unrar: "x [-o+] ARCHIVE DEST/" really unpacks, through libarchive's bsdtar
    (modes and symbolic links as the archive holds them, existing files overwritten)."""
    if "exit" in ctl:
        answer(ctl)
        return exit_code(tool, ctl)
    pos = [a for a in args if not a.startswith("-")]
    if len(pos) != 3 or pos[0] != "x":
        sys.stderr.write("Usage: unrar x [-o+] ARCHIVE DEST/\n")
        return 1
    if not os.path.exists(BSDTAR):
        sys.stderr.write("devbox fake unrar: %s is missing (libarchive-tools)\n" % BSDTAR)
        return 2
    code, out = run_cmd(BSDTAR, "-x", "-f", pos[1], "-C", pos[2])
    if out:
        sys.stderr.write(out)
    return 0 if code == 0 else 3


def tool_png2bmp(tool, args, ctl):
    """The device's /tmp/png2bmp PNG BMP: converts to a 24-bit BMP (with ffmpeg) and says
    "success", or says why not."""
    if "exit" in ctl or "stdout" in ctl:
        answer(ctl)
        return exit_code(tool, ctl)
    if len(args) != 2:
        print("usage: png2bmp PNG BMP")
        return 1
    code, out = run_cmd("ffmpeg", "-nostdin", "-v", "error", "-y", "-i", args[0], "-frames:v", "1",
                        "-pix_fmt", "bgr24", "-f", "image2", "-c:v", "bmp", args[1])
    if code != 0:
        print("convert failed: %s" % out.strip())
        return 1
    print("success")
    return 0


TOOLS = {"reboot": tool_reboot, "unrar": tool_unrar, "png2bmp": tool_png2bmp, "ping": tool_ping, "himm": tool_himm, "mount": tool_mount, "ntfs-3g": tool_ntfs3g,
         "vconfig": tool_vconfig}


def deny(tool, argv):
    append_record({"time": time.time(), "tool": tool, "argv": argv, "pid": os.getpid(),
                   "boot": current_boot(), "denied": True})
    sys.stderr.write("%s: not available in the devbox\n" % tool)
    return 1


def main():
    argv = sys.argv
    tool, args = os.path.basename(argv[0]), argv[1:]
    if tool == "busybox":
        applet = os.path.basename(args[0]) if args else ""
        if applet in DENIED:
            return deny(applet, argv)
        if applet not in BUSYBOX_FAKED or (applet == "date" and not sets_date(args[1:])):
            os.execv(REAL_BUSYBOX, argv)
        tool, args = applet, args[1:]
    elif tool == "date" and not sets_date(args):
        os.execv(REAL_DATE, argv)
    elif tool not in FAKED:
        return deny(tool, argv)
    ctl, ctl_name = control(tool, args)
    ctl = scripted(ctl, ctl_name)
    record(tool, argv, args, ctl_name)
    return TOOLS.get(tool, tool_generic)(tool, args, ctl)


if __name__ == "__main__":
    sys.exit(main())
