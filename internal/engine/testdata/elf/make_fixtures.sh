#!/bin/sh
# Regenerates the ELF fixtures of this folder and their oracle facts.
# Needs: gcc, clang, lld, python3-pyelftools.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$here/src
small="-Os -Wl,-z,noseparate-code"

# Dynamically linked programs and a shared library (interpreter, DT_NEEDED, build ids).
gcc $small -s -Wl,--build-id=sha1 "$src/hello.c" -o "$here/hello-pie"
gcc $small -no-pie -Wl,--build-id=none "$src/hello.c" -o "$here/hello-exec-symbols"
gcc $small -s -shared -fPIC -Wl,--no-as-needed "$src/lib.c" -lm -o "$here/lib.so"

# Without the C library: static, executable stack, writable text (one RWX segment).
gcc $small -nostdlib -static -Wl,--build-id=md5 "$src/tiny.c" -o "$here/tiny-static"
gcc $small -nostdlib -static -Wl,--build-id=none -z execstack "$src/tiny.c" -o "$here/tiny-execstack"
gcc $small -nostdlib -static -Wl,--build-id=none -Wl,-N "$src/tiny.c" -o "$here/tiny-rwx"

# Other classes and byte orders through clang and ld.lld.
clang --target=i386-linux-gnu -Os -nostdlib -static -fuse-ld=lld -Wl,--build-id=sha1 "$src/tiny.c" -o "$here/tiny-i386"
clang --target=mips-linux-gnu -Os -nostdlib -static -fuse-ld=lld -Wl,-e,_start "$src/tiny.c" -o "$here/tiny-mips"
clang --target=powerpc64-linux-gnu -Os -nostdlib -static -fuse-ld=lld -Wl,--build-id=sha1 "$src/tiny.c" -o "$here/tiny-ppc64"
clang --target=aarch64-linux-gnu -Os -c "$src/tiny.c" -o "$here/tiny-aarch64.o"

/usr/bin/python3 "$here/oracle.py" "$here" > "$here/expected.json"
