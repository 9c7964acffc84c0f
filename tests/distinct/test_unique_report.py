"""Reports of runs with unique columns: exact members for small cases, the
order of findings among rules and columns, retention and counting."""


import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import v1

DUP = "Duplicate value detected"


def f(column, row, rule="unique", message=DUP):
    return {"column": column, "message": message, "row": row, "rule": rule}


@pytest.fixture(autouse=True)
def own_tmpdir(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    yield
    assert list(tmp_path.iterdir()) == []


def test_small_report_in_memory():
    table = pa.table({
        "id": pa.array([3, 1, 3, None, None, 2, 3], pa.int64()),
        "name": pa.array(["a", "b", "a", None, "c", "c", None]),
    })
    report = cw.validate_arrow(table, v1({"id": {"unique": True}, "name": {"unique": True}}))
    del report["compiled_plan_digest"], report["schema_digest"], report["contract_source_digest"]
    assert report == {
        "evaluated_columns": [5, 5],
        "evaluated_indices": [0, 1],
        # Column by column, each column's in (value, row) order; the row is
        # the repetition's, never the first occurrence's.
        "findings": [f("id", 2), f("id", 6), f("name", 2), f("name", 5)],
        "metrics": {
            "capacity_growth_events": 0,
            "exact_runs": 0,
            # The first buffers of a fixed-width state (64 entries of 16
            # bytes: a buffer starts small and doubles as values come) and
            # of a byte-valued state (64 entries and 2048 value bytes), and
            # the two sample areas of 100 pairs.
            "peak_memory_bytes": 64 * 16 + (64 * 16 + 2048) + 2 * 100 * 16,
            "peak_temp_bytes": 0,
            "spill_bytes": 0,
        },
        "mode": "rules_only",
        "references": [],
        "resources": {"max_memory_bytes": 536870912, "max_output_records": 100000, "max_samples": 100,
                      "max_temp_bytes": 4294967296},
        "rows": 7,
        "truncated": False,
        "valid": False,
        "violation_count": 4,
    }


def test_unique_findings_follow_the_batch_findings():
    batches = [pa.record_batch({"n": pa.array([7, 1], pa.int32()), "s": pa.array(["a", "a"])}),
               pa.record_batch({"n": pa.array([7, 9], pa.int32()), "s": pa.array(["b", "a"])})]
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    report = cw.validate_arrow(reader, v1({"n": {"unique": True, "max": 6}, "s": {"unique": True, "pattern": "^b$"}}))
    mismatch = "Value does not match the required pattern"
    assert report["findings"] == [
        f("n", 0, "max", "Value is above the compiled maximum"),
        f("s", 0, "pattern", mismatch), f("s", 1, "pattern", mismatch),
        f("n", 2, "max", "Value is above the compiled maximum"), f("n", 3, "max", "Value is above the compiled maximum"),
        f("s", 3, "pattern", mismatch),
        f("n", 2), f("s", 1), f("s", 3),
    ]


def test_small_report_spilling():
    # 32 KiB leave room for a buffer of about a thousand entries: the 5000
    # values go to a few run files of 60 header bytes and 16 bytes per entry.
    ids = pa.array([i % 1500 for i in range(5000)], pa.int64())
    reader = pa.RecordBatchReader.from_batches(pa.schema([("id", pa.int64())]),
                                               pa.table({"id": ids}).to_batches(max_chunksize=700))
    report = cw.validate_arrow(reader, v1({"id": {"unique": True}}), max_memory_bytes=32 * 1024)
    # Value by value, each value's repetitions in row order.
    repeats = sorted((row % 1500, row) for row in range(1500, 5000))
    assert report["findings"] == [f("id", row) for _, row in repeats[:100]]
    assert report["violation_count"] == 3500 and report["rows"] == 5000
    metrics = report["metrics"]
    assert metrics["exact_runs"] >= 3
    assert metrics["spill_bytes"] == metrics["exact_runs"] * 60 + 5000 * 16
    assert metrics["peak_temp_bytes"] == metrics["spill_bytes"]
    # Samples and the merge memory of the runs at least.
    assert 100 * 16 + metrics["exact_runs"] * (368 + 8) <= metrics["peak_memory_bytes"] <= 32 * 1024


@pytest.mark.parametrize("hint", [None, 3])
@pytest.mark.parametrize(
    "max_samples,rows,truncated",
    [(100, [4, 6, 1, 3, 5], False), (2, [4, 6], True), (0, [], True)],
)
def test_every_duplicate_counts_and_the_first_ones_in_value_order_are_kept(max_samples, rows, truncated, hint):
    # Value 1 at rows 0 1 3 5, value 0 at rows 2 4 6: five duplicate rows,
    # value 0's repetitions first.
    table = pa.table({"id": pa.array([1, 1, 0, 1, 0, 1, 0], pa.int64())})
    report = cw.validate_arrow(table, v1({"id": {"unique": True}}), max_samples=max_samples, row_count_hint=hint)
    assert report["violation_count"] == 5
    assert report["truncated"] is truncated
    assert report["findings"] == [f("id", r) for r in rows]


def test_retention_already_full_when_uniqueness_finishes():
    table = pa.table({"x": pa.array([5, 5, 5, 6, 6], pa.int64())})
    report = cw.validate_arrow(table, v1({"x": {"unique": True, "max": 4}}, max_findings=3))
    assert report["findings"] == [f("x", r, "max", "Value is above the compiled maximum") for r in range(3)]
    assert report["violation_count"] == 5 + 3
    assert report["truncated"] is True


def test_retention_fills_during_uniqueness():
    table = pa.table({"a": pa.array([1, 1, 1]), "b": pa.array(["x", "x", "y"])})
    report = cw.validate_arrow(table, v1({"a": {"unique": True}, "b": {"unique": True}}, max_findings=2))
    assert report["findings"] == [f("a", 1), f("a", 2)]
    assert report["violation_count"] == 3


def test_all_distinct_and_empty_inputs_are_valid():
    contract = v1({"x": {"unique": True}})
    assert cw.validate_arrow(pa.table({"x": pa.array(range(1000), pa.int64())}), contract)["valid"]
    empty = pa.table({"x": pa.array([], pa.int64())})
    report = cw.validate_arrow(empty, contract)
    assert report["valid"] and report["rows"] == 0 and report["metrics"]["peak_memory_bytes"] == 100 * 16


def test_boolean_and_decimal_columns():
    import decimal

    table = pa.table({
        "b": pa.array([True, False, True, None, False]),
        "d": pa.array([decimal.Decimal("1.10"), decimal.Decimal("-1.10"), decimal.Decimal("1.1"), None, None],
                      pa.decimal128(5, 2)),
    })
    report = cw.validate_arrow(table, v1({"b": {"unique": True}, "d": {"unique": True}}))
    # false before true; 1.10 and 1.1 are the same value at scale 2.
    assert report["findings"] == [f("b", 4), f("b", 2), f("d", 2)]


def test_check_and_validate_fast_agree():
    table = pa.table({"x": pa.array(["q", "r", "q"] * 50)})
    contract = v1({"x": {"unique": True}})
    reports = [fn(table, contract, row_count_hint=10) for fn in (cw.validate_arrow, cw.validate_fast_arrow, cw.check_arrow)]
    assert reports[0] == reports[1] == reports[2]
    assert reports[0]["violation_count"] == 148
