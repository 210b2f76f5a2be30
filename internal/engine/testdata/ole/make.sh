#!/bin/sh
# Regenerates the compound-file fixtures of the OLE parser tests. Needs
# LibreOffice (libreoffice-writer-nogui, libreoffice-calc-nogui), wixl,
# clamav-testfiles and /usr/bin/python3 with python3-olefile.
# Run from this folder: sh make.sh
set -eu
here=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export HOME="$work"

printf 'Hola mundo\nSegunda linea\n' > carta.txt
printf 'a,b\n1,2\n' > tabla.csv
soffice --headless --convert-to doc carta.txt >/dev/null
soffice --headless --convert-to xls tabla.csv >/dev/null
cp carta.doc tabla.xls "$here/"

# prog.wxs installs carta.txt, found in the working folder.
wixl -o "$here/prog.msi" "$here/prog.wxs"

cp /usr/share/clamav-testfiles/clam.ole.doc /usr/share/clamav-testfiles/clam.ppt "$here/"

/usr/bin/python3 "$here/make.py" "$here"
