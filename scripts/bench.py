"""What the whole-process comparisons share: their corpus, about 370 files of
this machine (programs, libraries, scripts, documents, compressed files, Python
wheels and other ZIP archives, about 55-70 MB), picked by the caller's random
generator so that a fixed seed picks the same files on the same machine; and
their runs, each program pinned to one core, in turn, the CPU time (and peak
memory) of the whole process taken."""
import hashlib
import os
import random
import statistics
import subprocess


def _regular(paths):
    out = []
    for p in sorted(set(paths)):
        try:
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            size = os.path.getsize(p)
        except OSError:
            continue
        if 0 < size <= (8 << 20):
            out.append((p, size))
    return out


def _walk(roots, keep):
    found = []
    for root in roots:
        for d, _, names in os.walk(root):
            found += [os.path.join(d, n) for n in names if keep(n)]
    return found


def select(rng):
    """Returns the sorted paths; rng is a random.Random the caller seeded."""
    groups = [
        (_regular(_walk(["/usr/bin"], lambda n: True)), 110, 30 << 20),
        (_regular(_walk(["/usr/lib/x86_64-linux-gnu"], lambda n: ".so" in n)), 110, 30 << 20),
        (_regular(_walk(["/usr/share"], lambda n: n.endswith((".py", ".sh", ".pl", ".js")))), 60, 3 << 20),
        (_regular(_walk(["/usr/share/doc"], lambda n: n.endswith((".pdf", ".html", ".txt")))), 40, 4 << 20),
        (_regular(_walk(["/usr/share/doc"], lambda n: n.endswith(".gz"))), 40, 2 << 20),
        (_regular(_walk(["/usr/share", "/usr/lib"], lambda n: n.endswith(".whl"))), 4, 6 << 20),
        (_regular(_walk(["/usr/share", "/usr/lib"], lambda n: n.endswith((".zip", ".jar")))), 6, 4 << 20),
    ]
    files = []
    for candidates, count, budget in groups:
        rng.shuffle(candidates)
        taken = 0
        for path, size in candidates:
            if count == 0:
                break
            if taken + size > budget:
                continue
            files.append(path)
            taken += size
            count -= 1
    return sorted(files)


def corpus_comparison(argv):
    """The arguments bench_args.sh's caller passes (work, reps, cpu, agents...)
    with a generator seeded 57, the corpus it picks and the corpus's bytes."""
    rng = random.Random(57)
    files = select(rng)
    return argv[1], int(argv[2]), argv[3], argv[4:], rng, files, sum(os.path.getsize(p) for p in files)


def printable_hex(rng, n):
    """n random printable bytes, in hex."""
    return bytes(rng.randrange(0x21, 0x7b) for _ in range(n)).hex()


def generated_signatures(rng):
    """The generated ClamAV signatures the comparisons load: 70,000 bodies of
    6 to 15 random printable bytes (in turn plain, with one "??", and cut
    after 4 bytes by {2-8} or by * before a second segment) and 5,000 logical
    signatures of two case-insensitive sub-signatures. Returns the .ndb and
    .ldb lines."""
    ndb, ldb = [], []
    for i in range(70000):
        body = printable_hex(rng, 6 + rng.randrange(10))
        shape = i % 4
        if shape == 1:
            body = body[:8] + "??" + body[10:]
        elif shape == 2:
            body = body[:8] + "{2-8}" + printable_hex(rng, 4)
        elif shape == 3:
            body = body[:8] + "*" + printable_hex(rng, 5)
        ndb.append(f"Bench.Body.{i}:0:*:{body}")
    for i in range(5000):
        ldb.append(f"Bench.Logical.{i};Target:0;0&1;{printable_hex(rng, 6)};{printable_hex(rng, 5)}::i")
    return ndb, ldb


def hash_signatures(rng, count):
    """count .hdb lines of random MD5 digests and sizes."""
    return [f"{hashlib.md5(str(rng.random()).encode()).hexdigest()}:{1000 + rng.randrange(1000000)}:Bench.Hash.{i}"
            for i in range(count)]


def pinned_usage(argv, cpu, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL):
    """Runs argv pinned to cpu; returns (CPU seconds, user + system; peak
    resident MiB; its standard output as text, or None when stdout is a file
    of the caller's). stderr=subprocess.STDOUT reads its errors with it. The
    kernel counts the caller's own peak into the child's, so a caller that
    measures memory keeps its own small (pinned_usage(["true"], cpu) reads it)."""
    proc = subprocess.Popen(["taskset", "-c", cpu] + argv, stdout=stdout, stderr=stderr)
    out = proc.stdout.read().decode("utf-8", "replace") if stdout == subprocess.PIPE else None
    _, _, usage = os.wait4(proc.pid, 0)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, out


def pinned_run(argv, cpu, stdout=subprocess.PIPE):
    """pinned_usage without the peak: (CPU seconds, standard output)."""
    seconds, _, out = pinned_usage(argv, cpu, stdout)
    return seconds, out


def alternate(programs, reps, run):
    """Each repetition runs every (name, what) of programs once, in turn, so
    that a change of load reaches them alike; run(what) returns (figures,
    output), figures being the seconds or whatever the caller measures.
    Returns the figures of each name, per repetition, and its last output."""
    figures = {name: [] for name, _ in programs}
    outputs = {}
    for _ in range(reps):
        for name, what in programs:
            measured, outputs[name] = run(what)
            figures[name].append(measured)
    return figures, outputs


def print_medians(times, base, label, ratio):
    """Prints each name's median seconds and spread, and the median over the
    repetitions of ratio(base's seconds, its seconds): the load on a shared
    machine changes between repetitions, so the ratio is taken within each."""
    for name, seconds in times.items():
        spread = " ".join(f"{t:.3f}" for t in seconds)
        ratios = [ratio(b, t) for b, t in zip(times[base], seconds)]
        print(f"{name}: median {statistics.median(seconds):.3f} s CPU [{spread}]; {label}: median "
              f"{statistics.median(ratios):.2f} [{' '.join(f'{r:.2f}' for r in ratios)}]")
