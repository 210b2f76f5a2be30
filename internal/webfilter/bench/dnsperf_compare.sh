#!/usr/bin/env bash
# dnsperf_compare.sh WEBFILTER_SERVE [SECONDS]
#
# Queries per second of the filtering resolver against dnsmasq on the same
# work: a 100,000-name block list and a query file of 90 % listed names and
# 10 % names that both forward to the same upstream (a third dnsmasq with
# fixed answers). Everything listens on loopback ports chosen at run time.
set -euo pipefail
serve=$1
seconds=${2:-10}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

/usr/bin/python3 - "$work" <<'PY'
import random, sys
work = sys.argv[1]
random.seed(1)
with open(f"{work}/list.txt", "w") as f:
    for i in range(100000):
        f.write(f"0.0.0.0 name{i}.bench.test\n")
with open(f"{work}/queries.txt", "w") as f:
    for i in range(100000):
        if i % 10 == 9:
            f.write(f"fwd{random.randrange(1000)}.up.test A\n")
        else:
            f.write(f"name{random.randrange(100000)}.bench.test A\n")
PY

upstream=$(free_port)
dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 --port="$upstream" \
  --pid-file= --address=/up.test/192.0.2.10 2>/dev/null &
pids+=($!)

reference=$(free_port)
dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 --port="$reference" \
  --pid-file= --addn-hosts="$work/list.txt" --server="127.0.0.1#$upstream" 2>/dev/null &
pids+=($!)

filter=$(free_port)
mkfifo "$work/in"
"$serve" --listen "127.0.0.1:$filter" --upstream "127.0.0.1:$upstream" --block-page 127.0.0.1:0 \
  --list "ads=$work/list.txt" < "$work/in" > "$work/serve.out" &
pids+=($!)
exec 3>"$work/in"  # the filter serves until this closes
sleep 1

run() {
  echo "== $1"
  dnsperf -s 127.0.0.1 -p "$2" -d "$work/queries.txt" -c 4 -l "$seconds" 2>&1 |
    grep -E "Queries sent|Queries completed|Queries lost|Queries per second|Average Latency"
}
run "dnsmasq (--addn-hosts)" "$reference"
run "webfilter_serve" "$filter"
exec 3>&-
wait "${pids[2]}" || true
echo "== webfilter_serve"
head -1 "$work/serve.out"
tail -1 "$work/serve.out"
