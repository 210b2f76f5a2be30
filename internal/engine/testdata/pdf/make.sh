#!/bin/sh
# Regenerates the PDF fixtures of the PDF parser tests. Needs LibreOffice
# (libreoffice-writer-nogui), qpdf, clamav-testfiles and /usr/bin/python3 with
# python3-pikepdf. Run from this folder: sh make.sh
set -eu
here=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export HOME="$work"

printf 'Hola mundo\nSegunda linea\n' > carta.txt
soffice --headless --convert-to pdf carta.txt >/dev/null
cp carta.pdf "$here/"

# One document in the layouts qpdf writes.
qpdf --object-streams=generate carta.pdf "$here/objstm.pdf"
qpdf --object-streams=disable --stream-data=uncompress carta.pdf "$here/uncompressed.pdf"
qpdf --linearize carta.pdf "$here/linearized.pdf"
qpdf --encrypt usuario propietario 256 -- carta.pdf "$here/encrypted.pdf"

cp /usr/share/clamav-testfiles/clam.pdf "$here/"

/usr/bin/python3 "$here/make.py" "$here" /usr/share/clamav-testfiles/clam.exe
