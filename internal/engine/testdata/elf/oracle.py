"""Writes, for ELF files, the facts that pyelftools reads from them.

The C++ tests compare the parser's `elf` group with these values field by field.
Run with /usr/bin/python3 (python3-pyelftools):
  oracle.py FOLDER > expected.json     every fixture of the folder
  oracle.py FILE...                    any files, for a comparison by hand
"""
import glob
import json
import math
import os
import sys

from elftools.elf.dynamic import DynamicSegment
from elftools.elf.elffile import ELFFile
from elftools.elf.segments import InterpSegment, NoteSegment

CAP = 2**53 - 1


def entropy(data):
    if not data:
        return 0.0
    counts = [0] * 256
    for b in data:
        counts[b] += 1
    total = len(data)
    return round(-sum(c / total * math.log2(c / total) for c in counts if c), 4)


def facts(path):
    with open(path, "rb") as f:
        data = f.read()
        f.seek(0)
        elf = ELFFile(f)
        h = elf.header
        segments = []
        interpreter, needed, build_id = None, [], None
        for seg in elf.iter_segments():
            s = seg.header
            segments.append({"type": s.p_type,
                             "flags": s.p_flags, "offset": s.p_offset, "vaddr": s.p_vaddr,
                             "filesz": s.p_filesz, "memsz": s.p_memsz, "align": min(s.p_align, CAP)})
            if isinstance(seg, InterpSegment) and interpreter is None:
                interpreter = seg.get_interp_name()
            if isinstance(seg, DynamicSegment) and not needed:
                needed = [t.needed for t in seg.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
            if isinstance(seg, NoteSegment) and build_id is None:
                for note in seg.iter_notes():
                    if note["n_type"] == "NT_GNU_BUILD_ID":
                        build_id = note["n_desc"]
        sections = []
        for sec in elf.iter_sections():
            s = sec.header
            measured = b"" if s.sh_type == "SHT_NOBITS" else data[s.sh_offset:s.sh_offset + s.sh_size]
            sections.append({"name": sec.name, "type": s.sh_type, "flags": s.sh_flags,
                             "address": s.sh_addr, "offset": s.sh_offset, "size": s.sh_size,
                             "entropy": entropy(measured)})
        return {
            "bits": elf.elfclass,
            "littleEndian": elf.little_endian,
            "type": h.e_type, "machine": h.e_machine, "entry": h.e_entry, "flags": h.e_flags,
            "phnum": h.e_phnum, "shnum": h.e_shnum, "shstrndx": h.e_shstrndx,
            "programHeaders": segments,
            "sections": sections,
            "interpreter": interpreter,
            "needed": needed,
            "buildId": build_id,
            "stripped": elf.get_section_by_name(".symtab") is None,
        }


def numbers_of(prefix):
    """Every value pyelftools names under an enumeration prefix, architecture tables included."""
    from elftools.elf import enums
    table = {}
    for name in dir(enums):
        if name.startswith(prefix):
            table.update({k: v for k, v in getattr(enums, name).items() if isinstance(v, int)})
    return table


def raw_numbers(path):
    """pyelftools gives enumerations as names; the facts hold the numbers."""
    f = facts(path)
    def number(table, value):
        return value if isinstance(value, int) else table[value]
    f["type"] = number(numbers_of("ENUM_E_TYPE"), f["type"])
    f["machine"] = number(numbers_of("ENUM_E_MACHINE"), f["machine"])
    for s in f["programHeaders"]:
        s["type"] = number(numbers_of("ENUM_P_TYPE"), s["type"])
    for s in f["sections"]:
        s["type"] = number(numbers_of("ENUM_SH_TYPE"), s["type"])
    return f


def main():
    args = sys.argv[1:]
    if len(args) == 1 and os.path.isdir(args[0]):
        folder = args[0]
        paths = sorted(p for p in glob.glob(os.path.join(folder, "*"))
                       if os.path.isfile(p) and open(p, "rb").read(4) == b"\x7fELF")
        names = {p: os.path.relpath(p, folder) for p in paths}
    else:
        names = {p: p for p in args}
    lines = ["  %s: %s" % (json.dumps(names[p]), json.dumps(raw_numbers(p), sort_keys=True)) for p in names]
    sys.stdout.write("{\n" + ",\n".join(lines) + "\n}\n")


if __name__ == "__main__":
    main()
