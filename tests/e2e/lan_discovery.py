#!/usr/bin/python3
# lan_discovery.py - our LAN discovery and address-setting tool, as a configuration program on the
# LAN speaks the protocol: 184-byte datagrams on UDP 34462, integers little-endian, addresses as
# (a << 24) | (b << 16) | (c << 8) | d.
#   lan_discovery.py search [--iface DEV] [--wait S]         -> one JSON line per datagram
#   lan_discovery.py set NUMBER IP MASK MAC NEW_IP NEW_MASK NEW_GW [--iface DEV]
#   lan_discovery.py raw HEX [--iface DEV] [--wait S]         -> any datagram, then what came back
# --from ADDR sends from that address of the lan (then only answers to it come back), --to ADDR to
# one host instead of the broadcast address, --count N sends the datagram N times.
import json
import socket
import struct
import sys
import time

PORT = 34462
SIZE = 184


def ip_u32(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def u32_ip(v):
    return "%d.%d.%d.%d" % (v >> 24 & 255, v >> 16 & 255, v >> 8 & 255, v & 255)


def open_socket(iface, source="0.0.0.0"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if iface:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    s.bind((source, 0))
    return s


def decode(data):
    if len(data) != SIZE:
        return {"size": len(data)}
    f = struct.unpack_from("<11I", data, 0)
    return {"size": len(data), "type": f[0], "number": f[1], "constant": f[2],
            "ip": u32_ip(f[3]), "mask": u32_ip(f[4]), "gw": u32_ip(f[5]),
            "new": [f[6], f[7], f[8]], "http_port": f[9], "reserved": f[10],
            "mac": ":".join("%02X" % b for b in data[44:50]),
            "tail_zero": data[50:] == bytes(SIZE - 50), "hex": data.hex()}


def collect(s, wait):
    out = []
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return out
        s.settimeout(left)
        try:
            data, peer = s.recvfrom(4096)
        except socket.timeout:
            return out
        rec = decode(data)
        rec["from"] = "%s:%d" % peer
        out.append(rec)


def main(argv):
    iface, wait, source, dest, count = "dev-eth0", 1.5, "0.0.0.0", "255.255.255.255", 1
    args = []
    i = 0
    while i < len(argv):
        if argv[i] in ("--iface", "--wait", "--from", "--to", "--count"):
            value = argv[i + 1]
            if argv[i] == "--iface":
                iface = value
            elif argv[i] == "--wait":
                wait = float(value)
            elif argv[i] == "--from":
                source = value
            elif argv[i] == "--to":
                dest = value
            else:
                count = int(value)
            i += 2
        else:
            args.append(argv[i])
            i += 1
    s = open_socket(iface, source)
    if args[0] == "search":
        msg = struct.pack("<I", 100) + bytes(SIZE - 4)
    elif args[0] == "set":
        number, ip, mask, mac, nip, nmask, ngw = args[1:8]
        msg = bytearray(SIZE)
        struct.pack_into("<9I", msg, 0, 102, int(number), 0, ip_u32(ip), ip_u32(mask), 0,
                         ip_u32(nip), ip_u32(nmask), ip_u32(ngw))
        msg[44:50] = bytes(int(x, 16) for x in mac.split(":"))
        msg = bytes(msg)
    elif args[0] == "raw":
        msg = bytes.fromhex(args[1])
    else:
        sys.stderr.write("unknown command %s\n" % args[0])
        return 2
    for _ in range(count):
        s.sendto(msg, (dest, PORT))
    for rec in collect(s, wait):
        print(json.dumps(rec))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
