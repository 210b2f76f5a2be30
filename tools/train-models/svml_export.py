"""Exports a fitted sklearn GradientBoostingClassifier (binary, init="zero")
as an "svml-gbdt-1" model file: gzip'd JSON with fixed key order, shortest
round-trip floats, no file name and mtime 0, so the same model gives the
same bytes.

Each sklearn tree becomes one tree object: a leaf has feature -1 and children
0, and its value is learning_rate x the tree's leaf value, so the raw score is
exactly sklearn's decision_function. An internal node's value is the
sample-weighted mean of the leaf values below it and the root's value is 0;
only the per-feature contributions read internal values.
"""
import gzip
import io
import json

FORMAT = "svml-gbdt-1"


def _tree(tree, learning_rate):
    t = tree.tree_
    n = t.node_count
    left, right = t.children_left, t.children_right
    weights = t.weighted_n_node_samples
    leaf_value = [float(learning_rate * t.value[k].ravel()[0]) for k in range(n)]
    value = [0.0] * n
    # Children come after their parent, so a reverse walk sees them first.
    total = [0.0] * n
    for k in reversed(range(n)):
        if left[k] < 0:
            total[k] = leaf_value[k] * float(weights[k])
            value[k] = leaf_value[k]
        else:
            total[k] = total[left[k]] + total[right[k]]
            value[k] = total[k] / float(weights[k]) if weights[k] > 0 else 0.0
    if n > 1:
        value[0] = 0.0
    return {
        "feature": [int(t.feature[k]) if left[k] >= 0 else -1 for k in range(n)],
        "threshold": [float(t.threshold[k]) if left[k] >= 0 else 0.0 for k in range(n)],
        "left": [int(left[k]) if left[k] >= 0 else 0 for k in range(n)],
        "right": [int(right[k]) if left[k] >= 0 else 0 for k in range(n)],
        "value": value,
    }


def model_document(clf, model_id, feature_version, features, suspicious, malicious):
    if getattr(clf, "init", None) != "zero":
        raise ValueError('the classifier must be trained with init="zero" (base 0)')
    if clf.estimators_.shape[1] != 1:
        raise ValueError("only binary classifiers are exported")
    return {
        "format": FORMAT,
        "id": model_id,
        "featureVersion": feature_version,
        "features": list(features),
        "base": 0.0,
        "trees": [_tree(est[0], clf.learning_rate) for est in clf.estimators_],
        "thresholds": {"suspicious": float(suspicious), "malicious": float(malicious)},
    }


def model_bytes(doc):
    """The document as a deterministic gzip stream."""
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode("utf-8")
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as z:
        z.write(text)
    return out.getvalue()
