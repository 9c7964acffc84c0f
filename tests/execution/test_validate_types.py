"""Every column rule on every column type the compiler accepts it for, and
row comparisons on every comparable type."""

import datetime
import decimal
import json

import pyarrow as pa
import pytest

import _corbelwick as cw

D = decimal.Decimal

# (arrow type, values, rules, expected (rule, row) pairs)
BOUND_CASES = [
    (pa.int8(), [-128, -3, 0, 4, 127], {"min": -3, "max": 4}, [("min", 0), ("max", 4)]),
    (pa.int16(), [-32768, 5, 32767], {"min": -32767}, [("min", 0)]),
    (pa.int32(), [-(2**31), 0, 2**31 - 1], {"max": 2**31 - 2}, [("max", 2)]),
    (pa.int64(), [-(2**63), 0, 2**63 - 1], {"min": -(2**63) + 1, "max": 2**63 - 2}, [("min", 0), ("max", 2)]),
    (pa.uint8(), [0, 1, 255], {"min": 1, "max": 254}, [("min", 0), ("max", 2)]),
    (pa.uint16(), [0, 65535], {"max": 65534}, [("max", 1)]),
    (pa.uint32(), [0, 2**32 - 1], {"min": 1}, [("min", 0)]),
    (pa.uint64(), [0, 2**64 - 1], {"max": 2**63}, [("max", 1)]),
    (pa.float32(), [float("-inf"), 0.5, float("inf")], {"min": -1e30, "max": 1e30}, [("min", 0), ("max", 2)]),
    (pa.float64(), [-0.0, 0.0, 5e-324], {"max": 0}, [("max", 2)]),
    (pa.date32(), [datetime.date(1969, 12, 31), datetime.date(1970, 1, 1)], {"min": "1970-01-01"}, [("min", 0)]),
    (pa.date32(), [datetime.date(2000, 1, 1), datetime.date(2000, 1, 2)], {"max": 10957}, [("max", 1)]),
    (pa.date64(), [datetime.date(2000, 1, 1), datetime.date(2000, 1, 2)], {"max": "2000-01-01"}, [("max", 1)]),
    (pa.date64(), [datetime.date(1970, 1, 1)], {"min": 1}, [("min", 0)]),
    (pa.timestamp("s"), [0, 1, 2], {"min": "1970-01-01T00:00:01Z", "max": 1}, [("min", 0), ("max", 2)]),
    (pa.timestamp("ms", tz="Europe/Paris"), [999, 1000], {"min": "1970-01-01T01:00:01+01:00"}, [("min", 0)]),
    (pa.timestamp("us"), [10**6 - 1, 10**6], {"min": "1970-01-01T00:00:01.000000Z"}, [("min", 0)]),
    (pa.timestamp("ns"), [1, 2], {"max": "1970-01-01T00:00:00.000000001Z"}, [("max", 1)]),
    (pa.decimal128(10, 2), [D("-1.00"), D("0.01"), D("99.99")], {"min": "0.01", "max": 99.98}, [("min", 0), ("max", 2)]),
    (pa.decimal128(38, 0), [D(10) ** 37, D(-(10**37))], {"max": "1" + "0" * 36}, [("max", 0)]),
]


@pytest.mark.parametrize("arrow_type,values,rules,expected", BOUND_CASES, ids=[str(c[0]) + str(i) for i, c in enumerate(BOUND_CASES)])
def test_bounds_on_every_bounded_type(arrow_type, values, rules, expected):
    # A null in front: it is never compared, only reported under not_null.
    table = pa.table({"c": pa.array([None] + values, arrow_type)})
    contract = json.dumps({"version": "corbelwick.contract.v1", "columns": {"c": dict(rules, not_null=True)}})
    report = cw.validate_arrow(table, contract)
    got = [(x["rule"], x["row"]) for x in report["findings"]]
    assert got == [("not_null", 0)] + [(rule, row + 1) for rule, row in expected]
    assert report["evaluated_columns"] == [len(values)]


TEXT_TYPES = [pa.string(), pa.large_string(), pa.string_view()]


@pytest.mark.parametrize("arrow_type", TEXT_TYPES, ids=str)
def test_text_rules_on_every_text_type(arrow_type):
    # Long values sit outside the inline part of a view.
    values = [None, "ok", "x" * 40, "ünïcödé-ünïcödé-ünïcödé", "OK", "ok" * 20]
    table = pa.table({"c": pa.array(values, arrow_type)})
    rules = {"not_null": True, "pattern": "^[a-z]+$", "allowed": ["ok", "x" * 40], "min_length": 3, "max_length": 30}
    contract = json.dumps({"version": "corbelwick.contract.v2", "columns": {"c": rules}})
    report = cw.validate_arrow(table, contract)
    got = [(x["rule"], x["row"], x["message"]) for x in report["findings"]]
    short = "Value is 2 character(s), shorter than the contract allows"
    assert got == [
        ("not_null", 0, "Null value is not allowed"),
        ("min_length", 1, short),
        ("max_length", 2, "Value is 40 character(s), longer than the contract allows"),
        ("pattern", 3, "Value does not match the required pattern"),
        ("allowed", 3, "Value is not in the allowlist"),
        ("pattern", 4, "Value does not match the required pattern"),
        ("allowed", 4, "Value is not in the allowlist"),
        ("min_length", 4, short),
        ("allowed", 5, "Value is not in the allowlist"),
        ("max_length", 5, "Value is 40 character(s), longer than the contract allows"),
    ]


def test_length_rules_do_not_apply_to_other_types():
    table = pa.table({"i": [1, 22, 333], "b": pa.array([b"", b"abcdef", None])})
    contract = json.dumps({"version": "corbelwick.contract.v2",
                           "columns": {"i": {"min_length": 2}, "b": {"max_length": 1, "not_null": True}}})
    report = cw.validate_arrow(table, contract)
    assert [(x["rule"], x["column"], x["row"]) for x in report["findings"]] == [("not_null", "b", 2)]


@pytest.mark.parametrize(
    "arrow_type",
    [pa.binary(), pa.large_binary(), pa.binary_view(), pa.bool_(), pa.list_(pa.int8()), pa.large_list(pa.int8()),
     pa.struct([("a", pa.int8())]), pa.map_(pa.string(), pa.int8()), pa.list_(pa.int8(), 1)],
    ids=str,
)
def test_not_null_on_types_without_value_rules(arrow_type):
    sample = {
        pa.types.is_binary: b"x", pa.types.is_large_binary: b"x", pa.types.is_binary_view: b"x",
        pa.types.is_boolean: True, pa.types.is_struct: {"a": 1}, pa.types.is_map: [("k", 1)],
    }
    value = next((v for pred, v in sample.items() if pred(arrow_type)), [1])
    table = pa.table({"c": pa.array([value, None, value, None], arrow_type)})
    contract = json.dumps({"version": "corbelwick.contract.v1", "columns": {"c": {"not_null": True}}})
    report = cw.validate_arrow(table, contract)
    assert [x["row"] for x in report["findings"]] == [1, 3]
    assert report["evaluated_columns"] == [2]


def compare(op, left, right, nulls="skip"):
    return {"name": "r", "compare": {"left": left, "op": op, "right": right, "nulls": nulls}}


# (arrow type, left values, right values) with left < right, equal, greater.
COMPARE_TYPES = [
    (pa.bool_(), [False, True, True], [True, True, False]),
    (pa.int8(), [-128, 5, 127], [127, 5, -128]),
    (pa.int16(), [-1, 0, 1], [0, 0, 0]),
    (pa.int32(), [-1, 0, 1], [0, 0, 0]),
    (pa.int64(), [-(2**63), 7, 2**63 - 1], [2**63 - 1, 7, -(2**63)]),
    (pa.uint8(), [0, 200, 255], [255, 200, 0]),
    (pa.uint16(), [0, 1, 2], [1, 1, 1]),
    (pa.uint32(), [0, 1, 2], [1, 1, 1]),
    (pa.uint64(), [0, 2**64 - 1, 2**64 - 1], [2**64 - 1, 2**64 - 1, 0]),
    (pa.float32(), [-1.5, 0.0, 2.5], [1.0, -0.0, 2.0]),
    (pa.float64(), [float("-inf"), 1e300, float("inf")], [0.0, 1e300, 1e308]),
    (pa.date32(), [0, 1, 2], [1, 1, 1]),
    (pa.date64(), [0, 86400000, 2 * 86400000], [86400000] * 3),
    (pa.timestamp("ns", tz="UTC"), [1, 2, 3], [2, 2, 2]),
    (pa.decimal128(5, 2), [D("-1.00"), D("1.23"), D("999.99")], [D("0.00"), D("1.23"), D("0.01")]),
    (pa.string(), ["a", "same", "b"], ["ab", "same", "B"]),
    (pa.large_string(), ["", "x", "y"], ["x", "x", "x"]),
    (pa.string_view(), ["prefix-long-value-a", "é" * 10, "z" * 13], ["prefix-long-value-b", "é" * 10, "z" * 12]),
]

EXPECTED_FAILING_ROWS = {"eq": [0, 2], "ne": [1], "lt": [1, 2], "lte": [2], "gt": [0, 1], "gte": [0]}


@pytest.mark.parametrize("arrow_type,left,right", COMPARE_TYPES, ids=[str(c[0]) for c in COMPARE_TYPES])
def test_column_comparisons_on_every_comparable_type(arrow_type, left, right):
    table = pa.table({"l": pa.array(left, arrow_type), "r": pa.array(right, arrow_type)})
    ops = ["eq", "ne"] if pa.types.is_boolean(arrow_type) else list(EXPECTED_FAILING_ROWS)
    for op in ops:
        contract = json.dumps({"version": "corbelwick.contract.v2", "row_rules": [compare(op, {"column": "l"}, {"column": "r"})]})
        report = cw.validate_arrow(table, contract)
        assert [x["row"] for x in report["findings"]] == EXPECTED_FAILING_ROWS[op], op


LITERAL_TYPES = [
    (pa.bool_(), [False, True, True], True),
    (pa.int8(), [-1, 0, 1], 0),
    (pa.uint32(), [0, 7, 9], 7),
    (pa.float32(), [0.25, 0.5, 0.75], 0.5),
    (pa.float64(), [-1.0, 0.0, 1.0], 0),
    (pa.date32(), [9, 10, 11], 10),
    (pa.timestamp("ms"), [-1, 0, 1], 0),
    (pa.large_string(), ["a", "b", "c"], "b"),
    (pa.string_view(), ["a", "bbbbbbbbbbbbbbbb", "c"], "bbbbbbbbbbbbbbbb"),
]


@pytest.mark.parametrize("arrow_type,values,literal", LITERAL_TYPES, ids=[str(c[0]) for c in LITERAL_TYPES])
def test_literal_comparisons_on_both_sides(arrow_type, values, literal):
    table = pa.table({"c": pa.array(values, arrow_type)})
    ops = ["eq", "ne"] if pa.types.is_boolean(arrow_type) else ["lt", "gte"]
    mirrored = {"lt": [1, 2], "gte": [0], "eq": [0], "ne": [1, 2]}  # literal op column
    direct = {"lt": [1, 2], "gte": [0], "eq": [0], "ne": [1, 2]}  # column op literal
    if pa.types.is_boolean(arrow_type):
        direct = mirrored = {"eq": [0], "ne": [1, 2]}
    else:
        mirrored = {"lt": [0, 1], "gte": [2]}
    for op in ops:
        for left, right, expected in (
            ({"column": "c"}, {"literal": literal}, direct[op]),
            ({"literal": literal}, {"column": "c"}, mirrored[op]),
        ):
            contract = json.dumps({"version": "corbelwick.contract.v2", "row_rules": [compare(op, left, right)]})
            report = cw.validate_arrow(table, contract)
            assert [x["row"] for x in report["findings"]] == expected, (op, left)
            assert all(x["column"] == "c" for x in report["findings"])
