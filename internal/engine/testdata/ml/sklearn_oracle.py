#!/usr/bin/python3
"""Trains a small GradientBoostingClassifier and writes, into OUTDIR, the
model exported by tools/train-models/svml_export.py (model.gz) and
cases.json: float32-exact vectors with sklearn's decision_function and
predict_proba, the oracle the engine's predict is held to.

Run: /usr/bin/python3 sklearn_oracle.py EXPORTER_DIR OUTDIR
"""
import json
import os
import sys

import numpy as np
from sklearn.ensemble import GradientBoostingClassifier

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, sys.argv[1])
import svml_export  # noqa: E402

out = sys.argv[2]
rng = np.random.RandomState(7)
n_features = 12
X = rng.normal(size=(600, n_features)).astype(np.float32)
X[:, 3] = rng.randint(0, 4, size=600)  # a small integer feature, as counts are
y = ((X[:, 0] + 0.5 * X[:, 1] * X[:, 2] - 0.3 * X[:, 3] + rng.normal(scale=0.5, size=600)) > 0).astype(int)
clf = GradientBoostingClassifier(n_estimators=40, max_leaf_nodes=7, learning_rate=0.2, init="zero",
                                 random_state=1)
clf.fit(X, y)
names = ["f%d" % i for i in range(n_features)]
doc = svml_export.model_document(clf, "oracle", "oracle-features", names, 0.5, 0.9)
with open(os.path.join(out, "model.gz"), "wb") as f:
    f.write(svml_export.model_bytes(doc))
T = rng.normal(size=(200, n_features)).astype(np.float32)
T[:, 3] = rng.randint(0, 4, size=200)
cases = {
    "names": names,
    "vectors": [[float(v) for v in row] for row in T],
    "raw": [float(v) for v in clf.decision_function(T)],
    "proba": [float(p[1]) for p in clf.predict_proba(T)],
}
with open(os.path.join(out, "cases.json"), "w") as f:
    json.dump(cases, f)
