"""Writes the hand-made compound files and the olefile listing of every
fixture here. Run with /usr/bin/python3 (needs python3-olefile)."""

import glob
import os
import sys

import olefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cfb  # noqa: E402

here = sys.argv[1] if len(sys.argv) > 1 else "."


def text(n, word):
    return (word * (n // len(word) + 1))[:n]


def vba_project(storage_name, modules):
    vba = [cfb.stream(m, text(300, b"Attribute VB_Name = \"%s\"\r\n" % m.encode())) for m in modules]
    vba += [cfb.stream("_VBA_PROJECT", b"\xcc\x61\xff\xff\x00\x00\x00"), cfb.stream("dir", text(500, b"\x01"))]
    return cfb.storage(storage_name,
                       cfb.stream("PROJECT", b'ID="{00000000-0000-0000-0000-000000000000}"\r\n'),
                       cfb.stream("PROJECTwm", b"ThisDocument\0T\0h\0\0\0\0\0"),
                       cfb.storage("VBA", *vba))


fixtures = {
    # A Word document with a VBA project, as Word lays it out.
    "macro.doc": cfb.build([
        cfb.stream("WordDocument", text(5000, b"Hola ")),
        cfb.stream("1Table", text(700, b"\0\1")),
        cfb.stream("\x05SummaryInformation", text(200, b"\xfe\xff")),
        vba_project("Macros", ["ThisDocument", "Module1"]),
    ]),
    # An older Excel workbook ("Book" stream) with its project storage.
    "book.xls": cfb.build([
        cfb.stream("Book", text(4200, b"\x09\x08")),
        cfb.storage("_VBA_PROJECT_CUR",
                    cfb.stream("PROJECT", b"Name=\"VBAProject\"\r\n"),
                    cfb.storage("VBA", cfb.stream("ThisWorkbook", b"x" * 90), cfb.stream("Sheet1", b"y" * 90),
                                cfb.stream("_VBA_PROJECT", b"\xcc\x61"))),
    ]),
    # Version 4 (4,096-byte sectors) holding only property sets.
    "props-v4.cfb": cfb.build([
        cfb.stream("\x05SummaryInformation", text(400, b"\xfe\xff")),
        cfb.stream("\x05DocumentSummaryInformation", text(5000, b"\xfe\xff")),
    ], shift=12),
}

for name, data in fixtures.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)

# The oracle: each fixture's streams as olefile reads them, sorted by path.
lines = []
for path in sorted(glob.glob(os.path.join(here, "*"))):
    if not olefile.isOleFile(path):
        continue
    ole = olefile.OleFileIO(path)
    name = os.path.basename(path)
    for entry in sorted("/".join(p) for p in ole.listdir(streams=True, storages=False)):
        lines.append("%s\t%s\t%d\n" % (name, entry, ole.get_size(entry)))
    if name in fixtures:
        # The hand-made files must read back whole through olefile.
        for entry in ole.listdir():
            ole.openstream(entry).read()
with open(os.path.join(here, "olefile.tsv"), "w", encoding="utf-8") as f:
    f.writelines(lines)
