#!/usr/bin/env bash
# clamscan_compare.sh AGENT [AGENT...] [-- REPETITIONS [CPU]]
#
# Whole-process CPU time (user + system) of "AGENT clamscan" beside Debian's
# clamscan on the same work: 125,000 generated signatures (body, logical and
# hash signatures, 40 of them taken from the files so that there are
# detections) and about 370 files of this machine (programs, libraries,
# scripts, documents, compressed files and ZIP archives, about 60 MB, picked
# by scripts/bench.py). Each repetition runs every program once, in turn,
# pinned to one core (CPU, default 4); the medians are printed, with the ratio
# to clamscan taken within each repetition. Detections are compared too: every agent must print the same
# lines, and each of its hits must be among the signatures that clamscan
# --allmatch finds in that file. KEEP_WORK=1 keeps the database and the list.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/bench_args.sh"

/usr/bin/python3 - "$work" "$reps" "$cpu" "${agents[@]}" <<'PY'
import hashlib, os, sys
import bench

work, reps, cpu, agents, rng, files, total = bench.corpus_comparison(sys.argv)

os.mkdir(f"{work}/db")
ndb, ldb, hdb = [], [], []
for i in range(40):
    path = files[(i * 7919) % len(files)]
    data = open(path, "rb").read()
    # 24 bytes from the middle, one wildcard; a window of padding would not anchor.
    mid = data[len(data) // 2:len(data) // 2 + 24]
    if i % 2 == 0 or len(data) < 4096 or len(set(mid)) < 8:
        hdb.append(f"{hashlib.md5(data).hexdigest()}:{len(data)}:Bench.Real.Hash.{i}")
        continue
    h = mid.hex()
    ndb.append(f"Bench.Real.Body.{i}:0:*:{h[:20]}??{h[22:]}")
bodies, ldb = bench.generated_signatures(rng)
ndb += bodies
hdb += bench.hash_signatures(rng, 125000 - len(ndb) - len(ldb) - len(hdb))
for name, lines in (("bench.ndb", ndb), ("bench.ldb", ldb), ("bench.hdb", hdb)):
    with open(f"{work}/db/{name}", "w") as f:
        f.write("\n".join(lines) + "\n")
with open(f"{work}/list", "w") as f:
    f.write("\n".join(files) + "\n")
print(f"database: {len(ndb) + len(ldb) + len(hdb)} signatures ({len(ndb)} body, {len(ldb)} logical, {len(hdb)} hash)")
print(f"corpus: {len(files)} files, {total / 1e6:.1f} MB")

def theirs(extra=()):
    return ["clamscan", "--no-summary", "--scan-archive=no", *extra, "-d", f"{work}/db", "-f", f"{work}/list"]

def ours(agent):
    return [agent, "clamscan", "--no-summary", "-d", f"{work}/db", *files]

def hits(out, tail):
    found = {}
    for line in out.splitlines():
        if line.endswith(tail):
            path, name = line[:-len(tail)].rsplit(": ", 1)
            found.setdefault(path, set()).add(name)
    return found

programs = [("clamscan", theirs())] + [(a, ours(a)) for a in agents]
run = lambda argv: bench.pinned_run(argv, cpu)
times, outputs = bench.alternate(programs, reps, run)
bench.print_medians(times, "clamscan", "clamscan / this", lambda clamscan, this: clamscan / this)

_, all_out = run(theirs(["--allmatch"]))
allmatch = hits(all_out, ".UNOFFICIAL FOUND")
for a in agents:
    mine = hits(outputs[a], " FOUND")
    if outputs[a] != outputs[agents[0]]:
        print(f"{a}: output differs from {agents[0]}")
    wrong = [p for p, names in mine.items() if not names <= allmatch.get(p, set())]
    missed = [p for p in allmatch if p not in mine]
    kinds = {}
    for names in mine.values():
        for n in names:
            kinds[n.rsplit(".", 1)[0]] = kinds.get(n.rsplit(".", 1)[0], 0) + 1
    print(f"{a}: {len(mine)} files detected {dict(sorted(kinds.items()))}, clamscan {len(allmatch)}; "
          f"{len(wrong)} not among clamscan's, {len(missed)} missed")
    for p in wrong + missed:
        print(f"  {p}: ours {sorted(mine.get(p, []))}, clamscan {sorted(allmatch.get(p, []))}")
PY
