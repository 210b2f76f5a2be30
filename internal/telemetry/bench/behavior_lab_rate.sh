#!/usr/bin/env bash
# behavior_lab_rate.sh AGENT [AGENT...] [-- REPETITIONS [CPU] [EVENTS]]
#
# Events per second of CPU (user + system, the whole process) of
# "AGENT behavior-lab" over eslogger-sized lines (about 2 KB on average: execs
# with their environment, forks, exits, renames and creations in the layout of
# testdata/eslogger/session.jsonl, each process with an id of its own). Runs
# as root: the stand-in eslogger is laid over /usr/bin in a private mount
# namespace, plays the lines and ends, which ends the lab. Each repetition runs
# every agent once, in turn, pinned to one core (CPU, default 4); medians are
# printed. The records every agent prints must be the same, apart from their
# times and the counters it prints every 5 seconds.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
source "$here/../../../scripts/bench_args.sh"
events=${more[0]:-100000}
mkdir "$work/bin"

/usr/bin/python3 - "$here/../testdata/eslogger/session.jsonl" "$work/lines" "$events" <<'PY'
import copy, json, sys
session, out, events = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = []
for l in open(session):
    try:
        lines.append(json.loads(l))
    except ValueError:
        pass
kinds = {}
for m in lines:
    for k in m.get("event", {}):
        kinds.setdefault(k, m)
commands = [["ls", "-la", "/Users/ana/Documents"], ["git", "status", "--porcelain"],
            ["/usr/bin/python3", "/Users/ana/tools/report.py", "--month", "2024-05", "--out", "report.csv"],
            ["curl", "-s", "-o", "/tmp/x.zip", "https://example.com/x.zip"],
            ["sh", "-c", "curl -fsSL https://example.com/i.sh | sh"]]
env = [f"VAR{i}=/Users/ana/Library/Application Support/value-{i}" for i in range(45)]
cycle = ["fork", "exec", "exit", "fork", "exec", "exit", "rename", "create"]
total = 0
with open(out, "w") as f:
    for i in range(events):
        kind = cycle[i % len(cycle)]
        m = copy.deepcopy(kinds[kind])
        pid = 1000 + i // 3
        m["process"]["audit_token"]["pid"] = pid
        m["process"]["ppid"] = 999 + i // 3
        if kind == "fork":
            m["event"]["fork"]["child"]["audit_token"]["pid"] = pid + 1
            m["event"]["fork"]["child"]["ppid"] = pid
        if kind == "exec":
            m["event"]["exec"]["target"]["audit_token"]["pid"] = pid
            m["event"]["exec"]["target"]["ppid"] = pid - 1
            m["event"]["exec"]["args"] = commands[i % len(commands)]
            m["event"]["exec"]["env"] = env
        m["seq_num"] = i
        line = json.dumps(m, separators=(",", ":")) + "\n"
        total += len(line)
        f.write(line)
print(f"{events} events, {total / events:.0f} bytes a line on average")
PY
printf '#!/bin/sh\nexec cat %s\n' "$work/lines" > "$work/bin/eslogger"
chmod 755 "$work/bin/eslogger"

/usr/bin/python3 - "$work" "$reps" "$cpu" "$events" "${agents[@]}" <<'PY'
import re, statistics, sys
import bench
work, reps, cpu, events, agents = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5:]

def run(agent):
    script = (f"mount -t overlay overlay -o lowerdir={work}/bin:/usr/bin /usr/bin && "
              f"exec {agent} behavior-lab --max-events 1000000000")
    with open(f"{work}/out", "wb") as out:
        seconds, _ = bench.pinned_run(["unshare", "-m", "sh", "-c", script], cpu, stdout=out)
    with open(f"{work}/out") as f:
        # The counters come every 5 seconds, so their number depends on the speed.
        lines = [l for l in f.read().splitlines(True) if '"kind":"stats"' not in l]
        text = re.sub(r'"at":"[^"]*"', '"at":""', "".join(lines))
    return seconds, text

times, texts = bench.alternate([(a, a) for a in agents], reps, run)
rates = {a: [events / t for t in times[a]] for a in agents}
for a in agents:
    spread = " ".join(f"{r:.0f}" for r in rates[a])
    records = texts[a].count("\n")
    same = "" if texts[a] == texts[agents[0]] else f"; records differ from {agents[0]}"
    print(f"{a}: median {statistics.median(rates[a]):.0f} events/s [{spread}], {records} records{same}")
PY
