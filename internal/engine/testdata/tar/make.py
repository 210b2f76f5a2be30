"""Tar fixtures written with Python's tarfile (see make.sh)."""
import io
import sys
import tarfile

out = sys.argv[1]


def add(t, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = 1704164646
    t.addfile(info, io.BytesIO(data))


# A pax archive whose global header comes first.
with tarfile.open(f"{out}/pax-global.tar", "w", format=tarfile.PAX_FORMAT,
                  pax_headers={"comment": "global"}) as t:
    add(t, "uno.txt", b"hola\n")

# A member whose name climbs out of the extraction folder.
with tarfile.open(f"{out}/traversal.tar", "w", format=tarfile.USTAR_FORMAT) as t:
    add(t, "../fuera.sh", b"#!/bin/sh\n")
    add(t, "bien.txt", b"ok\n")
