#!/bin/sh
# Regenerates the format-detection fixtures from hello.txt and hello.c with
# the tools of Debian 12 (tar, zip, gzip, xz, zstd, bzip2, iconv, qpdf,
# LibreOffice, clang, lld and llvm). Run from this folder.
set -eu
printf 'hola\n' > hello.txt
touch -d '2020-01-01 00:00:00Z' hello.txt
tar --format=ustar -b1 --owner=0 --group=0 --numeric-owner -cf hello.tar hello.txt
rm -f hello.zip && zip -X -q hello.zip hello.txt
gzip -n -c hello.txt > hello.txt.gz
xz -c hello.txt > hello.txt.xz
zstd -q -c hello.txt > hello.txt.zst
bzip2 -c hello.txt > hello.txt.bz2
printf 'Esto es texto en UTF-16 sin marca de orden.\n' | iconv -f UTF-8 -t UTF-16LE > utf16le.txt
qpdf --empty hello.pdf
soffice --headless --convert-to docx --outdir . hello.txt >/dev/null
clang -target x86_64-apple-macos11 -O1 -c hello.c -o hello-x86_64.o
clang -target arm64-apple-macos11 -O1 -c hello.c -o hello-arm64.o
ld64.lld-14 -arch x86_64 -platform_version macos 11.0 11.0 -e _start -o hello-x86_64 hello-x86_64.o
ld64.lld-14 -arch arm64 -platform_version macos 11.0 11.0 -e _start -o hello-arm64 hello-arm64.o
llvm-lipo-14 -create hello-x86_64 hello-arm64 -output hello-universal
rm -f hello-x86_64.o hello-arm64.o hello-arm64
