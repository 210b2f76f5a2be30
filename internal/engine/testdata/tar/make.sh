#!/bin/sh
# Regenerates the tar fixtures of the tar parser tests. Needs GNU tar and
# /usr/bin/python3. Run from this folder: sh make.sh
set -eu
here=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

long=$(printf 'directorio-con-un-nombre-largo/%.0s' 1 2 3 4)archivo.txt  # 135 bytes
mkdir -p "$(dirname "$long")" sub
printf 'hola\n' > uno.txt
printf 'contenido largo\n' > "$long"
printf 'dentro\n' > sub/dos.txt
ln -s uno.txt enlace
ln uno.txt duro.txt
# A first member of 1,500 bytes puts the second header at offset 2048.
/usr/bin/python3 -c "import sys; sys.stdout.write('x' * 1500)" > grande.txt

opts="-b1 --owner=0 --group=0 --numeric-owner --mtime=2024-01-02 --sort=name"
tar $opts --format=v7 -cf "$here/v7.tar" uno.txt sub
tar $opts --format=ustar -cf "$here/ustar.tar" uno.txt "$long"
tar $opts --format=gnu -cf "$here/gnu.tar" uno.txt "$long" sub enlace duro.txt
tar $opts --format=pax -cf "$here/pax.tar" "$long"
tar $opts --format=gnu -cf "$here/two.tar" grande.txt uno.txt

/usr/bin/python3 "$here/make.py" "$here"
