#!/usr/bin/env bash
# flood_compare.sh AGENT [AGENT...] [-- REPETITIONS [CPU]]
#
# Files of millions of irregular occurrences of what signatures begin with,
# each followed by the bytes of one plain body "Real", through "AGENT
# clamscan" and Debian's clamscan on the same database: clamscan_compare.sh's
# 125,000 signatures of the same shapes (70,000 bodies, 5,000 logical
# signatures, hashes) plus "Real" and, for the shared cases, 200 signatures
# that begin with the same 8 bytes. The files: 6,000,000 copies of one gapped
# body's first segment; 30,000 and then 64 MiB of the shared 8 bytes; and
# 25, 50 and 100 MiB of first segments of the gapped bodies drawn at random
# (those that begin no other body or end none, so that no signature occurs),
# so that the peak memory can be seen not to grow with the file (the first
# case, Real alone, gives the peak of a process that loads the database and
# scans next to nothing). Each program
# runs pinned to one core (CPU, default 4), in turn; the medians of the whole
# process's CPU time (user + system) and peak memory are printed with its
# answer, which must name Real. KEEP_WORK=1 keeps the files.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/bench_args.sh"

/usr/bin/python3 - "$work" "$reps" "$cpu" "${agents[@]}" <<'PY'
import os, random, statistics, subprocess, sys
import bench

work, reps, cpu, agents = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
rng = random.Random(76)

ndb, ldb = bench.generated_signatures(rng)
# The gapped bodies' first segments, and what a drawn one must not be: a
# plain body's first bytes, or the end of a {2-8} body.
firsts, others = [], set()
for line in ndb:
    body = line.rsplit(":", 1)[1]
    if "{" in body or "*" in body:
        firsts.append(bytes.fromhex(body[:8]))
    if "{" in body:
        others.add(bytes.fromhex(body[-8:]))
    elif "*" not in body:
        others.add(bytes.fromhex(body[:8]))
real = b"Real signature:)"
ndb.append(f"Real:0:*:{real.hex()}")
hdb = bench.hash_signatures(rng, 125000 - len(ndb) - len(ldb))
shared = b"Shared8!"

def database(name, extra):
    folder = f"{work}/{name}"
    os.mkdir(folder)
    for file, lines in (("bench.ndb", ndb + extra), ("bench.ldb", ldb), ("bench.hdb", hdb)):
        with open(f"{folder}/{file}", "w") as f:
            f.write("\n".join(lines) + "\n")
    return folder

plain_db = database("plain", [])
star_db = database("star", [f"Shared.{i}:0:*:{shared.hex()}*{bench.printable_hex(rng, 6)}" for i in range(200)])
offset_db = database("offset", [f"Shared.{i}:0:0:{shared.hex()}{{-64}}{bench.printable_hex(rng, 6)}" for i in range(200)])

def flood(name, unit, apart, count=None, size=None):
    """Copies of unit() (count of them, or up to size bytes), each after
    apart() bytes of 0x01, then Real."""
    path = f"{work}/{name}"
    written, copies = 0, 0
    with open(path, "wb") as f:
        chunk = bytearray()
        while (count is None or copies < count) and (size is None or written + len(chunk) < size - 64):
            chunk += b"\x01" * apart() + unit()
            copies += 1
            if len(chunk) > (1 << 20):
                f.write(chunk)
                written += len(chunk)
                chunk.clear()
        f.write(chunk + b"\x01" + real + b"\x01")
    return path

one_first = firsts[-1]
drawn = [f for f in firsts if f not in others]
cases = [
    ("Real alone", plain_db, flood("alone", lambda: b"", lambda: 0, count=0)),
    ("6,000,000 copies of one gapped body's first segment, 0-3 bytes apart", plain_db,
     flood("first", lambda: one_first, lambda: rng.randrange(4), count=6000000)),
    ("30,000 copies of the shared 8 bytes, 1-3 apart; 200 shared*tail", star_db,
     flood("shared", lambda: shared, lambda: 1 + rng.randrange(3), count=30000)),
    ("the same file; the 200 at offset 0 (0:shared{-64}tail)", offset_db, f"{work}/shared"),
    ("64 MiB of the shared 8 bytes every 9; 200 shared*tail", star_db,
     flood("shared64", lambda: shared, lambda: 1, count=(64 << 20) // 9)),
]
for mib in (25, 50, 100):
    cases.append((f"{mib} MiB of the gapped bodies' first segments drawn at random, 1-3 apart", plain_db,
                  flood(f"firsts{mib}", lambda: drawn[rng.randrange(len(drawn))], lambda: 1 + rng.randrange(3),
                        size=mib << 20)))

def run(argv):
    seconds, peak, out = bench.pinned_usage(argv, cpu, stderr=subprocess.STDOUT)
    answer = out.strip().rsplit(": ", 1)[-1] if out.strip() else "(nothing)"
    return seconds, peak, answer

limits = ["--max-filesize=200M", "--max-scansize=200M"]
for label, db, path in cases:
    print(f"{label}: {os.path.getsize(path) / 1e6:.1f} MB")
    programs = [("clamscan", ["clamscan", "--no-summary", *limits, "-d", db, path])]
    programs += [(a, [a, "clamscan", "--no-summary", "-d", db, path]) for a in agents]
    figures = {name: [] for name, _ in programs}
    for _ in range(reps):
        for name, argv in programs:
            figures[name].append(run(argv))
    for name, runs in figures.items():
        seconds = statistics.median(r[0] for r in runs)
        peak = statistics.median(r[1] for r in runs)
        answers = sorted({r[2] for r in runs})
        print(f"  {name}: {seconds:.2f} s CPU, peak {peak:.1f} MiB, {' / '.join(answers)}")
PY
