#!/bin/sh
# Regenerates the PE fixtures of this folder and their oracle facts.
# Needs: gcc-mingw-w64, clang, lld, llvm (llvm-dlltool), osslsigncode,
# openssl, clamav-testfiles, python3-pefile.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$here/src
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# mingw-w64, without the C runtime so that the files stay small.
for arch in x86_64 i686; do
  entry_prefix=; dll_entry=DllMainCRTStartup
  [ $arch = i686 ] && entry_prefix=_ && dll_entry=_DllMainCRTStartup@12
  $arch-w64-mingw32-gcc -O1 -s -nostdlib -shared -o "$here/helper-$arch.dll" \
    "$src/helper.c" "$src/helper.def" -Wl,--entry,$dll_entry
  $arch-w64-mingw32-dlltool -d "$src/helper.def" -l libhelper.a
  $arch-w64-mingw32-gcc -O1 -s -nostdlib -o "$here/tool-$arch.exe" "$src/tool.c" \
    -Wl,--entry,${entry_prefix}start -L. -lhelper -lkernel32 -luser32 -ladvapi32
done

# clang and lld-link, with an import library made from a .def file.
llvm-dlltool -m i386:x86-64 -d "$src/kernel32.def" -l kernel32.lib
clang --target=x86_64-pc-windows-msvc -O1 -c "$src/lld.c" -o lld.obj
lld-link /entry:start /subsystem:console /nodefaultlib /implib:exe.lib lld.obj kernel32.lib /out:"$here/lld-x64.exe"
lld-link /dll /noentry /nodefaultlib lld.obj kernel32.lib /implib:dll.lib /out:"$here/lld-x64.dll"

rm -f "$here"/tool-i686-signed.exe "$here"/tool-i686-overlay-signed.exe
# Authenticode-signed copies, one with 100 bytes of other data before the certificate table.
openssl req -x509 -newkey rsa:2048 -nodes -keyout sign.key -out sign.crt -days 3650 -subj "/CN=Fixture Signer" 2>/dev/null
osslsigncode sign -certs sign.crt -key sign.key -n fixture -in "$here/tool-i686.exe" -out "$here/tool-i686-signed.exe"
(cat "$here/tool-i686.exe"; head -c 100 /dev/zero | tr '\0' 'O') > overlay.exe
osslsigncode sign -certs sign.crt -key sign.key -n fixture -in overlay.exe -out "$here/tool-i686-overlay-signed.exe"

# Plain and packed samples from Debian's clamav-testfiles.
mkdir -p "$here/clamav"
for f in clam.exe clam-upx.exe clam-aspack.exe clam-petite.exe clam-fsg.exe clam-mew.exe clam-upack.exe clam-wwpack.exe; do
  cp "/usr/share/clamav-testfiles/$f" "$here/clamav/$f"
done

/usr/bin/python3 "$here/oracle.py" "$here" > "$here/expected.json"
