"""Writes, for every PE fixture of a folder, the facts that pefile reads from it.

The C++ tests compare the parser's `pe` group with these values field by field.
Run with /usr/bin/python3 (python3-pefile): oracle.py FOLDER > expected.json
"""
import glob
import json
import math
import os
import sys

import pefile

DIRECTORY_NAMES = ["export", "import", "resource", "exception", "security", "reloc", "debug",
                   "architecture", "globalptr", "tls", "loadconfig", "boundimport", "iat",
                   "delayimport", "clr", "reserved"]


def entropy(data):
    if not data:
        return 0.0
    counts = [0] * 256
    for b in data:
        counts[b] += 1
    total = len(data)
    return round(-sum(c / total * math.log2(c / total) for c in counts if c), 4)


def section_facts(pe, data):
    out = []
    for s in pe.sections:
        name = s.Name.rstrip(b"\0").decode("latin-1")
        raw = data[s.PointerToRawData:s.PointerToRawData + s.SizeOfRawData] if s.SizeOfRawData else b""
        out.append({"name": name, "virtualSize": s.Misc_VirtualSize, "virtualAddress": s.VirtualAddress,
                    "rawSize": s.SizeOfRawData, "rawPointer": s.PointerToRawData,
                    "characteristics": s.Characteristics, "entropy": entropy(raw)})
    return out


def imports(pe):
    out = []
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        functions = []
        for imp in entry.imports:
            if imp.import_by_ordinal:
                functions.append("#%d" % imp.ordinal)
            elif imp.name:
                functions.append(imp.name.decode("latin-1"))
        out.append({"dll": entry.dll.decode("latin-1"), "functions": functions})
    return out


def tls_callbacks(pe):
    tls = getattr(pe, "DIRECTORY_ENTRY_TLS", None)
    if tls is None or not tls.struct.AddressOfCallBacks:
        return []
    width = 8 if pe.OPTIONAL_HEADER.Magic == 0x20B else 4
    rva = tls.struct.AddressOfCallBacks - pe.OPTIONAL_HEADER.ImageBase
    out = []
    for i in range(16):
        raw = pe.get_data(rva + i * width, width)
        value = int.from_bytes(raw, "little")
        if value == 0:
            break
        out.append(value)
    return out


def facts(path):
    with open(path, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data)
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    security = oh.DATA_DIRECTORY[4]
    signed = security.Size >= 1 and 1 <= security.VirtualAddress < len(data)
    exports = []
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        exports = sorted(s.name.decode("latin-1") for s in pe.DIRECTORY_ENTRY_EXPORT.symbols if s.name)
    return {
        "bits": 64 if oh.Magic == 0x20B else 32,
        "magic": hex(oh.Magic),
        "machine": fh.Machine,
        "timestamp": fh.TimeDateStamp,
        "characteristics": fh.Characteristics,
        "isDll": pe.is_dll(),
        "isExe": pe.is_exe(),
        "subsystem": oh.Subsystem,
        "dllCharacteristics": oh.DllCharacteristics,
        "entryPoint": oh.AddressOfEntryPoint,
        "imageBase": oh.ImageBase,
        "sectionAlignment": oh.SectionAlignment,
        "fileAlignment": oh.FileAlignment,
        "sizeOfImage": oh.SizeOfImage,
        "sizeOfHeaders": oh.SizeOfHeaders,
        "checksum": oh.CheckSum,
        "numberOfRvaAndSizes": oh.NumberOfRvaAndSizes,
        "directories": [{"name": DIRECTORY_NAMES[i], "rva": d.VirtualAddress, "size": d.Size}
                        for i, d in enumerate(oh.DATA_DIRECTORY)],
        "sections": section_facts(pe, data),
        "imports": imports(pe),
        "exports": exports,
        "tlsCallbacks": tls_callbacks(pe),
        "signed": signed,
        "certificateSize": security.Size if signed else 0,
        "certificateOffset": security.VirtualAddress if signed else 0,
        "richHeader": pe.parse_rich_header() is not None,
        "debugSymbols": fh.PointerToSymbolTable > 0 and fh.NumberOfSymbols > 0,
        "overlayStart": pe.get_overlay_data_start_offset(),
        "length": len(data),
        "lfanew": pe.DOS_HEADER.e_lfanew,
    }


def main():
    folder = sys.argv[1]
    paths = sorted(glob.glob(os.path.join(folder, "*.exe")) + glob.glob(os.path.join(folder, "*.dll")) +
                   glob.glob(os.path.join(folder, "clamav", "*.exe")))
    out = {os.path.relpath(p, folder): facts(p) for p in paths}
    # One fixture per line keeps the file short and its diffs readable.
    lines = ["  %s: %s" % (json.dumps(k), json.dumps(v, sort_keys=True)) for k, v in sorted(out.items())]
    sys.stdout.write("{\n" + ",\n".join(lines) + "\n}\n")


if __name__ == "__main__":
    main()
