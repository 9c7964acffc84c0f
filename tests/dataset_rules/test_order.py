"""monotonicity and gap_detection: comparisons with the nearest earlier
non-null value, across batches, with their null policies and messages."""

import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import dataset_rules

PHRASE = {"increasing": "must not decrease", "strictly_increasing": "must increase",
          "decreasing": "must not increase", "strictly_decreasing": "must decrease"}


def rows(values, type, direction="increasing", nulls="skip", batch=None, **kw):
    table = pa.table({"c": pa.array(values, type)})
    source = table.to_reader(max_chunksize=batch) if batch else table
    rule = {"name": "m", "column": "c", "direction": direction, "nulls": nulls}
    report = cw.validate_arrow(source, dataset_rules({"monotonicity": [rule]}), **kw)
    out = []
    for f in report["findings"]:
        assert (f["rule"], f["column"]) == ("monotonicity", "c")
        if f["message"] == "Rule `m` rejects null values":
            out.append(("null", f["row"]))
        else:
            assert f["message"] == f"Rule `m` {PHRASE[direction]} but this row is out of order"
            out.append(f["row"])
    return out, report["violation_count"]


@pytest.mark.parametrize("values,type,direction,nulls,expected", [
    ([1, 1, 2], pa.int64(), "increasing", "skip", []),
    ([1, 1, 2], pa.int64(), "strictly_increasing", "skip", [1]),
    ([1, 5, 2, 3], pa.int32(), "increasing", "skip", [2]),
    ([1, None, 0], pa.int8(), "increasing", "skip", [2]),
    ([1, None, 0], pa.int8(), "increasing", "reject", [("null", 1), 2]),
    ([3, 3, 1, 2], pa.uint64(), "decreasing", "skip", [3]),
    ([3, 3, 1], pa.uint16(), "strictly_decreasing", "skip", [1]),
    ([0.0, -0.0], pa.float64(), "increasing", "skip", [1]),
    ([1.0, float("nan")], pa.float64(), "increasing", "skip", []),
    ([float("nan"), 1.0], pa.float64(), "increasing", "skip", [1]),
    ([-1.5, 2.0, 2.0], pa.float32(), "strictly_increasing", "skip", [2]),
    (["ab", "a"], pa.string(), "increasing", "skip", [1]),
    (["a", "ab", "b"], pa.large_string(), "strictly_increasing", "skip", []),
    (["b", "a" * 20], pa.string_view(), "increasing", "skip", [1]),
    ([False, True], pa.bool_(), "increasing", "skip", []),
    ([True, False], pa.bool_(), "increasing", "skip", [1]),
    ([1, 2], pa.date32(), "decreasing", "skip", [1]),
    ([5, 4], pa.timestamp("us", "UTC"), "increasing", "skip", [1]),
    ([None, None], pa.binary(), "increasing", "reject", [("null", 0), ("null", 1)]),
])
def test_monotonicity(values, type, direction, nulls, expected):
    got, total = rows(values, type, direction, nulls)
    assert got == expected and total == len(expected)


def test_decimals_compare_by_unscaled_value():
    import decimal
    values = [decimal.Decimal("1.50"), decimal.Decimal("-2.00")]
    assert rows(values, pa.decimal128(10, 2))[0] == [1]


def test_across_batches_and_long_runs():
    values = list(range(10)) + [9, 8] + list(range(100, 3000)) + [None] * 5 + [50] + list(range(51, 4000))
    got, total = rows(values, pa.int64(), batch=7)
    assert got == [11, 2917] and total == 2
    # Every row out of order once the collector is full: counted, not kept.
    got, total = rows(list(range(5000, 0, -1)), pa.int64(), batch=1000, max_samples=3)
    assert got == [1, 2, 3] and total == 4999


def test_binary_column_fails_at_its_first_value():
    with pytest.raises(cw.SchemaError) as info:
        rows([None, b"x"], pa.binary(), nulls="reject")
    assert info.value.code == "CW_UNSUPPORTED_TYPE"
    assert str(info.value) == "Unsupported Arrow type `monotonicity for Binary` for canonical fingerprinting"


def gaps(values, type, step=1, tolerance=0, max_gaps=0, nulls="skip", batch=None):
    table = pa.table({"c": pa.array(values, type)})
    source = table.to_reader(max_chunksize=batch) if batch else table
    rule = {"name": "g", "column": "c", "expected_step": step, "tolerance": tolerance, "max_gaps": max_gaps,
            "nulls": nulls}
    report = cw.validate_arrow(source, dataset_rules({"gap_detection": [rule]}))
    return [(f["row"], f["message"]) for f in report["findings"]]


def gap(row, count, step="1", unit="units", allowed=0):
    return (row, f"Rule `g` found {count} step(s) longer than {step} {unit} (allowed {allowed})")


@pytest.mark.parametrize("values,type,kw,expected", [
    ([1, 2, 4, 5, 9], pa.int64(), {"max_gaps": 1}, [gap(2, 2, allowed=1)]),
    ([1, 2, 4, 5, 9], pa.int64(), {"max_gaps": 2}, []),
    ([0, 1.5, 3.1], pa.float64(), {"tolerance": 0.5}, [gap(2, 1)]),
    ([0, 1.5, -100], pa.float64(), {"tolerance": 0.5}, []),
    ([1, None, 3], pa.int32(), {"nulls": "reject"}, [(1, "Rule `g` rejects null values"), gap(2, 1)]),
    ([0, 2 * 86400], pa.date32(), {"step": 86400}, [gap(1, 1, "86400", "days")]),
    ([0, 3], pa.date64(), {"step": 2.5}, [gap(1, 1, "2.5", "milliseconds")]),
    ([0, 3], pa.timestamp("ns"), {"step": 1}, [gap(1, 1, unit="nanoseconds")]),
    ([0, 3], pa.timestamp("s", "UTC"), {}, [gap(1, 1, unit="seconds")]),
    ([2**64 - 1, 0, 2**64 - 1], pa.uint64(), {"step": 1e19}, [gap(2, 1, "10000000000000000000")]),
    ([-2**63, 2**63 - 1], pa.int64(), {"step": 1e18}, [gap(1, 1, "1000000000000000000")]),
])
def test_gap_detection(values, type, kw, expected):
    assert gaps(values, type, batch=2, **kw) == expected
