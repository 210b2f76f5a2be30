#!/bin/sh
# Makes the container fixtures. Needs: clamav (sigtool), openssl, tar, gzip.
# sigtool builds unsigned .cud containers; the tests sign them again with
# test-key.txt (an RSA key of our own) where they need a signed container.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The test key: modulus, public and private exponent in decimal.
openssl genrsa -out "$work/key.pem" 1024 2>/dev/null
/usr/bin/python3 - "$work/key.pem" > "$here/test-key.txt" <<'PY'
import re, subprocess, sys
text = subprocess.run(["openssl", "rsa", "-in", sys.argv[1], "-text", "-noout"], capture_output=True, text=True).stdout
def num(name):
    m = re.search(name + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text)
    return int(m.group(1).replace(":", "").replace(" ", "").replace("\n", ""), 16)
print(num("modulus"))
print(int(re.search(r"publicExponent: (\d+)", text).group(1)))
print(num("privateExponent"))
PY

# A database with an EICAR hash, a body signature and a PUA body, built into a
# gzip-compressed container by sigtool (which adds COPYING and t.info, members
# without a parser).
mkdir "$work/db" && cd "$work/db"
echo "test databases for vantor-agent" > COPYING
printf '44d88612fea8a8f36de82e1278abb02f:68:Test.Eicar.Hash\n' > t.hdb
printf 'Test.Body:0:*:5649525553\n' > t.ndb
printf 'Test.Pua.Body:0:*:50554150\n' > t.ndu
printf 'not a database\n' > notes.txt
echo tester | sigtool --build=t.cud --unsigned --cvd-version=7 --flevel=90 --datadir="$work/db" >/dev/null 2>&1
cp t.cud "$here/gz.cud"

# The same members as a plain tar body, with a folder entry and a member
# whose name is longer than 100 bytes (a GNU long-name record).
mkdir -p sub
long=$(printf 'n%.0s' $(seq 1 120)).ndb
printf 'Test.Long.Name:0:*:4c4f4e47\n' > "$long"
tar --format=gnu -cf "$here/plain.tar" t.hdb t.ndb t.ndu notes.txt sub "$long"
