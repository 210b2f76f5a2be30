#!/usr/bin/python3
"""Writes crafted files that reference the same bytes many times over.

Each makes a parser repeat work per reference unless it does the work once per
distinct byte range. They are too large to commit; run
    /usr/bin/python3 make.py OUT_DIR
and time `vantor-agent analyze` on each file written to OUT_DIR.
"""
import os
import random
import struct
import sys
import zlib


def universal_macho():
    """8 architecture entries all naming one image of 512-section segments."""
    image_at, budget = 4096, 32 * 1024 * 1024 - 4096
    nsects, section_size = 512, 72 + 512 * 80
    count = min(4096, (budget - 32 - 4096) // section_size)
    commands = bytearray()
    for n in range(count):
        cmd = struct.pack("<II16sQQQQiiII", 0x19, section_size, b"__SEG%d" % n, 0, 0, 0, 0, 7, 5, nsects, 0)
        for k in range(nsects):
            cmd += struct.pack("<16s16sQQIIIIIIII", b"__s%d" % k, b"__SEG%d" % n, 0, 4096, 32, 0, 0, 0, 0, 0, 0, 0)
        commands += cmd
    header = struct.pack("<IiiIIII I", 0xFEEDFACF, 0x01000007, 3, 2, count, len(commands), 0, 0)
    image = header + commands
    image += bytes(random.Random(1).getrandbits(8) for _ in range(4096))
    table = struct.pack(">II", 0xCAFEBABE, 8)
    for _ in range(8):
        table += struct.pack(">iiIII", 0x01000007, 3, image_at, len(image), 12)
    return table + bytes(image_at - len(table)) + image


def shared_rels_zip():
    """16,384 central entries all pointing at one deflated 256 KiB .rels part."""
    rels = (b'<Relationships><Relationship Id="r1" Type="http://x/hyperlink" '
            b'Target="https://a.example/x" TargetMode="External"/></Relationships>')
    rels += b" " * (256 * 1024 - len(rels))
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = c.compress(rels) + c.flush()
    name = b"_rels/.rels"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, zlib.crc32(rels), len(data), len(rels),
                        len(name), 0) + name + data
    central = bytearray()
    for _ in range(16384):
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, zlib.crc32(rels), len(data),
                               len(rels), len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 16384, 16384, len(central), len(local), 0)
    return local + central + end


def dropped_streams_pdf():
    """4,061 FlateDecode streams, each inflating to one byte over the 4 MiB stream limit."""
    data = zlib.compress(b"a" * (4 * 1024 * 1024 + 1), 9)
    out = bytearray(b"%PDF-1.4\n")
    for n in range(1, 4062):
        out += b"%d 0 obj\n<< /Length %d /Filter /FlateDecode >>\nstream\n" % (n, len(data))
        out += data + b"\nendstream\nendobj\n"
    return out + b"trailer\n<< >>\n%%EOF\n"


def shared_range_elf():
    """4,096 section headers all covering the same 8 MiB."""
    body_at, body = 4096, random.Random(2).randbytes(8 * 1024 * 1024)
    shoff = body_at + len(body)
    header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    header += struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0, 0, shoff, 0, 64, 56, 0, 64, 4096, 0)
    sections = bytes(64)
    for _ in range(4095):
        sections += struct.pack("<IIQQQQIIQQ", 0, 1, 0x2, 0, body_at, len(body), 0, 0, 1, 0)
    return header + bytes(body_at - len(header)) + body + sections


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    for name, make in [("universal.macho", universal_macho), ("shared-rels.zip", shared_rels_zip),
                       ("dropped-streams.pdf", dropped_streams_pdf), ("shared-range.elf", shared_range_elf)]:
        with open(os.path.join(out, name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
