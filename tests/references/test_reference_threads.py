"""Reference checks on every core: the key tuples of both sides are encoded
on the worker pool by blocks of rows and inserted in row order, and the
buffers of keys sorted on it. Reports match the model (Python sets) and the
single-thread run (a child process with the pool capped at one thread),
for one large batch, many small ones, a few blocks of rows, a budget that
spills both sides, and an error in one block."""
import pathlib

import numpy as np
import pyarrow as pa

import _corbelwick as cw
from reference_model import contract, expected, found, rule
from single_thread import outcome, same_as_json, single_thread_result

ROWS = 150_000


def sides(rows=ROWS, seed=7):
    rng = np.random.default_rng(seed)
    regions = np.array(["north", "south", "east", "west", "a much longer region name"], dtype=object)
    keys = 20_000
    key_region = regions[rng.integers(0, len(regions), keys)]
    key_id = rng.integers(0, 10**9, keys)
    pick = rng.integers(0, keys, rows)
    region = key_region[pick].copy()
    ident = key_id[pick].copy()
    ident[rng.integers(0, rows, 300)] = -rng.integers(1, 50, 300)  # absent from the reference
    local = pa.table({
        "region": pa.array(region, pa.string(), mask=rng.random(rows) < 0.01),
        "customer_id": pa.array(ident, pa.int64(), mask=rng.random(rows) < 0.01),
    })
    reference = pa.table({"region": pa.array(key_region, pa.string()), "id": pa.array(key_id, pa.int64())})
    return local, reference


RULE = rule("orders", ["region", "customer_id"], "customers", ["region", "id"], nulls="reject")


def shaped(table, shape):
    if shape == "small batches":
        return pa.Table.from_batches(table.to_batches(600))
    if shape == "few blocks":
        return table.slice(0, 9000)
    return table


def reference_cases():
    local, reference = sides()
    out = {}
    for shape in ("one batch", "small batches", "few blocks"):
        for label, kwargs in (("default", {"row_count_hint": ROWS}), ("spilled", {"max_memory_bytes": 4_000_000})):
            out[f"{shape}|{label}"] = cw.validate_arrow(
                shaped(local, shape), contract(RULE, max_findings=1000), references=[("customers", shaped(
                    reference, shape))], max_samples=1000, **kwargs)
    return out


def reference_error_cases():
    """A list-typed key, which has no key bytes: null but for one row in
    the middle of a batch, on the local side and on the reference side."""
    n = 60_000
    cells = pa.array([None] * 30_000 + [[1]] + [None] * (n - 30_001), pa.list_(pa.int64()))
    table = pa.table({"k": cells})
    plain = pa.table({"k": pa.array([None] * n, pa.list_(pa.int64()))})
    rule_k = rule("lists", ["k"], "other", ["k"])
    return {
        "local": outcome(lambda: cw.validate_arrow(table, contract(rule_k), references=[("other", plain)])),
        "reference": outcome(lambda: cw.validate_arrow(plain, contract(rule_k), references=[("other", table)])),
    }


def test_reference_checks_match_the_model_and_the_single_thread_run():
    ours = same_as_json(reference_cases())
    assert ours == single_thread_result(pathlib.Path(__file__), "reference_cases")
    local, reference = sides()
    for shape in ("one batch", "small batches", "few blocks"):
        entry, findings, total = expected(shaped(local, shape), ["region", "customer_id"], shaped(reference, shape),
                                          ["region", "id"], "orders", "customers", nulls="reject", retention=1000)
        for label in ("default", "spilled"):
            report = ours[f"{shape}|{label}"]
            assert report["references"] == [entry]
            assert [tuple(f) for f in found(report)] == findings
            assert report["violation_count"] == total
    assert ours["one batch|spilled"]["metrics"]["exact_runs"] > 1


def test_an_error_in_one_block_of_keys_leaves_nothing_behind(spill_root):
    ours = same_as_json(reference_error_cases())
    assert ours == single_thread_result(pathlib.Path(__file__), "reference_error_cases")
    for side in ("local", "reference"):
        assert ours[side][0] == "error" and "composite uniqueness for List(Int64)" in ours[side][2]
    assert list(spill_root.iterdir()) == []
