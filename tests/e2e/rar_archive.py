# rar_archive.py - writes small RAR 4 archives of stored (uncompressed) entries, as a maintenance
# package holds them: regular files with their Unix modes and symbolic links.
import stat
import struct
import zlib

MARK = b"Rar!\x1a\x07\x00"
HOST_UNIX = 3
STORE = 0x30
LONG_BLOCK = 0x8000


def _block(kind, flags, body):
    rest = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(rest) & 0xFFFF) + rest


def _entry(name, data, mode):
    name = name.encode()
    body = struct.pack("<IIBIIBBHI", len(data), len(data), HOST_UNIX, zlib.crc32(data),
                       0x5A210000, 29, STORE, len(name), mode) + name
    return _block(0x74, LONG_BLOCK, body) + data


def archive(files=(), links=()):
    """files: (name, bytes, mode) tuples; links: (name, target) tuples."""
    out = MARK + _block(0x73, 0, b"\0" * 6)
    for name, data, mode in files:
        out += _entry(name, data, stat.S_IFREG | mode)
    for name, target in links:
        out += _entry(name, target.encode(), stat.S_IFLNK | 0o777)
    return out + _block(0x7B, 0x4000, b"")
