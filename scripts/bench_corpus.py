"""The corpus the whole-process comparisons share: about 370 files of this
machine (programs, libraries, scripts, documents, compressed files, Python
wheels and other ZIP archives, about 55-70 MB), picked by the caller's random
generator so that a fixed seed picks the same files on the same machine."""
import os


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
