#!/bin/sh
# Regenerates the facts fixtures with Debian 12 tools (gcc, binutils, zip,
# clamav-testfiles, python3). Run from this folder.
set -eu
# strings.o and what GNU strings finds in it (single bytes, then UTF-16LE).
gcc -O0 -c strings.c -o strings.o
strings -a -n 4 -w strings.o > strings.o.s.txt
strings -a -n 4 -w -e l strings.o > strings.o.l.txt
# A PE from ClamAV's test files, alone and with a ZIP archive appended.
cp /usr/share/clamav-testfiles/clam.exe clam.exe
cp /usr/share/clamav-testfiles/clam.zip clam.zip
cat clam.exe clam.zip > clam-with-zip.exe
# A ZIP archive of the shell script.
rm -f script.zip && zip -X -q script.zip dropper.sh
# IPv4 candidates and python's verdict on each.
/usr/bin/python3 ipv4_cases.py > ipv4_cases.tsv
