"""Duplicate findings by every sorting path of the exact state: a scratch
copy granted, the in-place sort when memory allows the buffer but not a
copy of it (with and without spilling), and many small spilled runs. The
kept findings are the duplicate rows in (value, row) order, the first
`max_samples` of them, whatever path sorted them; a value repeated across
more rows than the sample holds is cut inside its run of rows."""

import json

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw

N = 60_000


def contract():
    return json.dumps({"version": "corbelwick.contract.v1", "max_findings": 1_000_000,
                       "columns": {"k": {"unique": True}}})


def expected_duplicates(values):
    order = np.lexsort((np.arange(len(values)), values))
    v = values[order]
    repeat = np.concatenate([[False], v[1:] == v[:-1]])
    return order[repeat].tolist()


def data(kind):
    rng = np.random.default_rng(17)
    if kind == "wide":
        values = rng.integers(-(2**62), 2**62, N)
        values[rng.integers(0, N, 3000)] = values[rng.integers(0, N, 3000)]
    elif kind == "narrow":
        values = rng.integers(-500, 500, N)
    elif kind == "one value":
        values = np.full(N, 42)
    else:  # a few values repeated over long runs, and many distinct ones
        values = np.where(rng.random(N) < 0.5, rng.integers(0, 3, N), rng.integers(10, 10**9, N))
    return values.astype(np.int64)


# Keyword arguments by sample size: the state reserves 16 bytes per sample
# up front, and its buffer of N entries takes N * 16 bytes; a scratch copy
# would take as much again. (Kept findings are charged only after the state
# is gone.)
SETTINGS = {
    "scratch granted": lambda k: {"row_count_hint": N},
    "in place, in memory": lambda k: {"row_count_hint": N,
                                      "max_memory_bytes": max(N * 24 + k * 16, k * 200)},
    "in place, spilled": lambda k: {"row_count_hint": N, "max_memory_bytes": max(N * 12 + k * 16, k * 200)},
    "small runs": lambda k: {"max_memory_bytes": max(200_000, k * 200)},
}


@pytest.mark.parametrize("kind", ["wide", "narrow", "one value", "mixed"])
@pytest.mark.parametrize("setting", list(SETTINGS))
def test_duplicates_in_value_then_row_order(kind, setting):
    values = data(kind)
    table = pa.Table.from_batches(pa.table({"k": values}).to_batches(max_chunksize=7000))
    dup_rows = expected_duplicates(values)
    for samples in (0, 1, 37, 5000, N):
        kwargs = SETTINGS[setting](samples)
        report = cw.validate_arrow(table, contract(), max_samples=samples, **kwargs)
        assert report["violation_count"] == len(dup_rows)
        assert [f["row"] for f in report["findings"]] == dup_rows[:samples]
        assert {f["rule"] for f in report["findings"]} <= {"unique"}
        runs = report["metrics"]["exact_runs"]
        if setting == "in place, in memory" or setting == "scratch granted":
            assert runs == 0
        elif setting == "in place, spilled" and samples <= 5000:
            assert runs > 0
