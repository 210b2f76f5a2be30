#!/bin/sh
# Regenerates the gzip fixtures of the gzip parser tests. Needs gzip, pigz
# and /usr/bin/python3. Run from this folder: sh make.sh
set -eu
here=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

printf 'primera parte\n' > hola.txt
printf 'segunda parte\n' > adios.txt
touch -d 2024-01-02 hola.txt adios.txt

gzip -9 -N -c hola.txt > "$here/named.gz"
gzip -9 -n -c hola.txt > "$here/noname.gz"
gzip -9 -n -c adios.txt > adios.gz
cat "$here/noname.gz" adios.gz > "$here/two-members.gz"
pigz -9 -N -C 'un comentario' -c hola.txt > "$here/comment.gz"

/usr/bin/python3 "$here/make.py" "$here"
