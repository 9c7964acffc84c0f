"""row_count, null_ratio, distinct_count, distinct_ratio and
max_dominant_value_ratio: their exact tests and messages."""

import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import dataset_rules


def findings(table, rules, batch=None, **kw):
    source = table.to_reader(max_chunksize=batch) if batch else table
    report = cw.validate_arrow(source, dataset_rules(rules), **kw)
    assert report["violation_count"] == len(report["findings"]) or report["truncated"]
    return [(f["rule"], f["column"], f["row"], f["message"]) for f in report["findings"]]


def col(values, type=None):
    return pa.table({"c": pa.array(values, type)})


EMPTY = pa.table({"c": pa.array([], pa.int64())})


def row_count_message(n):
    return [("row_count", "$dataset", None, f"Dataset row count `{n}` is outside the contract range")]


@pytest.mark.parametrize("rows,rule,bad", [
    (0, {"min": 1}, True),
    (10, {"exact": 10, "min": 20}, True),
    (5, {"max": 5}, False),
    (6, {"max": 5}, True),
    (10, {"exact": 10}, False),
    (9, {"exact": 10}, True),
])
def test_row_count(rows, rule, bad):
    table = pa.table({"c": pa.array(range(rows), pa.int64())})
    assert findings(table, {"row_count": rule}, batch=3) == (row_count_message(rows) if bad else [])


def null_ratio_message(ratio):
    return [("null_ratio", "c", None, f"Null ratio `{ratio}` is outside the contract range")]


@pytest.mark.parametrize("values,rule,shown", [
    # The exact fraction is compared: the float 0.1 is slightly above 1/10.
    ([None] + [1] * 9, {"min": 0.1, "max": 0.5}, "0.1"),
    ([None] + [1] * 9, {"max": 0.1}, None),
    ([None, None, None] + [1] * 7, {"min": 0.3}, None),
    ([None, 1, 1], {"max": 0.3}, "0.3333333333333333"),
    ([None, 1], {"min": 0.5, "max": 0.5}, None),
    ([1, 1], {"max": 0}, None),
    ([None, 1], {"max": 0}, "0.5"),
    # Bounds too small to compare as a fraction (subnormal, or below 2^-127):
    # only a count of 0 lies below them.
    ([None, 1], {"max": 5e-324}, "0.5"),
    ([1, 1], {"min": 5e-324}, "0"),
    ([None, 1], {"min": 5e-324}, None),
    ([None] + [1] * 99, {"min": 2.0**-130}, None),
    ([None, None], {"min": 1}, None),
    ([None, 1], {"min": 1}, "0.5"),
])
def test_null_ratio(values, rule, shown):
    assert findings(col(values, pa.int64()), {"null_ratio": {"c": rule}}) == (null_ratio_message(shown) if shown else [])


def test_null_ratio_counts_over_batches_and_empty_input():
    values = [None, None, 1, 1, 1, 1, None, None, None, None, None, 1]  # 7 nulls
    assert findings(col(values, pa.int64()), {"null_ratio": {"c": {"max": 0.5}}}, batch=4) == null_ratio_message(
        "0.5833333333333334")
    assert findings(EMPTY, {"null_ratio": {"c": {"min": 0.5}}}) == null_ratio_message("0")
    assert findings(EMPTY, {"null_ratio": {"c": {"min": 0, "max": 0}}}) == []


def distinct(kind, shown):
    what = "count" if kind == "distinct_count" else "ratio"
    return (kind, "c", None, f"Exact distinct {what} `{shown}` is outside the contract range")


@pytest.mark.parametrize("values,type,rules,expected", [
    (["a", "b", None, "a"], pa.string(), {"distinct_count": {"c": {"exact": 2}}}, [distinct("distinct_count", 3)]),
    (["a", "b", None, "a"], pa.string(), {"distinct_count": {"c": {"exact": 3}}}, []),
    ([0.0, -0.0], pa.float64(), {"distinct_count": {"c": {"max": 1}}}, [distinct("distinct_count", 2)]),
    (["a", "b", "a", "a"], pa.large_string(), {"distinct_ratio": {"c": {"max": 0.5}}}, []),
    (["a", "b", "a", "a"], pa.string_view(), {"distinct_ratio": {"c": {"max": 0.4}}}, [distinct("distinct_ratio", "0.5")]),
    # One store serves both rules; each gives its own finding.
    ([1, 2, 3, 3], pa.int32(), {"distinct_count": {"c": {"min": 4}}, "distinct_ratio": {"c": {"min": 0.8}}},
     [distinct("distinct_count", 3), distinct("distinct_ratio", "0.75")]),
    ([True, False, None], pa.bool_(), {"distinct_count": {"c": {"max": 2}}}, [distinct("distinct_count", 3)]),
    ([None, None], pa.list_(pa.int64()), {"distinct_count": {"c": {"max": 0}}}, [distinct("distinct_count", 1)]),
    ([], pa.int64(), {"distinct_ratio": {"c": {"min": 0.5}}}, [distinct("distinct_ratio", "0")]),
])
def test_distinct(values, type, rules, expected):
    assert findings(col(values, type), rules, batch=2) == expected


def test_distinct_counts_nans_by_bit_pattern_and_decimals_by_value():
    nans = pa.array([float("nan"), float("-nan"), float("nan")], pa.float64())
    assert findings(pa.table({"c": nans}), {"distinct_count": {"c": {"max": 1}}}) == [distinct("distinct_count", 2)]
    dec = pa.array([1, 1, 2], pa.decimal128(5, 2))
    assert findings(pa.table({"c": dec}), {"distinct_count": {"c": {"max": 1}}}) == [distinct("distinct_count", 2)]


def test_distinct_on_a_nested_value_fails_the_run():
    with pytest.raises(cw.SchemaError) as info:
        findings(col([None, [1]], pa.list_(pa.int64())), {"distinct_count": {"c": {"max": 1}}})
    assert info.value.code == "CW_UNSUPPORTED_TYPE"
    assert "exact distinct for List(Int64)" in str(info.value)


def dominant(top, share, rows_max="0.5"):
    return [("max_dominant_value_ratio", "c", None,
             f"Rule `v` has one value in {top} row(s), a share of {share}, above the maximum {rows_max}")]


@pytest.mark.parametrize("values,expected", [
    (["a", "a", "b", None], []),
    (["a", "a", "a", "b"], dominant(3, "0.75")),
    ([None, None, None, "a"], dominant(3, "0.75")),
    ([], []),
])
def test_dominant_value(values, expected):
    rules = {"max_dominant_value_ratio": [{"name": "v", "column": "c", "max": 0.5}]}
    assert findings(col(values, pa.string()), rules, batch=3) == expected


def test_dominant_value_map_has_its_own_budget():
    # 10-byte distinct strings: 20 key bytes + 56 per value; a budget of
    # max_memory_bytes / 8 = 1000 bytes holds 13 of them.
    values = [f"v{i:09d}" for i in range(20)]
    rules = {"max_dominant_value_ratio": [{"name": "v", "column": "c", "max": 1}]}
    with pytest.raises(cw.ResourceLimitError) as info:
        findings(col(values, pa.string()), rules, max_memory_bytes=8000)
    e = info.value
    assert (e.resource, e.requested_bytes, e.used_bytes, e.limit_bytes) == ("dominant_value_map", 76, 1064, 1000)
    # Repeated values charge nothing.
    assert findings(col(values[:13] * 50, pa.string()), rules, max_memory_bytes=8000) == []
