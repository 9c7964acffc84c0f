"""suggest_arrow: the draft contract, its way through the contract reader
and compiler, and the bounds of columns that saw no value."""

import json
import math

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw


def rules(doc):
    return doc["columns"]


def test_defaults_on_one_int_column():
    doc = cw.suggest_arrow(pa.table({"a": pa.array([3, 1, 2], pa.int64())}))
    assert doc["version"] == "corbelwick.contract.v2" and doc["status"] == "draft"
    assert rules(doc) == {"a": {"max": 3, "min": 1, "not_null": True, "type": "int64"}}
    assert doc["dataset_rules"] == {"row_count": {"min": 3}}
    sf = doc["suggested_from"]
    assert sf["review"] == [] and sf["uniqueness_inferred"] is False and sf["rows_observed"] == 3
    assert sf["corbelwick_version"] == cw.__version__
    assert sf["dataset_fingerprint"] == cw.fingerprint_arrow(pa.table({"a": pa.array([3, 1, 2], pa.int64())}))
    assert list(doc) == sorted(doc)


@pytest.mark.parametrize(
    "values,arrow_type,tolerance,expected",
    [
        ([1, 2, 3], pa.int64(), 0.0, None),  # never decreasing: reviewed instead
        ([7, 7, 7], pa.int64(), 0.0, (7, 7)),
        ([0, 10, 5], pa.int32(), 0.25, (-3, 13)),
        ([0, 10, 5], pa.uint8(), 0.25, (0, 13)),
        ([0.0, 10.0, 5.0], pa.float64(), 0.25, (-2.5, 12.5)),
        ([-1e308, 1e308, 0.0], pa.float64(), 0.0, (None, None)),  # the spread overflows
        ([2**64 - 1, 0, 5], pa.uint64(), 1.0, (0, 2**64 - 1)),
        ([-2**63, 2**63 - 1, 0], pa.int64(), 1.0, (-2**63, 2**63 - 1)),
    ],
)
def test_ranges(values, arrow_type, tolerance, expected):
    doc = cw.suggest_arrow(pa.table({"c": pa.array(values, arrow_type)}), range_tolerance=tolerance)
    rule = rules(doc)["c"]
    if expected is None:
        assert "min" not in rule and "max" not in rule
        assert doc["suggested_from"]["review"] == [{"column": "c", "reason": "monotonic_range_omitted"}]
    else:
        assert (rule["min"], rule["max"]) == expected
        if pa.types.is_floating(arrow_type) and expected[0] is not None:
            assert isinstance(rule["min"], float)


F32_MAX = float(np.finfo(np.float32).max)


@pytest.mark.parametrize(
    "values,arrow_type,tolerance,expected",
    [
        # The reproducer: -100 - 60 is not an Int8.
        ([100, -100, 0], pa.int8(), 0.3, (-128, 127)),
        ([2**31 - 10, 2**31 - 20, 2**31 - 15], pa.int32(), 1.0, (2**31 - 30, 2**31 - 1)),  # one side only
        ([200, 250, 220], pa.uint8(), 1.0, (150, 255)),
        ([-30000, 30000, 0], pa.int16(), 0.5, (-2**15, 2**15 - 1)),
        ([0, 65000, 5], pa.uint16(), 0.1, (0, 2**16 - 1)),
        ([-2**31, 2**31 - 1, 0], pa.int32(), 0.25, (-2**31, 2**31 - 1)),
        ([1, 2**32 - 1, 0], pa.uint32(), 0.5, (0, 2**32 - 1)),
        # i64 arithmetic itself overflows: the spread, the pad and the sums.
        ([2**63 - 1, -2**63, 0], pa.int64(), 0.5, (-2**63, 2**63 - 1)),
        ([2**63 - 5, 2**63 - 10, 2**63 - 7], pa.int64(), 1.0, (2**63 - 15, 2**63 - 1)),
        # Beyond the f32 range a bound would read back as infinite.
        ([3e38, -3e38, 0.0], pa.float32(), 0.5, (-F32_MAX, F32_MAX)),
        ([F32_MAX, -F32_MAX, 0.0], pa.float32(), 0.0, (-F32_MAX, F32_MAX)),
        ([1.0, -1.0, 0.5], pa.float32(), 1e308, (-F32_MAX, F32_MAX)),  # the pad itself is infinite
        ([0.3, 0.1, 0.2], pa.float32(), 0.1, None),  # bounds that are no f32: rounded, data still inside
        # Float64 keeps null for a bound past its range (read as absent).
        ([1.7e308, -1.7e308, 0.0], pa.float64(), 0.5, (None, None)),
        ([1.7e308, 0.0, 1.0], pa.float64(), 0.1, (-(1.7e308 * 0.1), None)),
    ],
)
def test_widened_bounds_stay_within_the_column_type(values, arrow_type, tolerance, expected):
    table = pa.table({"c": pa.array(values, arrow_type)})
    doc = cw.suggest_arrow(table, range_tolerance=tolerance)
    rule = rules(doc)["c"]
    if expected is not None:
        assert (rule["min"], rule["max"]) == expected
    # Reviewed and made active, the draft compiles and the data it came from
    # passes it.
    report = cw.validate_arrow(table, json.dumps(dict(doc, status="active")))
    assert report["valid"] is True and report["violation_count"] == 0


@pytest.mark.parametrize(
    "column",
    [
        pa.array([], pa.int64()),
        pa.array([None, None], pa.int64()),
        pa.array([], pa.uint64()),
        pa.array([None], pa.uint8()),
        pa.array([None, None], pa.float64()),
        pa.array([math.nan, math.inf], pa.float64()),
    ],
)
def test_a_column_that_saw_no_value_gets_no_bounds(column):
    for tolerance in (0.0, 0.5):
        doc = cw.suggest_arrow(pa.table({"c": column}), range_tolerance=tolerance)
        rule = rules(doc)["c"]
        # Absent, or null (which the reader takes as absent); never a
        # minimum above the maximum, never a wrapped unsigned bound.
        assert rule.get("min") is None and rule.get("max") is None
        assert "not_null" not in rule or column.null_count == 0 and len(column) > 0
        active = dict(doc, status="active", dataset_rules={})
        report = cw.validate_arrow(pa.table({"c": column}), json.dumps(active))
        assert report["valid"] is True


def test_monotonic_and_floats_skip_nan_and_infinity():
    doc = cw.suggest_arrow(pa.table({
        "steps": pa.array([1, 1, 2, 5], pa.int64()),
        "back": pa.array([1, 3, 2], pa.int64()).take([0, 1, 2, 2]),
        "nulls": pa.array([1, None, 2, None], pa.int64()),
        "nan": pa.array([1.0, math.nan, 0.5, 0.5]),
        "inf": pa.array([2.0, math.inf, 3.0, 3.0]),
    }))
    review = {e["column"] for e in doc["suggested_from"]["review"]}
    assert review == {"steps", "nulls", "inf"}
    assert (rules(doc)["back"]["min"], rules(doc)["back"]["max"]) == (1, 3)
    assert (rules(doc)["nan"]["min"], rules(doc)["nan"]["max"]) == (0.5, 1.0)


def test_types_review_and_categories():
    table = pa.table({
        "ts": pa.array([1, 2], pa.timestamp("ms")),
        "tz": pa.array([2, 1], pa.timestamp("us", tz="UTC")),
        "dec": pa.array([1, 2], pa.decimal128(10, 2)),
        "lst": pa.array([[1], None]),
        "txt": pa.array(["b", "a"]),
        "bin": pa.array([b"x", b"y"]),
        "n": pa.array([None, None], pa.string()),
    })
    doc = cw.suggest_arrow(table, infer_categories=True, infer_required=True)
    r = rules(doc)
    assert r["ts"]["type"] == {"name": "timestamp", "timezone": None, "unit": "ms"}
    assert r["tz"]["type"] == {"name": "timestamp", "timezone": "UTC", "unit": "us"}
    assert r["dec"]["type"] == {"name": "decimal128", "precision": 10, "scale": 2}
    assert "type" not in r["lst"] and r["lst"]["required"] is True
    assert r["txt"]["allowed"] == ["a", "b"]
    assert "allowed" not in r["bin"] and "allowed" not in r["n"]
    assert all(rule["required"] is True for rule in r.values())
    assert doc["suggested_from"]["review"] == [
        {"column": "ts", "reason": "timestamp_range_omitted"},
        {"column": "tz", "reason": "timestamp_range_omitted"},
    ]


def test_category_sets_are_dropped_past_the_limit():
    table = pa.table({"t": ["b", "a", "b"]})
    assert rules(cw.suggest_arrow(table, infer_categories=True))["t"]["allowed"] == ["a", "b"]
    assert "allowed" not in rules(cw.suggest_arrow(table, infer_categories=True, max_categories=1))["t"]
    assert "allowed" not in rules(cw.suggest_arrow(table))["t"]


def test_uniqueness():
    table = pa.table({"u": [1, 2, 3], "d": [1, 1, 2], "n": [1, None, 2]})
    doc = cw.suggest_arrow(table, infer_uniqueness=True)
    assert doc["dataset_rules"]["distinct_ratio"] == {"u": {"min": 1.0}}
    assert doc["suggested_from"]["uniqueness_inferred"] is True
    empty = cw.suggest_arrow(table.slice(0, 0), infer_uniqueness=True)
    assert set(empty["dataset_rules"]["distinct_ratio"]) == {"u", "d", "n"}
    assert all("not_null" not in rule for rule in rules(empty).values())


def test_the_draft_is_read_refused_and_then_accepted_once_active():
    table = pa.table({
        "id": pa.array([4, 1, 3], pa.int64()),
        "price": pa.array([2.5, 0.5, 1.0]),
        "currency": pa.array(["EUR", "USD", "EUR"]),
        "when": pa.array([1, 2, 3], pa.timestamp("s")),
    })
    doc = cw.suggest_arrow(table, infer_categories=True, infer_required=True, range_tolerance=0.1,
                           infer_row_count=False)
    text = json.dumps(doc)
    # The reader accepts every member; the compiler refuses the draft.
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(table, text)
    assert info.value.code == "CW_DRAFT_CONTRACT" and info.value.path == "$.status"
    report = cw.validate_arrow(table, json.dumps(dict(doc, status="active")))
    assert report["valid"] is True and report["violation_count"] == 0
    # And it checks what it says: a currency outside the observed set fails.
    other = pa.table({"id": pa.array([2], pa.int64()), "price": [1.0], "currency": ["GBP"],
                      "when": pa.array([2], pa.timestamp("s"))})
    assert cw.validate_arrow(other, json.dumps(dict(doc, status="active")))["valid"] is False


def test_a_draft_with_every_inference_is_still_read_as_a_draft():
    table = pa.table({"id": [1, 2], "s": ["a", "b"]})
    doc = cw.suggest_arrow(table, infer_uniqueness=True, infer_categories=True, infer_required=True)
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(table, json.dumps(doc))
    assert info.value.code == "CW_DRAFT_CONTRACT"


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"max_categories": 0}, "max_categories must be positive"),
        ({"max_categories": 0, "range_tolerance": -1.0}, "max_categories must be positive"),
        ({"range_tolerance": -0.5}, "range_tolerance must be a finite non-negative number"),
        ({"range_tolerance": math.nan}, "range_tolerance must be a finite non-negative number"),
        ({"range_tolerance": math.inf, "infer_ranges": False}, "range_tolerance must be a finite non-negative number"),
    ],
)
def test_option_refusals(kwargs, message):
    with pytest.raises(cw.ContractError) as info:
        cw.suggest_arrow(pa.table({"a": [1]}), **kwargs)
    assert str(info.value) == message


def test_option_conversions():
    assert rules(cw.suggest_arrow(pa.table({"a": [1, 3, 2]}), range_tolerance=0))["a"]["min"] == 1
    assert rules(cw.suggest_arrow(pa.table({"a": [1, 3, 2]}), range_tolerance=-0.0))["a"]["min"] == 1
    with pytest.raises(TypeError) as info:
        cw.suggest_arrow(pa.table({"a": [1]}), range_tolerance=None)
    assert "while processing 'range_tolerance'" in info.value.__notes__


def test_uniqueness_within_limits():
    n = 20_000
    table = pa.table({"a": pa.array(range(n), pa.int64())})
    with pytest.raises(cw.ResourceLimitError) as info:
        cw.suggest_arrow(table, infer_uniqueness=True, max_temp_bytes=0)
    assert info.value.code == "CW_RESOURCE_LIMIT"
    doc = cw.suggest_arrow(table, infer_uniqueness=True, max_memory_bytes=1 << 22)
    assert doc["dataset_rules"]["distinct_ratio"] == {"a": {"min": 1.0}}
