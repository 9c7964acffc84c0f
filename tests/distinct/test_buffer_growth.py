"""Exact-set buffers hold what their sets hold: a small row-count hint
never makes a buffer smaller than it is without the hint, and a table of
thousands of short columns keeps every column's set in memory."""

import json
import os

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw


def unique_contract(names):
    return json.dumps({"version": "corbelwick.contract.v2", "columns": {n: {"unique": True} for n in names}})


CALLS = {
    "validate": lambda data, **kw: cw.validate_arrow(data, unique_contract(["c"]), **kw),
    "profile": lambda data, **kw: cw.profile_arrow(data, distinct="exact", **kw),
    "suggest": lambda data, **kw: cw.suggest_arrow(data, infer_uniqueness=True, **kw),
}


def watched(call, table, spill_root, **kwargs):
    """The call's result, and the names of the run files seen in the spill
    directory between batches."""
    seen = set()

    def batches():
        for batch in table.to_batches(max_chunksize=1000):
            for directory in os.listdir(spill_root):
                seen.update(os.listdir(spill_root / directory))
            yield batch

    result = CALLS[call](pa.RecordBatchReader.from_batches(table.schema, batches()), **kwargs)
    assert os.listdir(spill_root) == []
    return result, seen


@pytest.mark.parametrize("hint", [0, 1, 10, 1000])
@pytest.mark.parametrize("call", CALLS)
def test_a_small_hint_writes_no_run_the_plain_call_would_not(call, hint, spill_root):
    # 20,000 values: a buffer sized by a small hint wrote a run file every
    # few values; the plain call keeps them in memory (a set of integers) or
    # writes one run (the byte-valued sets of a profile and a draft).
    table = pa.table({"c": pa.array(np.arange(20_000, dtype=np.int64))})
    plain, plain_runs = watched(call, table, spill_root)
    hinted, hinted_runs = watched(call, table, spill_root, row_count_hint=hint)
    assert len(hinted_runs) == len(plain_runs) <= 1
    if call == "validate":
        assert hinted.pop("metrics")["exact_runs"] == plain.pop("metrics")["exact_runs"] == 0
    assert hinted == plain


@pytest.fixture(scope="module")
def wide():
    rng = np.random.default_rng(1)
    return pa.table({f"c{i}": pa.array(rng.integers(0, 1000, 200)) for i in range(2000)})


def test_a_wide_table_checks_every_column_in_memory(wide, spill_root):
    # 2,000 unique columns of 200 values: 400,000 values in all. With whole
    # first buffers (a megabyte each) they were refused under the default
    # budget; each set now holds what its column needs.
    contract = unique_contract(wide.column_names)
    report = cw.validate_arrow(wide, contract)
    roomy = cw.validate_arrow(wide, contract, max_memory_bytes=8 << 30)
    assert report.pop("metrics")["exact_runs"] == 0
    roomy.pop("metrics")
    report.pop("resources"), roomy.pop("resources")
    assert report == roomy
    assert report["violation_count"] > 0


@pytest.mark.parametrize("columns", [1000, 2000])
def test_a_wide_profile_counts_every_column(wide, columns, spill_root):
    table = wide.select(wide.column_names[:columns])
    profile = cw.profile_arrow(table, distinct="exact")
    assert profile == cw.profile_arrow(table, distinct="exact", max_memory_bytes=8 << 30)
    assert not any(c["distinct_limited"] for c in profile["columns"])
    assert all(c["distinct_count"] is not None for c in profile["columns"])
    draft = cw.suggest_arrow(table, infer_uniqueness=True)
    assert draft == cw.suggest_arrow(table, infer_uniqueness=True, max_memory_bytes=8 << 30)
