#!/usr/bin/python3
"""Checks the generated samples: every attack family appears in every language,
every Mach-O family and benign kind is made in the same shapes for both labels,
and every address and host they name is a documentation one.

Run: /usr/bin/python3 test_synthetic.py
"""
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import families  # noqa: E402
import hard_negatives  # noqa: E402
import more_families  # noqa: E402
import text_forms  # noqa: E402
import programs  # noqa: E402
import synthetic  # noqa: E402

DOC_NETS = ("192.0.2.", "198.51.100.", "203.0.113.")
DOC_HOST = re.compile(r"(^|\.)(example\.(com|net|org)|[a-z0-9.-]+\.invalid|onion)$")
IPV4 = re.compile(r"(?<![\d.])(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(?![\d.])")
NAMESPACES = ("www.w3.org", "www.apple.com", "schemas.microsoft.com")
URL_HOST = re.compile(r"(?:https?|ftp|stratum\+tcp)://([^/:'\"\s)]+)(?=[/:])")  # whole hosts only, not split ones

made = synthetic.scripts(1, 2, 2, 2)
texts = [text for _, text, _ in made] + [source for _, source, _ in programs.programs(1, 8)]
texts += [recipe["source"] for _, recipe, _ in programs.macho_programs(1, 120)]
for text in texts:
    for ip in IPV4.findall(text):
        if any(int(octet) > 255 for octet in ip.split(".")):
            continue  # a reversed address, not an address
        assert ip.startswith(DOC_NETS) or ip == "127.0.0.1" or ip.startswith("0."), ip
    for host in URL_HOST.findall(text):
        # "+" is a listener prefix and "h" a base for parsing a request path: neither is contacted.
        # XML namespaces and document type names are identifiers, never fetched.
        assert host.startswith(DOC_NETS) or DOC_HOST.search(host) or host in ("h", "+") or host in NAMESPACES, host

paths = {path for path, _, label in made if label == 1}
for family, forms in text_forms.FORMS.items():
    for form, _, _ in forms:
        for label in ("malicious", "benign"):
            assert any(p.startswith("synthetic/%s/%s/%s/" % (label, family, form)) for p, _, _ in made), (family, form)
for family in list(families.FAMILIES) + list(more_families.FAMILIES):
    for lang, ext in families.LANGUAGES.items():
        assert any(p.startswith("synthetic/malicious/%s/%s/" % (family, lang)) for p in paths), (family, lang)

# Plain look-alikes make the same random draws as padded ones: writing them plainly changes no other sample, and
# each is its padded self without the junk lines and the unused base64 import.
plain = hard_negatives.PLAIN_KINDS
hard_negatives.PLAIN_KINDS = set()
padded = synthetic.scripts(1, 2, 2, 2)
hard_negatives.PLAIN_KINDS = plain
assert [p for p, _, _ in padded] == [p for p, _, _ in made]
for (path, text, _), (_, padded_text, _) in zip(made, padded):
    parts = path.split("/")
    if len(parts) == 5 and parts[1] == "benign" and parts[2] in plain:
        lines, padded_lines = text.splitlines(), padded_text.splitlines()
        assert set(lines) - set(padded_lines) <= {"import os, sys, shutil"}, path
        assert not any("base64" in line.lower() for line in lines), path
    else:
        assert text == padded_text, path

# Every Mach-O family and benign kind is made, and benign and malicious programs share every shape.
macho = programs.macho_programs(1, 400)
for group in list(programs.MACHO_FAMILIES) + list(programs.MACHO_BENIGN_KINDS):
    assert any(path.split("/")[2] == group for path, _, _ in macho), group
for key in ("kind", "sign", "strip", "opt"):
    for label in (0, 1):
        seen = {str(recipe[key]) for _, recipe, lab in macho if lab == label}
        other = {str(recipe[key]) for _, recipe, lab in macho if lab != label}
        assert seen == other, (key, seen, other)
for label in (0, 1):
    assert {len(recipe["archs"]) for _, recipe, lab in macho if lab == label} == {1, 2}
print("ok")
