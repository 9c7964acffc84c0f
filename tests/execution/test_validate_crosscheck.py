"""Null counts and range violations on random rows, checked against
pyarrow.compute over the same data."""

import json
import random

import pyarrow as pa
import pyarrow.compute as pc

import _corbelwick as cw


def test_counts_match_pyarrow_compute():
    rng = random.Random(20261212)
    n = 5000
    ints = [None if rng.random() < 0.2 else rng.randint(-1000, 1000) for _ in range(n)]
    floats = [None if rng.random() < 0.1 else rng.choice([float("nan"), -0.0, rng.uniform(-50, 50)]) for _ in range(n)]
    texts = [None if rng.random() < 0.3 else "".join(rng.choice("abé€") for _ in range(rng.randint(0, 6))) for _ in range(n)]
    table = pa.table({"i": pa.array(ints, pa.int64()), "f": pa.array(floats, pa.float64()), "t": pa.array(texts)})
    contract = json.dumps({
        "version": "corbelwick.contract.v2",
        "max_findings": n * 3,
        "columns": {
            "i": {"not_null": True, "min": -500, "max": 700},
            "f": {"min": -10.5, "max": 20, "nan": "allow"},
            "t": {"not_null": True, "min_length": 2, "max_length": 4},
        },
    })
    # Several batches, so row numbers cross batch boundaries.
    reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=777))
    report = cw.validate_arrow(reader, contract, max_samples=n * 3)
    assert report["truncated"] is False

    def rows(rule, column):
        return sorted(x["row"] for x in report["findings"] if x["rule"] == rule and x["column"] == column)

    def where(mask):
        return [i for i, v in enumerate(mask.to_pylist()) if v]

    i, fl, t = table["i"], table["f"], table["t"]
    assert rows("not_null", "i") == where(pc.is_null(i))
    assert rows("min", "i") == where(pc.fill_null(pc.less(i, -500), False))
    assert rows("max", "i") == where(pc.fill_null(pc.greater(i, 700), False))
    assert rows("min", "f") == where(pc.fill_null(pc.less(fl, -10.5), False))
    assert rows("max", "f") == where(pc.fill_null(pc.greater(fl, 20), False))
    assert rows("nan", "f") == []
    lengths = pc.utf8_length(t)
    assert rows("not_null", "t") == where(pc.is_null(t))
    assert rows("min_length", "t") == where(pc.fill_null(pc.less(lengths, 2), False))
    assert rows("max_length", "t") == where(pc.fill_null(pc.greater(lengths, 4), False))
    assert report["violation_count"] == len(report["findings"])
    assert report["evaluated_columns"] == [n - i.null_count, n - fl.null_count, n - t.null_count]


def test_text_rules_match_pyarrow_compute_on_repeated_values():
    # Values repeat (as codes do), lengths straddle 24 bytes, and the batch
    # ends on short values, so every path of the value rules is taken.
    rng = random.Random(8)
    pool = ["EUR", "usd", "", "GBP ", "x" * 23, "X" * 24, "Y" * 25, "é" * 12, "ABC" * 9, "AB\x00C"]
    n = 4000
    texts = [None if rng.random() < 0.05 else rng.choice(pool) for _ in range(n - 3)] + ["AB", "EUR", "Q"]
    allowed = ["EUR", "", "X" * 24, "ABC" * 9, "é" * 12]
    for arrow_type in (pa.string(), pa.large_string(), pa.string_view()):
        table = pa.table({"t": pa.array(texts, arrow_type)})
        contract = json.dumps({
            "version": "corbelwick.contract.v1",
            "max_findings": 3 * n,
            "columns": {"t": {"pattern": "^[A-Z]+$", "allowed": allowed}},
        })
        reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=1500))
        report = cw.validate_arrow(reader, contract, max_samples=3 * n)
        column = pa.array(texts, pa.string())
        pattern_bad = pc.fill_null(pc.invert(pc.match_substring_regex(column, "^[A-Z]+$")), False)
        # is_in answers false (not null) for a null: only values can fail.
        allowed_bad = pc.and_(pc.invert(pc.is_in(column, value_set=pa.array(allowed))), pc.is_valid(column))
        rows = lambda rule: [x["row"] for x in report["findings"] if x["rule"] == rule]
        assert rows("pattern") == [i for i, v in enumerate(pattern_bad.to_pylist()) if v], arrow_type
        assert rows("allowed") == [i for i, v in enumerate(allowed_bad.to_pylist()) if v], arrow_type
