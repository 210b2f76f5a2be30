"""Dumps the Mach-O facts that parse_macho_test.cpp checks, as read by
Debian's python3-macholib, one fact per line. Usage: oracle.py FILE."""
import sys

from macholib import mach_o
from macholib.MachO import MachO
from macholib.SymbolTable import SymbolTable


def text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def lc_text(lc, cmd, data, field):
    start = getattr(cmd, field) - lc._size_ - cmd._size_
    return text(data[start:])


def version(v):
    return "%d.%d.%d" % (v >> 16, (v >> 8) & 0xFF, v & 0xFF)


def dump(macho, header):
    h = header.header
    print("image", header.offset, header.size)
    print("header", h.cputype, h.cpusubtype, h.filetype, h.ncmds, h.sizeofcmds, h.flags)
    for lc, cmd, data in header.commands:
        c = lc.cmd
        if c in (mach_o.LC_SEGMENT, mach_o.LC_SEGMENT_64):
            print("segment", text(cmd.segname), cmd.vmaddr, cmd.vmsize, cmd.fileoff,
                  cmd.filesize, cmd.maxprot, cmd.initprot, cmd.nsects)
            for s in data:
                print("section", text(s.segname), text(s.sectname), s.addr, s.size,
                      s.offset, s.flags)
        elif c in (mach_o.LC_LOAD_DYLIB, mach_o.LC_LOAD_WEAK_DYLIB, mach_o.LC_REEXPORT_DYLIB,
                   mach_o.LC_LOAD_UPWARD_DYLIB):
            print("dylib", lc_text(lc, cmd, data, "name"))
        elif c == mach_o.LC_ID_DYLIB:
            print("idname", lc_text(lc, cmd, data, "name"))
        elif c == mach_o.LC_RPATH:
            print("rpath", lc_text(lc, cmd, data, "path"))
        elif c == mach_o.LC_UUID:
            print("uuid", bytes(cmd.uuid).hex())
        elif c == mach_o.LC_CODE_SIGNATURE:
            print("codesig", cmd.dataoff, cmd.datasize)
        elif c == mach_o.LC_MAIN:
            print("entryoff", cmd.entryoff)
        elif c == mach_o.LC_BUILD_VERSION:
            print("build", cmd.platform, version(cmd.minos))
        elif c == mach_o.LC_VERSION_MIN_MACOSX:
            print("versionmin", version(cmd.version))
    seen = set()
    for nl, name in SymbolTable(macho, header).nlists:
        t = nl.n_type
        if t & 0xE0 or t & 0x0E or not t & 0x01 or not name:
            continue
        name = name.decode("latin-1")
        name = name[1:] if name.startswith("_") else name
        if name not in seen:
            seen.add(name)
            print("import", name)


macho = MachO(sys.argv[1])
for header in macho.headers:
    dump(macho, header)
