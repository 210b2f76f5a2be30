#!/usr/bin/python3
"""Adds one load command to a thin 64-bit little-endian Mach-O in its header
padding, for load commands no linker on this machine writes:

  add_load_command.py IN OUT dyld-env TEXT      LC_DYLD_ENVIRONMENT
  add_load_command.py IN OUT crypt-on           sets cryptid of LC_ENCRYPTION_INFO_64
  add_load_command.py IN OUT sign PLIST         ad hoc style SuperBlob with entitlements
"""
import struct
import sys

LC_SEGMENT_64, LC_CODE_SIGNATURE, LC_ENCRYPTION_INFO_64, LC_DYLD_ENVIRONMENT = 0x19, 0x1D, 0x2C, 0x27


def commands(b):
    ncmds, size = struct.unpack_from("<II", b, 16)
    at = 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", b, at)
        yield at, cmd, cmdsize
        at += cmdsize


def append_command(b, cmd_bytes):
    ncmds, size = struct.unpack_from("<II", b, 16)
    end = 32 + size
    assert b[end:end + len(cmd_bytes)] == bytes(len(cmd_bytes)), "no header padding left"
    b[end:end + len(cmd_bytes)] = cmd_bytes
    struct.pack_into("<II", b, 16, ncmds + 1, size + len(cmd_bytes))


def dyld_env(b, text):
    s = text.encode() + b"\0"
    s += bytes(-(12 + len(s)) % 8)
    append_command(b, struct.pack("<III", LC_DYLD_ENVIRONMENT, 12 + len(s), 12) + s)


def crypt_on(b):
    for at, cmd, _ in commands(b):
        if cmd == LC_ENCRYPTION_INFO_64:
            struct.pack_into("<I", b, at + 16, 1)
            return
    sys.exit("no LC_ENCRYPTION_INFO_64")


def sign(b, plist):
    ents = open(plist, "rb").read()
    ent_blob = struct.pack(">II", 0xFADE7171, 8 + len(ents)) + ents
    ident = b"fixture\0"
    # A CodeDirectory (version 0x20000, ad hoc flag) without code slots: the
    # entitlements blob is what the fixtures are about.
    head = 44
    cd = struct.pack(">IIIIIIIIIBBBBI", 0xFADE0C02, head + len(ident), 0x20000, 2, head + len(ident), head,
                     0, 0, 0, 32, 2, 0, 12, 0) + ident
    index = 12 + 8 * 2
    sb = struct.pack(">III", 0xFADE0CC0, index + len(cd) + len(ent_blob), 2)
    sb += struct.pack(">II", 0, index) + struct.pack(">II", 5, index + len(cd)) + cd + ent_blob
    b += bytes(-len(b) % 16)
    off = len(b)
    b += sb
    for at, cmd, _ in commands(b):
        if cmd == LC_SEGMENT_64 and b[at + 8:at + 24].rstrip(b"\0") == b"__LINKEDIT":
            fileoff, = struct.unpack_from("<Q", b, at + 40)
            size = len(b) - fileoff
            struct.pack_into("<Q", b, at + 32, (size + 0x3FFF) & ~0x3FFF)
            struct.pack_into("<Q", b, at + 48, size)
    append_command(b, struct.pack("<IIII", LC_CODE_SIGNATURE, 16, off, len(sb)))


def main():
    src, dst, op = sys.argv[1:4]
    b = bytearray(open(src, "rb").read())
    assert b[:4] == b"\xcf\xfa\xed\xfe", "thin 64-bit little-endian Mach-O only"
    if op == "dyld-env":
        dyld_env(b, sys.argv[4])
    elif op == "crypt-on":
        crypt_on(b)
    elif op == "sign":
        sign(b, sys.argv[4])
    else:
        sys.exit("unknown operation " + op)
    open(dst, "wb").write(b)


main()
