#!/bin/sh
# Records the table fixtures from this machine's real tools while a child
# holds IPv4, IPv6-only and dual-stack listeners with one connection each.
# Run as root from this folder: sh make.sh
set -e
/usr/bin/python3 - <<'PY' &
import socket, time
def listen(family, addr, v6only=None):
    s = socket.socket(family)
    if v6only is not None:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
    s.bind((addr, 0)); s.listen(8)
    return s
keep = []
for family, addr, v6only, host in ((socket.AF_INET, "127.0.0.1", None, "127.0.0.1"),
                                   (socket.AF_INET6, "::1", 1, "::1"),
                                   (socket.AF_INET6, "::", 0, "127.0.0.1")):
    l = listen(family, addr, v6only)
    c = socket.create_connection((host, l.getsockname()[1]))
    keep += [l, c, l.accept()[0]]
time.sleep(3)
PY
sleep 1
ss -H -a -n -t -p > ss.txt
lsof -nP -iTCP > lsof.txt
ps -axo pid=,lstart=,comm= > ps.txt
wait
