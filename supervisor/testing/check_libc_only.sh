#!/bin/sh
# Fails unless the C library is the program's only shared library (the
# dynamic loader, which some architectures list, aside).
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | grep -v '^ld-linux' || true)
if [ "$needed" != "libc.so.6" ]; then
  echo "$1 needs: ${needed:-nothing, or readelf failed}" >&2
  exit 1
fi
