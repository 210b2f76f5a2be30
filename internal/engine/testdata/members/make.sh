#!/bin/sh
# Regenerates the archive fixtures of the member-walk tests with zip, tar and
# gzip. Run from this folder; needs zip, tar, gzip and the ELF fixture
# ../format/hello-x86_64.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=UTC
touch_all() { find "$1" -exec touch -h -d 2026-01-01T00:00:00 {} +; }

# Plain members: two executables (one named "evil"), two text files.
mkdir -p "$work/plain"
cp ../elf/tiny-static "$work/plain/hello.elf"
cp ../elf/tiny-i386 "$work/plain/evil.elf"
printf 'just some notes\n' > "$work/plain/notes.txt"
printf 'more notes\n' > "$work/plain/readme.md"
touch_all "$work/plain"
(cd "$work/plain" && zip -qX "$work/textonly.zip" notes.txt readme.md)
cp "$work/textonly.zip" textonly.zip

# A ZIP inside a ZIP: inner entries are named "inner.zip/evil.elf".
(cd "$work/plain" && zip -qX "$work/inner.zip" evil.elf hello.elf)
touch_all "$work"
(cd "$work" && zip -qX "$work/nested.zip" inner.zip plain/notes.txt)
cp "$work/nested.zip" nested.zip

# An encrypted entry beside a plain one.
(cd "$work/plain" && zip -qX -P secret "$work/enc.zip" evil.elf && zip -qX "$work/enc.zip" hello.elf)
cp "$work/enc.zip" encrypted.zip

# The same executable twice.
mkdir -p "$work/dup"
cp ../elf/tiny-static "$work/dup/a.elf"
cp ../elf/tiny-static "$work/dup/b.elf"
touch_all "$work/dup"
(cd "$work/dup" && zip -qX "$work/dup.zip" a.elf b.elf)
cp "$work/dup.zip" duplicates.zip

# A script declaring 17 MiB: more than one member may take (a zip bomb in small).
{ printf '#!/bin/sh\n'; head -c 17825792 /dev/zero | tr '\0' ' '; } > "$work/big.sh"
touch_all "$work"
(cd "$work" && zip -qX -9 "$work/bomb.zip" big.sh)
cp "$work/bomb.zip" bomb.zip

# A RAR archive (its signature and a few bytes, written by hand: no RAR
# writer is packaged) inside a ZIP.
printf 'Rar!\032\007\001\000\063\222\265\345\012\001\005\006\000\005\001\001\200\200\000' > "$work/x.rar"
touch_all "$work"
(cd "$work" && zip -qX "$work/rar.zip" x.rar)
cp "$work/rar.zip" rar-inside.zip

# A gzip stream without a stored name around a tar.
mkdir -p "$work/t"
cp "$work/plain/evil.elf" "$work/plain/hello.elf" "$work/t/"
touch_all "$work/t"
(cd "$work/t" && tar --format=ustar --owner=0 --group=0 -cf - evil.elf hello.elf) | gzip -n -9 > pkg.tgz

# Five ZIPs nested in one another inside the file: the fifth sits at depth 5.
cp ../elf/tiny-mips "$work/deep.elf"
touch_all "$work"
prev=deep.elf
for i in 5 4 3 2 1; do
  (cd "$work" && zip -qX "level$i.zip" "$prev")
  touch_all "$work"
  prev="level$i.zip"
done
(cd "$work" && zip -qX "$work/deep.zip" level1.zip)
cp "$work/deep.zip" deep.zip
