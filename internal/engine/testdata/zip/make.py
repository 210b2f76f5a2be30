"""ZIP fixtures written with Python's zipfile and python-docx (see make.sh)."""
import struct
import sys
import zipfile

import docx
from docx.opc.constants import RELATIONSHIP_TYPE as RT

out = sys.argv[1]


def write(name, members, compression=zipfile.ZIP_DEFLATED, comment=b""):
    with zipfile.ZipFile(f"{out}/{name}", "w", compression) as z:
        for member, data in members:
            info = zipfile.ZipInfo(member, date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = compression
            z.writestr(info, data)
        z.comment = comment


# UTF-8 names (general-purpose flag bit 11).
write("utf8.zip", [("café/ñandú.txt", b"hola\n")])

# Names that leave the extraction folder, and one that only looks like it.
write("traversal.zip", [(n, b"x") for n in ("../x", "C:\\x", "a/../b", "/etc/x", "a..b/c")])

# A compression bomb: 2 MiB of zeros deflates to a few kilobytes. 1 MiB alone
# is below the entry size where the ratio counts.
write("bomb.zip", [("zeros.bin", bytes(2 * 1024 * 1024))])
write("onemeg.zip", [("zeros.bin", bytes(1024 * 1024))])

# A stored "MZ" header whose PE signature lies past the first 8 KiB.
far = bytearray(9100)
far[0:2] = b"MZ"
far[60:64] = struct.pack("<I", 9000)
far[9000:9004] = b"PE\0\0"
write("pe-far.zip", [("far.exe", bytes(far))], compression=zipfile.ZIP_STORED)

# The archive comment holds a second end record; the later one wins.
fake_end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0)
write("two-ends.zip", [("a.txt", b"a")], comment=fake_end)

# A Word document from python-docx, with two hyperlinks to one site, one to
# another, and a template attached from a remote server.
d = docx.Document()
d.add_paragraph("documento de prueba")
part = d.part
part.relate_to("https://example.com/a", RT.HYPERLINK, is_external=True)
part.relate_to("https://example.com/a", RT.HYPERLINK, is_external=True)
part.relate_to("https://example.org/b", RT.HYPERLINK, is_external=True)
ATTACHED_TEMPLATE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/attachedTemplate"
d.part._settings_part.relate_to("https://plantillas.example.net/t.dotm", ATTACHED_TEMPLATE, is_external=True)
d.save(f"{out}/remote-template.docx")

# Minimal Excel workbook with a VBA project, and a PowerPoint deck.
content_types = b'<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'
write("macro.xlsm", [("[Content_Types].xml", content_types), ("xl/workbook.xml", b"<workbook/>"),
                     ("xl/vbaProject.bin", b"\xd0\xcf\x11\xe0" + bytes(60))])
write("deck.pptx", [("[Content_Types].xml", content_types), ("ppt/slides/slide1.xml", b"<sld/>"),
                    ("ppt/embeddings/oleObject1.bin", b"\xd0\xcf\x11\xe0")])
