"""Rows encoded ahead of an exact state (the cells of a profiled or
suggested column, the keys of composite_unique and of references) stay
within the memory budget when a few values are long: they are encoded
straight into the state's buffer and cost what it charges for them, so the
process grows by about the budget, a call that does not fit is refused with
ResourceLimitError, and a call that fits gives what it gives with every row
short.

Each call runs in a child process, so that its VmHWM is the call's own;
the peak is reset (clear_refs) once the tables are built.
"""

import json
import os

import pyarrow as pa
import pytest

import _corbelwick as cw
from memory_growth import child_json

CHILD = r"""
import json, sys
import numpy as np, pyarrow as pa, _corbelwick as cw
from memory_growth import growth_kib, reset_peak

call, budget, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(7)
# One value in a hundred is 50-200 KB long, the others under 40 bytes.
lens = np.where(rng.random(rows) < 0.01, rng.integers(50_000, 200_000, rows), rng.integers(0, 40, rows))
t = pa.table({"k": pa.array(np.arange(rows)), "s": pa.array(["y" * int(n) + str(i) for i, n in enumerate(lens)])})
t2 = pa.table({"k": t["k"], "s": pa.array(["y" * int(n) + str(i) + ("x" if i % 3 == 0 else "")
                                           for i, n in enumerate(lens)])})
V = "corbelwick.contract.v2"
COMPOSITE = {"version": V, "dataset_rules": {"composite_unique": [{"name": "c", "columns": ["s", "k"]}]}}
REFERENCES = {"version": V, "dataset_rules": {"references": [
    {"name": "r", "columns": ["s"], "reference": "t2", "reference_columns": ["s"]}]}}

def run():
    if call == "profile":
        r = cw.profile_arrow(t, distinct="exact", max_memory_bytes=budget)
        return [[c["name"], c.get("distinct_count"), bool(c.get("distinct_limited"))] for c in r["columns"]]
    if call == "suggest":
        r = cw.suggest_arrow(t, infer_uniqueness=True, max_memory_bytes=budget)
        return r["dataset_rules"]
    if call == "composite":
        r = cw.validate_arrow(t, json.dumps(COMPOSITE), max_memory_bytes=budget)
        return [r["valid"], r["violation_count"], r["findings"]]
    r = cw.validate_arrow(t, json.dumps(REFERENCES), max_memory_bytes=budget, references=[("t2", t2)])
    return [r["valid"], r["violation_count"], r["findings"], r["references"]]

before = reset_peak()
try:
    out = ["ok", run()]
except cw.ResourceLimitError as e:
    out = ["refused", str(e)]
growth = growth_kib(before)
if call == "references" and out[0] == "ok":
    # Checked once the peak is read: the rows missing from t2 are every
    # third one, and the reference fingerprint is the table's own.
    valid, count, findings, entries = out[1]
    out[1] = [valid, count, sorted({f["row"] % 3 for f in findings}), sorted({f["message"] for f in findings}),
              [dict(e, reference_fingerprint=e["reference_fingerprint"] == cw.fingerprint_arrow(t2, version="v2"))
               for e in entries]]
print(json.dumps({"growth_kib": growth, "outcome": out}))
"""

ROWS = 20_000
KIB, MIB = 1 << 10, 1 << 20


def child(call, budget, threads=None):
    return child_json(CHILD, call, budget, ROWS, threads=threads)


# What the calls give where every set fits, worked out from the data:
# k and s are unique, and every third s has an "x" appended in t2.
MISSING = len(range(0, ROWS, 3))
EXPECTED = {
    "profile": [["k", ROWS, False], ["s", ROWS, False]],
    "suggest": {"distinct_ratio": {"k": {"min": 1.0}, "s": {"min": 1.0}}, "row_count": {"min": ROWS}},
    "composite": [True, 0, []],
    "references": [False, MISSING, [0], ["Reference rule `r` found a key absent from `t2`"], [{
        "checked_distinct_keys": ROWS, "missing_distinct_keys": MISSING, "name": "r", "reference": "t2",
        "reference_distinct_keys": ROWS, "reference_rows": ROWS, "reference_fingerprint": True,
    }]],
}


# The reference dataset's version 2 fingerprint stages its cells within a
# fixed footprint that the budget does not count, whatever their lengths
# (its long strings are hashed where they lie).
FINGERPRINT_STAGING = 512 * KIB


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's redzones, quarantine and shadow add to every allocation")
@pytest.mark.parametrize("call,budget,refused,allowance", [
    ("profile", 16 * KIB, False, 8 * MIB),
    ("profile", 16 * MIB, False, 8 * MIB),
    ("suggest", 1 * MIB, True, 8 * MIB),
    ("suggest", 16 * MIB, False, 8 * MIB),
    ("composite", 1 * MIB, True, 8 * MIB),
    ("composite", 16 * MIB, False, 8 * MIB),
    ("references", 1 * MIB, True, 8 * MIB + FINGERPRINT_STAGING),
    ("references", 16 * MIB, False, 8 * MIB + FINGERPRINT_STAGING),
])
def test_long_values_stay_near_the_budget(call, budget, refused, allowance):
    # When rows were encoded into buffers of their own, bounded by rows
    # alone, these calls grew by 30 to 70 MB on this table whatever their
    # budget.
    got = child(call, budget)
    assert got["outcome"][0] == ("refused" if refused else "ok"), got
    assert got["growth_kib"] * KIB <= budget + allowance, got


def test_profile_at_a_small_budget_limits_only_the_long_column():
    # The short column is counted; the long one does not fit.
    got = child("profile", 16 * KIB)
    assert got["outcome"] == ["ok", [["k", ROWS, False], ["s", None, True]]]


@pytest.mark.parametrize("call", sorted(EXPECTED))
def test_results_at_a_large_budget_are_unchanged_at_every_thread_count(call):
    many = child(call, 512 * MIB)
    one = child(call, 512 * MIB, threads=1)
    assert many["outcome"] == one["outcome"]
    assert many["outcome"] == ["ok", EXPECTED[call]]


def test_a_value_longer_than_a_set_takes_is_refused_by_that_limit_at_any_budget():
    # 70 MiB in one cell: every step refuses it by the limit of a single
    # value, before it charges the budget for it, so that raising
    # max_memory_bytes as a memory refusal would tell does not help.
    table = pa.table({"s": pa.array(["a", "b", "x" * (70 << 20), "c"]), "k": [1, 2, 3, 4]})
    v2 = "corbelwick.contract.v2"
    calls = {
        "composite_unique": lambda: cw.validate_arrow(table, json.dumps(
            {"version": v2, "dataset_rules": {"composite_unique": [{"name": "c", "columns": ["s", "k"]}]}}),
            max_memory_bytes=32 * MIB),
        "unique": lambda: cw.validate_arrow(table, json.dumps({"version": v2, "columns": {"s": {"unique": True}}}),
                                            max_memory_bytes=32 * MIB),
        "references": lambda: cw.validate_arrow(table, json.dumps({"version": v2, "dataset_rules": {"references": [
            {"name": "r", "columns": ["s"], "reference": "t", "reference_columns": ["s"]}]}}),
            max_memory_bytes=32 * MIB, references=[("t", table)]),
        "suggest": lambda: cw.suggest_arrow(table, infer_uniqueness=True, max_memory_bytes=32 * MIB),
    }
    for name, call in calls.items():
        with pytest.raises(cw.ResourceLimitError) as refused:
            call()
        assert refused.value.resource == "single exact value", name
        assert refused.value.limit_bytes == 64 * MIB and refused.value.used_bytes == 0, name
        assert refused.value.requested_bytes >= 70 * MIB, name
    # A profile limits that column alone.
    profile = cw.profile_arrow(table, distinct="exact", max_memory_bytes=32 * MIB)
    assert [c["distinct_limited"] for c in profile["columns"]] == [True, False]
