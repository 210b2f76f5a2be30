#!/bin/sh
# Remakes the committed PE fixtures (needs mingw-w64). The tests sign copies
# of them with osslsigncode at run time.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/dll.c" <<'C'
__declspec(dllexport) int answer(void) { return 42; }
C
x86_64-w64-mingw32-gcc -O1 -s -shared -o mingw-dll.dll "$tmp/dll.c"

# Nine extra sections of initialised data besides the usual ones.
cat > "$tmp/sections.c" <<'C'
#define SECTION(n) __attribute__((section(".sv" #n), used)) const char data##n[700] = "section " #n;
SECTION(1) SECTION(2) SECTION(3) SECTION(4) SECTION(5) SECTION(6) SECTION(7) SECTION(8) SECTION(9)
int main(void) { return data1[0] + data9[0]; }
C
x86_64-w64-mingw32-gcc -O1 -s -o mingw-sections.exe "$tmp/sections.c"

# A 32-bit program with data appended after its last section.
cat > "$tmp/overlay.c" <<'C'
int main(void) { return 7; }
C
i686-w64-mingw32-gcc -O1 -s -o mingw-overlay.exe "$tmp/overlay.c"
printf 'overlay data that belongs to no section\n' >> mingw-overlay.exe

# policy-*.xml are golden texts of the App Control policy, checked by hand
# against the document's layout and by xmllint in the tests.
