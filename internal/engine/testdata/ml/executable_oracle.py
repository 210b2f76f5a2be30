#!/usr/bin/python3
"""Reads an executable with Debian's python3-pyelftools, python3-pefile or
python3-macholib and prints, as one JSON object, the file-vector values that
follow from its headers ("numbers": name -> value) and, for each name-bucket
group, the bucket indices its names set ("buckets": prefix -> sorted list),
hashing with 32-bit FNV-1a as the vector does.

Run: /usr/bin/python3 executable_oracle.py FILE
"""
import json
import math
import sys


def fnv1a(text):
    h = 2166136261
    for b in text.strip().lower().encode("utf-8", "surrogateescape"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def buckets(names, n):
    return sorted({fnv1a(x) % n for x in names if x.strip()})


def log2p(x):
    return math.log2(x + 1) if x > 0 else 0.0


def elf(path):
    from elftools.elf.elffile import ELFFile
    with open(path, "rb") as f:
        e = ELFFile(f)
        h = e.header
        needed = []
        for seg in e.iter_segments():
            pass
        dyn = e.get_section_by_name(".dynamic")
        if dyn is not None:
            needed = [t.needed for t in dyn.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
        from elftools.elf.enums import ENUM_E_TYPE, ENUM_E_MACHINE
        numbers = {
            "elf_bits": e.elfclass,
            "elf_type": ENUM_E_TYPE[h.e_type] if isinstance(h.e_type, str) else h.e_type,
            "elf_machine": ENUM_E_MACHINE[h.e_machine] if isinstance(h.e_machine, str) else h.e_machine,
            "elf_program_headers": h.e_phnum,
            "elf_sections": h.e_shnum,
            "elf_load_segments": sum(1 for s in e.iter_segments() if s.header.p_type == "PT_LOAD"),
            "elf_needed": len(needed),
            "type_elf": 1,
        }
        sections = [s.name for s in e.iter_sections()]
        return numbers, {"import": [], "library": buckets(needed, 64), "section": buckets(sections, 32)}


def pe(path):
    import pefile
    p = pefile.PE(path)
    o, fh = p.OPTIONAL_HEADER, p.FILE_HEADER
    dlls, functions = [], []
    for entry in getattr(p, "DIRECTORY_ENTRY_IMPORT", []):
        dlls.append(entry.dll.decode("latin-1"))
        for imp in entry.imports:
            functions.append(imp.name.decode("latin-1") if imp.name else "#%d" % imp.ordinal)
    t = fh.TimeDateStamp
    numbers = {
        "pe_machine": fh.Machine,
        "pe_subsystem": o.Subsystem,
        "pe_sections": fh.NumberOfSections,
        "pe_timestamp_year": 1970 + t / 31556952 if t > 0 else 0,
        "pe_dlls": len(dlls),
        "pe_image_log": log2p(o.SizeOfImage),
        "pe_headers_log": log2p(o.SizeOfHeaders),
        "pe_file_alignment_log": log2p(o.FileAlignment),
        "pe_section_alignment_log": log2p(o.SectionAlignment),
        "pe_checksum_zero": 1 if o.CheckSum == 0 else 0,
        "pe_rva_count": o.NumberOfRvaAndSizes,
        "pe_entry_position": min(o.AddressOfEntryPoint / o.SizeOfImage, 2) if o.SizeOfImage else 0,
        "type_pe": 1,
    }
    sections = [s.Name.rstrip(b"\0").decode("latin-1") for s in p.sections]
    return numbers, {"import": buckets(functions, 256), "library": buckets(dlls, 64),
                     "section": buckets(sections, 32)}


def macho(path):
    from macholib import mach_o
    from macholib.MachO import MachO
    m = MachO(path)
    header = m.headers[0]
    h = header.header
    dylibs, sections = [], []
    kinds = (mach_o.LC_ID_DYLIB, mach_o.LC_LOAD_DYLIB, mach_o.LC_LOAD_WEAK_DYLIB, mach_o.LC_REEXPORT_DYLIB,
             mach_o.LC_LOAD_UPWARD_DYLIB)
    for lc, cmd, data in header.commands:
        if lc.cmd in kinds:
            dylibs.append(data.split(b"\0", 1)[0].decode("latin-1"))
        if lc.cmd in (mach_o.LC_SEGMENT, mach_o.LC_SEGMENT_64):
            for s in data:
                sections.append(s.sectname.split(b"\0", 1)[0].decode("latin-1"))
    numbers = {
        "macho_cputype": h.cputype,
        "macho_filetype": h.filetype,
        "macho_commands": h.ncmds,
        "macho_dylibs": len(dylibs),
        "type_macho": 1,
    }
    return numbers, {"import": [], "library": buckets([d.rsplit("/", 1)[-1] for d in dylibs], 64),
                     "section": buckets(sections, 32)}


path = sys.argv[1]
with open(path, "rb") as f:
    magic = f.read(4)
if magic == b"\x7fELF":
    numbers, groups = elf(path)
elif magic[:2] == b"MZ":
    numbers, groups = pe(path)
else:
    numbers, groups = macho(path)
print(json.dumps({"numbers": numbers, "buckets": groups}))
