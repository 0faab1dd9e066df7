#!/usr/bin/python3
# bound_seeds.py - seeds at and just past the size bounds of the parsers, too big to keep in the
# repository: written at configure time into OUT/<target>/, beside the seeds in seeds/<target>/.
# Each target's -max_len (CMakeLists.txt) lets the fuzzer reach them and mutate around them.
import os
import struct
import sys

MiB = 1 << 20


def http(request):
    return b"\x3f" + request    # pieces of 64 bytes


def padded_head(first, total):
    """A request head of exactly total bytes: first line, CSeq, then one padding header."""
    head = first + b"CSeq: 1\r\nX-Pad: "
    return head + b"p" * (total - len(head) - 4) + b"\r\n\r\n"


def rtsp(data):
    """The RTSP target's framing: each piece of n bytes after a byte n - 1."""
    out = b""
    for i in range(0, len(data), 64):
        piece = data[i:i + 64]
        out += bytes([len(piece) - 1]) + piece
    return out


def qvb_head(length, kind, pts_us):
    return struct.pack("<IBBBBq", length, 1, 100, 0, kind, pts_us)


KEY = (b"\0\0\0\x01\x67\xf4\x00\x0a\x91\x9b\x28\x8f\x60\x22\x00\x00\x03\x00\x02\x00\x00\x03\x00"
       b"\x64\x1e\x24\x4b\x2c\0\0\0\x01\x68\xeb\xe3\xc4\x48\x44\0\0\0\x01\x65\x88\x84")


def key_frame(size):
    return KEY + b"\x55" * (size - len(KEY))


def qvb_http(payload):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
    return b"\x00" + head + qvb_head(len(payload) + 16, 1, 40000) + payload


def qvb_udp(payload, fragments):
    step = -(-len(payload) // fragments)
    out = b"\x01"
    for i in range(fragments):
        chunk = payload[i * step:(i + 1) * step]
        datagram = qvb_head(len(chunk) + 24, 1, 40000) + struct.pack("<II", fragments, i + 1) + chunk
        out += struct.pack("<H", len(datagram)) + datagram
    return out


def bmp(w, h):
    row = (w * 3 + 3) & ~3
    size = 54 + row * h
    return (b"BM" + struct.pack("<IHHI", size, 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, row * h, 2835, 2835, 0, 0) +
            bytes(row * h))


def multipart(name, data):
    boundary = b"bnd"
    body = (b"--bnd\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"" + name +
            b"\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--bnd--\r\n")
    return bytes([len(boundary)]) + boundary + body


def soap(size):
    envelope = (b"<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
                b"<s:Body><GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/></s:Body>")
    tail = b"</s:Envelope>"
    return b"\x01" + envelope + b" " * (size - len(envelope) - len(tail)) + tail


SEEDS = {
    # frames up to 1 MiB of payload, over HTTP and reassembled from UDP fragments
    "qvb_reader_fuzz": {
        "http_frame_at_bound": qvb_http(key_frame(MiB)),
        "http_frame_past_bound": qvb_http(key_frame(MiB + 1)),
        "udp_frame_at_bound": qvb_udp(key_frame(MiB), 17),
        "udp_frame_past_bound": qvb_udp(key_frame(MiB + 1), 17),
    },
    # a request head up to 16384 bytes, a body without credentials up to 64 KiB
    "http_request_fuzz": {
        "head_at_bound": http(padded_head(b"GET /p HTTP/1.1\r\n", 16384)),
        "head_past_bound": http(padded_head(b"GET /p HTTP/1.1\r\n", 16385)),
        "anonymous_body_at_bound": http(b"POST /p HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + b"b" * 65536),
        "anonymous_body_past_bound": http(b"POST /p HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + b"b" * 65537),
    },
    # an RTSP request up to 16384 bytes
    "rtsp_request_fuzz": {
        "request_at_bound": rtsp(padded_head(b"OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\n", 16384)),
        "request_past_bound": rtsp(padded_head(b"OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\n", 16385)),
    },
    # ONVIF bodies come without credentials: up to 64 KiB
    "onvif_soap_fuzz": {
        "body_at_bound": soap(65536),
        "body_past_bound": soap(65537),
    },
    # picture uploads up to 512000 bytes; a BMP logo up to 172800 pixels
    "multipart_fuzz": {
        "png_logo_at_bound": multipart(b"logo2.png", b"\x89PNG" + b"p" * (512000 - 4)),
        "png_logo_past_bound": multipart(b"logo2.png", b"\x89PNG" + b"p" * (512001 - 4)),
        "bmp_logo_near_bound": multipart(b"logo1.bmp", bmp(400, 426)),
    },
    # pictures up to 1920 x 1080
    "bmp_fuzz": {
        "width_at_bound": bmp(1920, 2),
        "width_past_bound": bmp(1921, 1),
        "height_at_bound": bmp(2, 1080),
        "height_past_bound": bmp(2, 1081),
    },
    # overlay texts up to 1024 glyphs
    "osd_text_fuzz": {
        "glyphs_at_bound": b"\x10" + b"i" * 1024,
        "glyphs_past_bound": b"\x10" + b"i" * 1025,
    },
}

# -max_len per target: room past the largest seed, so the fuzzer can grow around the bound.
MAX_LEN = {name: max(len(d) for d in seeds.values()) * 5 // 4 for name, seeds in SEEDS.items()}


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--max-len":
        print(";".join("%s=%d" % kv for kv in sorted(MAX_LEN.items())))
        return
    out = sys.argv[1]
    for target, seeds in SEEDS.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
