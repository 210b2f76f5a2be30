#!/bin/sh
# Regenerates the ZIP fixtures of the zip parser tests. Needs Info-ZIP zip,
# 7z (p7zip-full), the MinGW-w64 cross compiler, /usr/bin/python3 with
# python3-docx. Run from this folder: sh make.sh
set -eu
here=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Contents: a short text, a long compressible text, and a tiny Windows program.
printf 'hola mundo\n' > readme.txt
/usr/bin/python3 -c "
import sys
sys.stdout.write(''.join('linea %06d del texto de prueba\n' % i for i in range(8000)))" > big.txt
printf 'int main(void){return 0;}\n' > hello.c
x86_64-w64-mingw32-gcc -Os -s -o hello.exe hello.c
mkdir dir && cp readme.txt dir/

# Info-ZIP: stored with a directory entry, deflated, encrypted, commented.
zip -q -X -0 "$here/stored.zip" dir/ dir/readme.txt
zip -q -X -9 "$here/deflated.zip" big.txt readme.txt
zip -q -X -P secreto "$here/encrypted.zip" readme.txt
printf 'Comentario del archivo' | zip -q -X -z "$here/comment.zip" readme.txt
# A name in the local code page (no UTF-8 flag): Info-ZIP keeps the raw byte.
latin=$(printf 'caf\351.txt')
cp readme.txt "$latin"
zip -q -X "$here/latin1.zip" "$latin"
# Forced ZIP64: the end record points through the ZIP64 locator.
zip -q -X -fz "$here/zip64.zip" readme.txt
# Self-extractors: a 1,000-byte stub before the archive, with offsets left
# alone, and the same archive after zip -A adjusted them.
/usr/bin/python3 -c "import sys; sys.stdout.write('stub' * 250)" > stub.bin
zip -q -X -0 plain.zip readme.txt hello.exe
cat stub.bin plain.zip > "$here/sfx-unadjusted.zip"
cp "$here/sfx-unadjusted.zip" "$here/sfx-adjusted.zip"
zip -q -A "$here/sfx-adjusted.zip"
# Executables inside: deflated and stored.
zip -q -X -9 "$here/program.zip" hello.exe readme.txt
# Methods that are listed but never read.
rm -f "$here/bzip2.zip" "$here/lzma.zip"
7z a -tzip -mm=BZip2 "$here/bzip2.zip" big.txt > /dev/null
7z a -tzip -mm=LZMA "$here/lzma.zip" big.txt > /dev/null

/usr/bin/python3 "$here/make.py" "$here"
