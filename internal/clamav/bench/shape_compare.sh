#!/usr/bin/env bash
# shape_compare.sh AGENT [AGENT...] [-- REPETITIONS [CPU] [OPTION...]]
#
# Signature shapes whose work per occurrence in a file could grow with how
# many signatures share what occurs, each grown to 20, 200 and 1,000
# signatures over files of 16 and 100 MiB that flood them with it, through
# "AGENT clamscan" and Debian's clamscan on the same database. Every database
# also holds "Hidden", a logical signature of two 6-byte sub-signatures whose
# bytes close the file, so that each answer must name Hidden: a program that
# stops early, finds a body or runs out of time answers otherwise. Families:
#   shared   bodies P<gap>T_i of one shared 8-byte P, each with an 8-byte
#            tail of its own, gaps {4}, {2-8}, {10-60}, {-8}, {2-} and *;
#            the file holds P at irregular places 1 to 3 bytes apart, each
#            T_i once before the flood and (for bounded gaps, which it must
#            not complete) once after it.
#   twobyte  segments whose longest literal run is two bytes: the whole body
#            8b45(xx|yy)50e8(xx|yy)8b4d over a file of 8b 45 repeated, and a
#            later segment A_i*8b45(xx|yy) (each A_i once at the start); with
#            one key and with four (8b45, 8b4d, 8b55, 8b5d drawn at random);
#            as bodies and as logical sub-signatures; and with ::i, key "ab"
#            over a flood of "aB" (xx, yy distinct per signature, never
#            what follows the key in the flood nor a byte of a key).
#   further  the shared family at offset 0, at EOF-n (n at the flood's
#            last P) and at a window of its own per signature (i,N); P as
#            the later segment, T_i{2-8}P; !(xx|yy) and 8? next to the
#            two-byte key; a four-byte window as the only literal run, as a
#            body deadbeef(xx|yy)50e8(xx|yy)8b4d and a later segment
#            A_i*deadbeef(xx|yy), over de ad be ef repeated; counted
#            sub-signatures 0>C&1;P;T_i and 0=C+1&1;P;T_i (C the number of
#            P, so neither holds); P{k}T_k with k = 1..N.
# Each program runs pinned to one core (CPU, default 4), in turn, REPETITIONS
# times (default 5) for files below 100 MiB and --large-reps times (default
# 1) for the larger; per case the medians of the whole process's CPU time
# (user + system) and peak memory are printed with its answer and the ratio
# agent / clamscan ("≥" when the agent was cut short by the stage's 20 s
# deadline), and at the end each agent's worst ratio over all cases.
# Options, after CPU: --families=shared,twobyte,further --counts=20,200,1000
# --sizes=16,100 (MiB) --large-reps=1. The files are generated the same on
# every run; KEEP_WORK=1 keeps them and the databases.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/bench_args.sh"

/usr/bin/python3 - "${more[@]}" -- "$work" "$reps" "$cpu" "${agents[@]}" <<'PY'
import argparse, os, random, statistics, subprocess, traceback, zlib
import bench

parser = argparse.ArgumentParser(prog="shape_compare.sh")
parser.add_argument("--families", default="shared,twobyte,further")
parser.add_argument("--counts", default="20,200,1000")
parser.add_argument("--sizes", default="16,100")
parser.add_argument("--large-reps", type=int, default=1)
parser.add_argument("work")
parser.add_argument("reps", type=int)
parser.add_argument("cpu")
parser.add_argument("agents", nargs="+")
args = parser.parse_args()
families = args.families.split(",")
counts = [int(c) for c in args.counts.split(",")]
sizes = [int(s) for s in args.sizes.split(",")]
# Every signature's own parts, the same whatever counts are asked for.
most = max(counts + [1000])

SHARED = b"Shared8!"
HIDDEN = (b"Hidden", b"Closes")
KEY, KEYS, NOCASE_KEY = b"\x8b\x45", [b"\x8b\x45", b"\x8b\x4d", b"\x8b\x55", b"\x8b\x5d"], b"ab"
WINDOW4 = b"\xde\xad\xbe\xef"
rng = random.Random(1)
tails = [bytes.fromhex(bench.printable_hex(rng, 8)) for _ in range(most)]
starts = [bytes.fromhex(bench.printable_hex(rng, 8)) for _ in range(most)]


def alternatives(alphabet):
    """A pair of distinct bytes of alphabet per signature, no two pairs alike."""
    n = len(alphabet)
    return [(alphabet[i % n], alphabet[(i % n + 1 + i // n) % n]) for i in range(most)]


# Neither what follows a key in its flood (the next key, or the byte before
# Hidden) nor a byte of a key is an alternative: clamscan slows down on the
# latter, which would hide this program's own slow shapes.
binary_pairs = alternatives([b for b in range(0x60, 0x100) if b not in (0x8b, WINDOW4[0])])
nocase_pairs = alternatives([b for b in range(0x21, 0x7f) if b not in b"aAbB"])


def alt(pairs, i, negated=False):
    x, y = pairs[i]
    return f"{'!' if negated else ''}({x:02x}|{y:02x})"


def drawn(rng, pieces, size):
    """Chunks of pieces drawn at random, about size bytes in all."""
    copies = size * len(pieces) // sum(map(len, pieces))
    for done in range(0, copies, 1 << 16):
        yield b"".join(rng.choices(pieces, k=min(1 << 16, copies - done)))


def block(parts):
    return b"".join(b"\x02" + p for p in parts)


ENDING = b"\x02" + HIDDEN[0] + HIDDEN[1]
SHARED_PIECES = [b"\x01" * n + SHARED for n in (1, 2, 3)]
# After the flood, farther than any bounded gap reaches.
AFTER_FLOOD = b"\x02" * 64 + block(tails) + ENDING


# Each file's parts: bytes as they are, or a list of the pieces its flood draws.
LAYOUTS = {
    "shared": [block(tails), SHARED_PIECES, AFTER_FLOOD],
    "shared-open": [block(tails), SHARED_PIECES, ENDING],
    "shared-apart": [block(tails), b"\x02" * 64, SHARED_PIECES, AFTER_FLOOD],
    "window4": [[WINDOW4], ENDING],
    "later-window4": [block(starts), [WINDOW4], ENDING],
    "key": [[KEY], ENDING],
    "keys": [KEYS, ENDING],
    "later-key": [block(starts), [KEY], ENDING],
    "later-keys": [block(starts), KEYS, ENDING],
    "nocase": [[b"aB"], ENDING],
    "later-nocase": [block(starts), [b"aB"], ENDING],
}


def path_of(name, mib):
    return f"{args.work}/{name}-{mib}.bin"


def write(name, mib):
    """The file of LAYOUTS[name], its flood sized so that the whole stays
    within mib MiB (100 MiB is the most a scan takes)."""
    rng = random.Random(zlib.crc32(f"{name}-{mib}".encode()))
    with open(path_of(name, mib), "wb") as f:
        for part in LAYOUTS[name]:
            for chunk in ([part] if isinstance(part, bytes) else drawn(rng, part, flood_size(name, mib))):
                f.write(chunk)


def flood_size(name, mib):
    # A drawn flood only comes near its size: room for a few kilobytes more.
    return (mib << 20) - sum(len(part) for part in LAYOUTS[name] if isinstance(part, bytes)) - (64 << 10)


def shared_count(mib):
    return flood_size("shared", mib) * len(SHARED_PIECES) // sum(map(len, SHARED_PIECES))


def key_body(key, pairs, i, negated=False, then=b"\x50\xe8", last=b"\x8b\x4d"):
    """key(xx|yy)<then>(xx|yy)<last>, the first alternative negated or not."""
    return f"{key.hex()}{alt(pairs, i, negated)}{then.hex()}{alt(pairs, i)}{last.hex()}"


P = SHARED.hex()
# (family, shape, file, kind, line(i, mib)); kind is the database file's extension.
shapes = [("shared", f"P{gap}T_i", "shared-open" if gap in ("{2-}", "*") else "shared", "ndb",
           lambda i, mib, gap=gap: f"Shared.{i}:0:*:{P}{gap}{tails[i].hex()}")
          for gap in ("{4}", "{2-8}", "{10-60}", "{-8}", "{2-}", "*")]
shapes += [
    ("twobyte", "body 8b45(xx|yy)50e8(xx|yy)8b4d", "key", "ndb",
     lambda i, mib: f"Key.{i}:0:*:{key_body(KEY, binary_pairs, i)}"),
    ("twobyte", "body K(xx|yy)50e8(xx|yy)8b4d, 4 keys K", "keys", "ndb",
     lambda i, mib: f"Keys.{i}:0:*:{key_body(KEYS[i % 4], binary_pairs, i)}"),
    ("twobyte", "body A_i*8b45(xx|yy)", "later-key", "ndb",
     lambda i, mib: f"Later.{i}:0:*:{starts[i].hex()}*{KEY.hex()}{alt(binary_pairs, i)}"),
    ("twobyte", "body A_i*K(xx|yy), 4 keys K", "later-keys", "ndb",
     lambda i, mib: f"LaterKeys.{i}:0:*:{starts[i].hex()}*{KEYS[i % 4].hex()}{alt(binary_pairs, i)}"),
    ("twobyte", "sub-signature 8b45(xx|yy)50e8(xx|yy)8b4d", "key", "ldb",
     lambda i, mib: f"Key.{i};Target:0;0;{key_body(KEY, binary_pairs, i)}"),
    ("twobyte", "sub-signature A_i*8b45(xx|yy)", "later-key", "ldb",
     lambda i, mib: f"Later.{i};Target:0;0;{starts[i].hex()}*{KEY.hex()}{alt(binary_pairs, i)}"),
    ("twobyte", "sub-signature 6162(xx|yy)6364(xx|yy)6566::i over aB", "nocase", "ldb",
     lambda i, mib: f"NoCase.{i};Target:0;0;{key_body(NOCASE_KEY, nocase_pairs, i, then=b'cd', last=b'ef')}::i"),
    ("twobyte", "sub-signature A_i*6162(xx|yy)::i over aB", "later-nocase", "ldb",
     lambda i, mib: f"LaterNoCase.{i};Target:0;0;{starts[i].hex()}*{NOCASE_KEY.hex()}{alt(nocase_pairs, i)}::i"),
    ("further", "0:P{2-8}T_i", "shared", "ndb",
     lambda i, mib: f"Start.{i}:0:0:{P}{{2-8}}{tails[i].hex()}"),
    ("further", "EOF-n:P{2-8}T_i, n at the last P", "shared", "ndb",
     lambda i, mib: f"End.{i}:0:EOF-{len(SHARED) + len(AFTER_FLOOD)}:{P}{{2-8}}{tails[i].hex()}"),
    ("further", "i,N:P{2-8}T_i, a window of its own", "shared", "ndb",
     lambda i, mib: f"Window.{i}:0:{i},{(mib << 20) + 4096}:{P}{{2-8}}{tails[i].hex()}"),
    ("further", "T_i{2-8}P", "shared-apart", "ndb",
     lambda i, mib: f"Before.{i}:0:*:{tails[i].hex()}{{2-8}}{P}"),
    ("further", "body deadbeef(xx|yy)50e8(xx|yy)8b4d", "window4", "ndb",
     lambda i, mib: f"Window4.{i}:0:*:{key_body(WINDOW4, binary_pairs, i)}"),
    ("further", "body A_i*deadbeef(xx|yy)", "later-window4", "ndb",
     lambda i, mib: f"LaterWindow4.{i}:0:*:{starts[i].hex()}*{WINDOW4.hex()}{alt(binary_pairs, i)}"),
    ("further", "body 8b45!(xx|yy)50e8(xx|yy)8b4d", "key", "ndb",
     lambda i, mib: f"Negated.{i}:0:*:{key_body(KEY, binary_pairs, i, negated=True)}"),
    ("further", "body 8b458?45(xx|yy)50e8", "key", "ndb",
     lambda i, mib: f"Nibble.{i}:0:*:{KEY.hex()}8?45{alt(binary_pairs, i)}50e8"),
    ("further", "0>C&1;P;T_i, C the count of P", "shared", "ldb",
     lambda i, mib: f"Above.{i};Target:0;0>{shared_count(mib)}&1;{P};{tails[i].hex()}"),
    ("further", "0=C+1&1;P;T_i, C the count of P", "shared", "ldb",
     lambda i, mib: f"Exactly.{i};Target:0;0={shared_count(mib) + 1}&1;{P};{tails[i].hex()}"),
    ("further", "P{k}T_k, k = 1..N", "shared", "ndb",
     lambda i, mib: f"Fixed.{i}:0:*:{P}{{{i + 1}}}{tails[i].hex()}"),
]

HIDDEN_LINE = f"Hidden;Target:0;0&1;{HIDDEN[0].hex()};{HIDDEN[1].hex()}"


def database(index, kind, lines):
    folder = f"{args.work}/db{index}"
    os.mkdir(folder)
    signatures = {"ndb": [], "ldb": [HIDDEN_LINE]}
    signatures[kind] += lines
    for ext, text in signatures.items():
        if text:
            with open(f"{folder}/shape.{ext}", "w") as f:
                f.write("\n".join(text) + "\n")
    return folder


def answer(output, path):
    """What the last line about path says, without clamscan's suffix."""
    said = [line[len(path) + 2:] for line in output.splitlines() if line.startswith(path + ": ")]
    return said[-1].replace(".UNOFFICIAL", "") if said else "(nothing)"


def run(argv):
    seconds, peak, output = bench.pinned_usage(argv, args.cpu, stderr=subprocess.STDOUT)
    return (seconds, peak), output


cases = [(family, shape, name, kind, line, mib) for family, shape, name, kind, line in shapes
         for mib in sizes if family in families]
# The files are written by a child: a program this process starts is counted
# at least this process's own peak (see bench.pinned_usage).
writer = os.fork()
if writer == 0:
    try:
        for name, mib in sorted({(name, mib) for _, _, name, _, _, mib in cases}):
            write(name, mib)
        os._exit(0)
    except BaseException:
        traceback.print_exc()
        os._exit(1)
if os.waitpid(writer, 0)[1] != 0:
    raise SystemExit("the files could not be written")
floor = bench.pinned_usage(["true"], args.cpu)[1]
print(f"(a peak below {floor:.1f} MiB, this script's own, reads as {floor:.1f} MiB)", flush=True)

worst = {a: (0.0, "") for a in args.agents}
wrong = []
index = 0
for family, shape, name, kind, line, mib in cases:
    path = path_of(name, mib)
    for count in counts:
        index += 1
        db = database(index, kind, [line(i, mib) for i in range(count)])
        label = f"[{family}] {shape}: {count} signatures, {os.path.getsize(path) / (1 << 20):.1f} MiB"
        print(label, flush=True)
        programs = [("clamscan", ["clamscan", "--no-summary", "--max-filesize=200M", "--max-scansize=200M",
                                  "-d", db, path])]
        programs += [(a, [a, "clamscan", "--no-summary", "-d", db, path]) for a in args.agents]
        figures, outputs = bench.alternate(programs, args.large_reps if mib >= 100 else args.reps, run)
        base = statistics.median(f[0] for f in figures["clamscan"])
        for program, measured in figures.items():
            seconds = statistics.median(f[0] for f in measured)
            peak = statistics.median(f[1] for f in measured)
            said = answer(outputs[program], path)
            text = f"  {program}: {seconds:.2f} s CPU, peak {peak:.1f} MiB, {said}"
            if said != "Hidden FOUND":
                wrong.append(f"{program}: {label}: {said}")
            if program != "clamscan":
                bound = "≥ " if said.endswith("ERROR") else ""
                ratio = seconds / base
                text += f"; agent / clamscan {bound}{ratio:.2f}"
                if ratio > worst[program][0]:
                    worst[program] = (ratio, f"{bound}{ratio:.2f}, {label}")
            print(text, flush=True)

print("worst agent / clamscan:")
for agent, (_, where) in worst.items():
    print(f"  {agent}: {where}")
if wrong:
    print("answers other than Hidden:")
    for w in wrong:
        print(f"  {w}")
PY
