#!/usr/bin/python3
"""Writes the seeds of mlmodel_fuzz: small model files over the feature names
a, b, c and the set "fuzz" — one that loads, one with a malformed tree and one
whose text is cut. Run in this folder: /usr/bin/python3 make.py"""
import gzip
import io
import json


def gz(text):
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0) as z:
        z.write(text.encode())
    return out.getvalue()


base = {"format": "svml-gbdt-1", "id": "seed", "featureVersion": "fuzz", "features": ["a", "b", "c"], "base": 0.1,
        "trees": [{"feature": [0, -1, 2, -1, -1], "threshold": [0.5, 0, 1, 0, 0], "left": [1, 0, 3, 0, 0],
                   "right": [2, 0, 4, 0, 0], "value": [0, -0.5, 0.2, 0.1, 0.9]},
                  {"feature": [-1], "threshold": [0], "left": [0], "right": [0], "value": [0.25]}],
        "thresholds": {"suspicious": 0.5, "malicious": 0.9}, "calibration": {"note": "seed"}}
open("good.model.gz", "wb").write(gz(json.dumps(base)))
bad = dict(base)
bad["trees"] = [{"feature": [1, 0], "threshold": [0, 0], "left": [0, 0], "right": [1, 1], "value": [0, 0]}]
open("bad-tree.model.gz", "wb").write(gz(json.dumps(bad)))
open("not-json.model.gz", "wb").write(gz("{\"format\": [1,"))
