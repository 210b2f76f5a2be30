"""Gzip members whose header fields no common tool writes: an extra field and
a header CRC, framed by hand around Python's zlib deflate data (see make.sh)."""
import struct
import sys
import zlib

out = sys.argv[1]
data = b"primera parte\n"


def raw_deflate(b):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(b) + c.flush()


def member(flags, fields, header_crc=None):
    header = bytes([0x1F, 0x8B, 8, flags]) + struct.pack("<I", 0) + bytes([0, 3]) + fields
    if flags & 0x02:
        crc = zlib.crc32(header) & 0xFFFF if header_crc is None else header_crc
        header += struct.pack("<H", crc)
    trailer = struct.pack("<II", zlib.crc32(data), len(data))
    return header + raw_deflate(data) + trailer


extra = struct.pack("<H", 6) + b"AB" + struct.pack("<H", 2) + b"xy"
with open(f"{out}/extra-hcrc.gz", "wb") as f:
    f.write(member(0x02 | 0x04 | 0x08, extra + b"hola.txt\0"))
with open(f"{out}/bad-hcrc.gz", "wb") as f:
    f.write(member(0x02, b"", header_crc=0x1234))
