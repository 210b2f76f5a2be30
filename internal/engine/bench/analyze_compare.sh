#!/usr/bin/env bash
# analyze_compare.sh AGENT [AGENT...] [-- REPETITIONS [CPU]]
#
# Whole-process CPU time (user + system) of "AGENT analyze" beside YARA over
# the same files: the corpus the comparisons share (scripts/bench.py,
# about 370 files of this machine) and 60 YARA rules of four case-insensitive
# literals each (some taken from the files, so that rules match). Each
# repetition runs every program once, in turn, pinned to one core (CPU,
# default 4); the medians are printed, with the ratio to YARA taken within
# each repetition. Every agent must print the same lines as the first.
# The same comparison is then made without the ZIP archives (wheels, jars,
# zips), whose members the agent inflates and analyses one by one while YARA
# reads only their compressed bytes. KEEP_WORK=1 keeps the rules and the lists.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/bench_args.sh"

/usr/bin/python3 - "$work" "$reps" "$cpu" "${agents[@]}" <<'PY'
import os, re, sys
import bench

work, reps, cpu, agents, rng, files, total = bench.corpus_comparison(sys.argv)

def literal_from(path):
    # A run of 8 to 16 word characters from somewhere in the file, or None.
    data = open(path, "rb").read()
    start = rng.randrange(max(1, len(data) - 4096))
    words = re.findall(rb"[A-Za-z_][A-Za-z0-9_]{7,15}", data[start:start + 4096])
    return words[rng.randrange(len(words))].decode() if words else None

def literal_random():
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_"
    return "".join(rng.choice(alphabet) for _ in range(8 + rng.randrange(9)))

rules = []
for r in range(60):
    literals = []
    for s in range(4):
        found = literal_from(files[rng.randrange(len(files))]) if s == 0 else None
        literals.append(found or literal_random())
    strings = "\n".join(f'    $s{s} = "{lit}" nocase' for s, lit in enumerate(literals))
    rules.append(f"rule bench_{r} {{\n  strings:\n{strings}\n  condition:\n    any of them\n}}\n")
with open(f"{work}/rules.yar", "w") as f:
    f.write("\n".join(rules))
print(f"rules: 60 of 4 case-insensitive literals")
print(f"corpus: {len(files)} files, {total / 1e6:.1f} MB")

def compare(label, listed):
    """Runs YARA and every agent over the files of listed, prints the medians
    and whether each agent's lines are those of the first."""
    with open(f"{work}/{label}", "w") as f:
        f.write("\n".join(listed) + "\n")
    programs = [("yara", ["yara", "-p", "1", "--scan-list", f"{work}/rules.yar", f"{work}/{label}"])]
    programs += [(a, [a, "analyze", *listed]) for a in agents]
    times, outputs = bench.alternate(programs, reps, lambda argv: bench.pinned_run(argv, cpu))
    print(f"{label}: {len(listed)} files, {sum(os.path.getsize(p) for p in listed) / 1e6:.1f} MB; "
          f"yara: {len(outputs['yara'].splitlines())} matches")
    bench.print_medians(times, "yara", "this / yara", lambda yara, this: this / yara)
    for a in agents:
        lines = len(outputs[a].splitlines())
        same = "same lines as " + agents[0] if outputs[a] == outputs[agents[0]] else "OUTPUT DIFFERS from " + agents[0]
        print(f"{a}: {lines} lines, {same}")

compare("list", files)
compare("list-without-zip", [p for p in files if not p.endswith((".whl", ".jar", ".zip"))])
PY
