#!/usr/bin/python3
"""Trains twice on a tiny dataset with few trees and checks that both runs
give the same bytes and that the models have the built-in layout.

Run: /usr/bin/python3 test_train.py MLVECTORS
"""
import filecmp
import gzip
import json
import os
import random
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
mlvectors = sys.argv[1]


def tiny_dataset(path):
    r = random.Random(5)
    rows = []
    for i in range(80):
        label = i % 2
        file = [round(r.random() + label * (k % 7 == 0), 6) for k in range(574)]
        script = [round(r.random() * (1 + label), 6) for _ in range(43)] if i % 3 else None
        rows.append({"path": "synthetic/t/%03d" % i, "sha256": "%064x" % i, "label": label,
                     "split": "heldout" if i % 4 == 0 else "train", "type": "script" if script else "elf",
                     "file": file, "script": script})
    with open(path, "wb") as out, gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0) as z:
        for row in rows:
            z.write((json.dumps(row) + "\n").encode())


with tempfile.TemporaryDirectory() as work:
    dataset = os.path.join(work, "d.jsonl.gz")
    tiny_dataset(dataset)
    outs = []
    for run in ("a", "b"):
        out = os.path.join(work, run)
        subprocess.run([sys.executable, os.path.join(here, "train-models"), "train", dataset, out, "--trees", "4",
                        "--script-trees", "3", "--mlvectors", mlvectors], check=True)
        outs.append(out)
    for name in ("svml.model.gz", "svml-script.model.gz", "report.txt"):
        assert filecmp.cmp(os.path.join(outs[0], name), os.path.join(outs[1], name), shallow=False), name
    names = json.loads(subprocess.run([mlvectors, "--names"], check=True, capture_output=True).stdout)
    for name, key, trees, leaves in (("svml.model.gz", "file", 4, 31), ("svml-script.model.gz", "script", 3, 15)):
        with gzip.open(os.path.join(outs[0], name)) as f:
            doc = json.load(f)
        assert doc["features"] == names[key], name
        assert doc["base"] == 0 and len(doc["trees"]) == trees, name
        for t in doc["trees"]:
            assert len(t["feature"]) <= 2 * leaves - 1
            assert t["value"][0] == 0
            for k, f in enumerate(t["feature"]):
                if f < 0:
                    assert f == -1 and t["left"][k] == 0 and t["right"][k] == 0
print("ok")
