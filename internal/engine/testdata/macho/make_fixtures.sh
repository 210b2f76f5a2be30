#!/bin/sh
# Regenerates the Mach-O fixtures of parse_macho_test.cpp and their oracle
# dumps. Needs Debian's clang, lld, llvm (14) and python3-macholib.
# Usage: sh make_fixtures.sh   (run from any folder; writes beside itself)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
PATH=/usr/lib/llvm-14/bin:$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A text stub stands in for the system library, so no SDK is needed.
cat > libSystem.tbd <<'TBD'
--- !tapi-tbd
tbd-version: 4
targets: [ x86_64-macos, arm64-macos ]
install-name: '/usr/lib/libSystem.B.dylib'
current-version: 1311
exports:
  - targets: [ x86_64-macos, arm64-macos ]
    symbols: [ _puts, _malloc, _free, _getenv, dyld_stub_binder ]
...
TBD
cat > shared.c <<'SRC'
int shared_fn(int x) { return x * 3; }
SRC
cat > hello.c <<'SRC'
int puts(const char*);
void *malloc(unsigned long);
int shared_fn(int);
extern int late_bound;
int main(void){ void *p = malloc(4); puts("hello"); return shared_fn(late_bound) + (p != 0); }
SRC
cat > data.c <<'SRC'
int counter = 5;
int bump(void){ return ++counter; }
SRC
/usr/bin/python3 -c "
import random; r = random.Random(11)
open('blob.bin', 'wb').write(bytes(r.randrange(256) for _ in range(2048)))"

for a in x86_64 arm64; do
  clang -target $a-apple-macos11 -c hello.c -o hello_$a.o
  clang -target $a-apple-macos11 -c shared.c -o shared_$a.o
done
clang -target x86_64-apple-macos11 -c data.c -o data.o

# Unsigned x86_64 library installed under a user-writable folder.
ld64.lld -arch x86_64 -platform_version macos 11.0 11.0 -dylib \
  -install_name /Users/Shared/libshared.dylib -o libshared_x86_64.dylib shared_x86_64.o libSystem.tbd
# arm64 library: lld signs arm64 output ad hoc by default.
ld64.lld -arch arm64 -platform_version macos 11.0 11.0 -dylib \
  -install_name /tmp/libshared.dylib -o libshared_arm64.dylib shared_arm64.o libSystem.tbd
# x86_64 executable: old-style minimum version, weak library, repeated rpath, flat lookups.
ld64.lld -arch x86_64 -platform_version macos 10.13 11.0 -o hello_x86_64 hello_x86_64.o libSystem.tbd \
  -weak_library libshared_x86_64.dylib -rpath @loader_path/../lib -rpath /tmp/plugins -rpath /tmp/plugins \
  -undefined dynamic_lookup 2>/dev/null
# arm64 executable, ad hoc signed, build-version command.
ld64.lld -arch arm64 -platform_version macos 11.0 12.0 -o hello_arm64 hello_arm64.o libSystem.tbd \
  libshared_arm64.dylib -rpath @executable_path/../Frameworks -undefined dynamic_lookup
# Writable and executable __DATA, and a random section in __TEXT.
ld64.lld -arch x86_64 -platform_version macos 11.0 11.0 -dylib -install_name @rpath/librwx.dylib \
  -o librwx.dylib data.o libSystem.tbd -segprot __DATA rwx rwx -sectcreate __TEXT __blob blob.bin
llvm-lipo -create hello_x86_64 hello_arm64 -output hello_universal

for f in libshared_x86_64.dylib libshared_arm64.dylib hello_x86_64 hello_arm64 librwx.dylib hello_universal; do
  cp "$f" "$here/$f"
  /usr/bin/python3 "$here/oracle.py" "$f" > "$here/$f.oracle"
done

# Entitlements as the signing tools write them: an XML property list with a
# nested dictionary (keys sorted by plistlib).
/usr/bin/python3 -c "
import plistlib
plistlib.dump({
    'com.apple.security.app-sandbox': True,
    'com.apple.security.get-task-allow': True,
    'com.apple.security.cs.disable-library-validation': True,
    'com.apple.security.temporary-exception.mach-lookup.global-name': ['com.example.helper'],
    'com.apple.developer.team-settings': {'com.apple.developer.nested-key': 'x'},
}, open('$here/entitlements.plist', 'wb'), fmt=plistlib.FMT_XML)"
