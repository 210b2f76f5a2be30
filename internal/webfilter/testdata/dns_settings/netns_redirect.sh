#!/bin/sh
# netns_redirect.sh SERVE WORK: runs inside "unshare --net --mount" (root).
# /etc and /run are replaced by folders under WORK; dnsmasq on 192.0.2.53
# is the original server, with fixed answers; webfilter_serve --redirect
# takes 127.0.0.1:53. Prints one "label value" line per observation.
set -u
serve=$1 work=$2
mkdir -p "$work/etc" "$work/run" "$work/state"
cp /etc/ld.so.cache /etc/passwd /etc/group "$work/etc/"
cp -a /etc/alternatives "$work/etc/"
printf 'hosts: files dns\n' > "$work/etc/nsswitch.conf"
printf '127.0.0.1 localhost\n' > "$work/etc/hosts"
printf '# original\nsearch example.org\nnameserver 192.0.2.53\noptions edns0\n' > "$work/etc/resolv.conf"
cp "$work/etc/resolv.conf" "$work/original.conf"
mount --bind "$work/etc" /etc && mount --bind "$work/run" /run || exit 1
ip link set lo up && ip addr add 192.0.2.53/32 dev lo || exit 1

dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --user=root --pid-file= \
  --listen-address=192.0.2.53 --bind-interfaces --port=53 \
  --address=/blocked.test/198.51.100.10 --address=/allowed.test/198.51.100.20 &
dnsmasq_pid=$!
trap 'kill $dnsmasq_pid 2>/dev/null' EXIT

resolve() { getent ahostsv4 "$1" | head -n 1 | cut -d' ' -f1; }

# Starts the filter with a fifo on its input; waits for its first line.
start() {
  rm -f "$work/in" "$work/out"
  mkfifo "$work/in"
  "$serve" --redirect --snapshot "$work/state/dns.json" --listen 127.0.0.1:53 --block-page 127.0.0.1:0 \
    --block blocked.test < "$work/in" > "$work/out" 2> "$work/err" &
  serve_pid=$!
  exec 3> "$work/in"
  i=0
  while [ ! -s "$work/out" ] && [ $i -lt 100 ] && kill -0 $serve_pid 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
  echo "ready $(head -n 1 "$work/out")"
}
stop() {
  kill -TERM $serve_pid
  wait $serve_pid
  echo "status $?"
  exec 3>&-
}
same() { cmp -s /etc/resolv.conf "$work/original.conf" && echo "$1 same" || echo "$1 changed"; }

i=0
while [ "$(resolve allowed.test)" != 198.51.100.20 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
echo "before $(resolve blocked.test)"

start
echo "redirected $(resolve blocked.test) $(resolve allowed.test)"
stop
same after
echo "afterwards $(resolve blocked.test)"

# A crash leaves the redirect and the saved snapshot; the next run restores.
start
kill -KILL $serve_pid; wait $serve_pid 2>/dev/null; exec 3>&-
same crashed
echo "kept $(test -e "$work/state/dns.json" && echo snapshot)"
start
stop
same restarted

# The same crash with the snapshot lost: our own file is not the original.
start
kill -KILL $serve_pid; wait $serve_pid 2>/dev/null; exec 3>&-
rm -f "$work/state/dns.json"
start
stop
echo "lost $(grep -c -e 127.0.0.1 -e Sentrovane /etc/resolv.conf) $(resolve blocked.test)"
