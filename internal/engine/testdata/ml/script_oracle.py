#!/usr/bin/python3
"""An independent reading of the script shape vector: prints one JSON list of
43 values for the bytes of FILE and the script language LANGUAGE.

Run: /usr/bin/python3 script_oracle.py FILE LANGUAGE
"""
import json
import math
import re
import sys
import unicodedata

WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {
    chr(c) for c in range(0x2000, 0x200B)}
S = r"[\t\n\f\r ]"  # RE2's \s
FAMILIES = [
    ("eval", r"\b(?:eval|execute|executeglobal|invoke-expression|iex)\b"),
    ("activex", r"\b(?:activexobject|createobject|getobject|new-object)\b"),
    ("shell", r"\b(?:wscript\.shell|shell\.application|shellexecute|\.run\b|\.exec\b|start-process)"),
    ("charcode", r"\b(?:chrw?|ascw?|fromcharcode|charcodeat|\[char\])"),
    ("strops", r"\b(?:mid|left|right|replace|split|join|strreverse|substring|substr|reverse)\b"),
    ("network", r"\b(?:xmlhttp|serverxmlhttp|winhttp|downloadstring|downloadfile|invoke-webrequest|adodb\.stream|msxml2)\b"),
    ("fileops", r"\b(?:scripting\.filesystemobject|savetofile|createtextfile|copyfile|deletefile|writeline)\b"),
    ("sleep", r"\b(?:wscript\.sleep|start-sleep|settimeout)\b"),
]
IDENT = re.compile("[A-Za-z_\u00c0-\u024f][A-Za-z0-9_\u00c0-\u024f]*")
DQ = re.compile(r'"(?:[^"\\\n]|\\.)*"')
SQ = re.compile(r"'(?:[^'\\\n]|\\.)*'")
CONCAT = re.compile(r"[\"']S*[+&]S*[\"']|[\"']S*[+&]S*[A-Za-z_]|[A-Za-z_)\]]S*[+&]S*[\"']".replace("S", S))
CALL = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*" + S + r"*\(")


def decode(data):
    if data.startswith(b"\xef\xbb\xbf"):
        return data[3:].decode("utf-8", "replace")
    if data.startswith(b"\xff\xfe"):
        return data[2:].decode("utf-16-le", "replace")
    if data.startswith(b"\xfe\xff"):
        return data[2:].decode("utf-16-be", "replace")
    return data.decode("utf-8", "replace")


def log2p(x):
    return math.log2(x + 1) if x > 0 else 0.0


def entropy(text):
    if not text:
        return 0.0
    counts = {}
    for c in text:
        counts[c] = counts.get(c, 0) + 1
    n = len(text)
    h = 0.0
    for c in sorted(counts):
        p = counts[c] / n
        h -= p * math.log2(p)
    return h


def strip(s):
    i, j = 0, len(s)
    while i < j and s[i] in WHITE_SPACE:
        i += 1
    while j > i and s[j - 1] in WHITE_SPACE:
        j -= 1
    return s[i:j]


def lower1(c):
    lc = c.lower()
    return lc if len(lc) == 1 else c


def comment(line):
    low = "".join(lower1(c) for c in line)
    return line.startswith(("'", "//", "/*", "*", "#")) or low.startswith(("rem ", "::"))


def vector(text, language):
    L = len(text.encode("utf-8"))
    kb = max(L / 1024, 1)
    lines, total, longest, comments, table = 0, 0, 0, 0, {}
    for piece in text.split("\n"):
        line = strip(piece)
        if not line:
            continue
        lines += 1
        total += len(line)
        longest = max(longest, len(line))
        comments += comment(line)
        key = re.sub("[0-9]+", "0", line)
        table[key] = table.get(key, 0) + 1
    M = max(lines, 1)
    repeated = sum(c for c in table.values() if c > 1)
    ids = IDENT.findall(text)
    I = max(len(ids), 1)
    letters = vowels = 0
    for ident in ids:
        for c in ident:
            c = lower1(c)
            if unicodedata.category(c).startswith("L"):
                letters += 1
                vowels += c in "aeiouyæøåäöü"
    counts = {}
    for ident in ids:
        counts[ident] = counts.get(ident, 0) + 1
    strings = DQ.findall(text) + SQ.findall(text)
    sbytes = [len(s.encode("utf-8")) for s in strings]
    concat = len(CONCAT.findall(text))
    calls = len(CALL.findall(text))
    cl = {"L": 0, "N": 0, "S": 0, "O": 0, "U": 0, "X": 0}
    for c in text:
        cat = unicodedata.category(c)
        if cat.startswith("L"):
            cl["L"] += 1
            cl["U"] += cat == "Lu"
        elif cat == "Nd":
            cl["N"] += 1
        elif c in WHITE_SPACE:
            cl["S"] += 1
        else:
            cl["O"] += 1
        cl["X"] += ord(c) > 127
    C = max(len(text), 1)
    v = [float(language == w) for w in ("javascript", "vbscript", "powershell", "batch", "shell", "python", "hta")]
    v += [log2p(L), log2p(lines), log2p(total / M), log2p(longest), comments / M, repeated / M, len(table) / M,
          len(ids) / kb, sum(len(i) for i in ids) / I, sum(len(i) >= 15 for i in ids) / I,
          sum(len(i) >= 30 for i in ids) / I, sum(entropy(i) for i in ids) / I, vowels / max(letters, 1),
          len(counts) / I, sum(1 for c in counts.values() if c == 1) / max(len(counts), 1),
          len(strings) / kb, sum(sbytes) / max(L, 1), log2p(max(sbytes, default=0)), concat / kb, calls / kb,
          calls / M, cl["L"] / C, cl["N"] / C, cl["S"] / C, cl["O"] / C, cl["U"] / max(cl["L"], 1), cl["X"] / C,
          entropy(text)]
    for _, pattern in FAMILIES:
        v.append(len(re.findall(pattern, text, re.IGNORECASE | re.ASCII)) / kb)
    return v


with open(sys.argv[1], "rb") as f:
    data = f.read()[:1 << 20]
print(json.dumps(vector(decode(data), sys.argv[2])))
