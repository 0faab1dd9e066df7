#!/usr/bin/python3
"""srt_clients.py - N SRT clients of one 4 Mb/s 1280x720 H.264 MPEG-TS stream, served by the
program's SRT listener output and, in the same run, by srt-live-transmit fed the same TS (same
1316-byte datagrams; srt-live-transmit serves one client per process, so N of them). Prints per N
each server's CPU share, CPU per client (above its idle cost), RSS and the bytes each client got,
and the ratio of CPU per client (program / srt-live-transmit).

Usage: /usr/bin/python3 bench/srt_clients.py [BUILD_DIR] [N ...]   (default N: 1 10 50)
Needs srt-live-transmit (srt-tools). Loopback only.
"""
import os
import socket
import subprocess
import tempfile
import threading
import time

from viewers_common import (IDLE_S, MEASURE_S, SETTLE_S, TICK, cpu_ticks, free_port, kill_all,
                            make_source, parse_args, rss_kib)


class Relay(threading.Thread):
    """Forwards every datagram of the source to each target port (the driver's own CPU)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.targets = []

    def run(self):
        while True:
            data = self.sock.recv(65536)
            for port in list(self.targets):
                try:
                    self.out.sendto(data, ("127.0.0.1", port))
                except OSError:
                    pass


def start_clients(bench, ports, n):
    return subprocess.Popen([bench, "clients", ",".join(str(p) for p in ports), str(n)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def measure(pids, clients, n):
    """CPU share (summed over pids) over MEASURE_S after SETTLE_S, summed RSS, bytes per second
    per client, clients that got data."""
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(clients.stdout), daemon=True)
    reader.start()

    def latest():    # "playing P bytes B", once a second
        w = lines[-1].split() if lines else ["", "0", "", "0"]
        return int(w[1]), int(w[3])

    time.sleep(SETTLE_S)
    t0, c0, (_, b0) = time.monotonic(), sum(cpu_ticks(p) for p in pids), latest()
    time.sleep(MEASURE_S)
    t1, c1, (playing, b1) = time.monotonic(), sum(cpu_ticks(p) for p in pids), latest()
    rss = sum(rss_kib(p) for p in pids)
    clients.kill()
    clients.wait()
    return (c1 - c0) / TICK / (t1 - t0), rss, (b1 - b0) / (t1 - t0) / n, playing


def idle_share(pids):
    c0 = sum(cpu_ticks(p) for p in pids)
    time.sleep(IDLE_S)
    return (sum(cpu_ticks(p) for p in pids) - c0) / TICK / IDLE_S


def wait_listening(port, proc, what):
    """Until something is bound to the UDP port (ss), or the process ended."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and proc.poll() is None:
        out = subprocess.run(["ss", "-Huan"], capture_output=True, text=True).stdout
        if ":%d " % port in out:
            return
        time.sleep(0.1)
    raise RuntimeError("%s did not start" % what)


def main():
    build, counts = parse_args([1, 10, 50], "srt_bench")
    bench = os.path.join(build, "srt_bench")
    work = tempfile.mkdtemp(prefix="srt-bench-")
    src = os.path.join(work, "src.ts")
    make_source(src)
    relay = Relay()
    relay.start()
    feeder = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", src, "-c", "copy",
                               "-f", "mpegts", "udp://127.0.0.1:%d?pkt_size=1316" % relay.port],
                              stdin=subprocess.DEVNULL)
    procs = [feeder]
    try:
        srt_port, udp_port = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        program = subprocess.Popen([bench, "serve", str(srt_port), str(udp_port)],
                                   stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        procs.append(program)
        if b"ready" not in program.stderr.readline():
            raise RuntimeError("srt_bench did not start")
        relay.targets = [udp_port]
        program_idle = idle_share([program.pid])

        print("%6s  %-17s %7s %14s %9s %12s %8s" % ("N", "server", "CPU %", "CPU/client %", "RSS MiB",
                                                  "kB/s/client", "playing"))
        for n in counts:
            cpu, rss, bps, got = measure([program.pid], start_clients(bench, [srt_port], n), n)
            ours = (cpu - program_idle) / n
            print("%6d  %-17s %7.1f %14.3f %9.1f %12.0f %8d" % (n, "program", cpu * 100, ours * 100,
                                                              rss / 1024, bps / 1000, got))

            peers, ports = [], []
            for _ in range(n):
                sp, up = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
                p = subprocess.Popen(["srt-live-transmit", "-q", "udp://:%d" % up,
                                      "srt://:%d?mode=listener" % sp],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                peers.append(p)
                ports.append(sp)
                wait_listening(sp, p, "srt-live-transmit")
                relay.targets = relay.targets + [up]
            pids = [p.pid for p in peers]
            peer_idle = idle_share(pids)
            cpu, rss, bps, got = measure(pids, start_clients(bench, ports, n), n)
            theirs = (cpu - peer_idle) / n
            print("%6d  %-17s %7.1f %14.3f %9.1f %12.0f %8d" % (n, "srt-live-transmit", cpu * 100,
                                                              theirs * 100, rss / 1024, bps / 1000, got))
            ratio = ours / theirs if theirs > 0 else float("inf")
            print("%6d  ratio CPU per client program/srt-live-transmit: %.2f" % (n, ratio))
            relay.targets = [udp_port]
            kill_all(peers)
            time.sleep(1.0)
    finally:
        kill_all(procs)


if __name__ == "__main__":
    main()
