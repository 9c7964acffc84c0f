"""validate_arrow end to end: contracts and small tables with their exact reports."""

import datetime
import decimal
import json
import struct

import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import contract_source_digest, v1, v2

DEFAULT_RESOURCES = {
    "max_memory_bytes": 536870912,
    "max_output_records": 100000,
    "max_samples": 100,
    "max_temp_bytes": 4294967296,
}

REPORT_KEYS = [
    "compiled_plan_digest",
    "contract_source_digest",
    "evaluated_columns",
    "evaluated_indices",
    "findings",
    "metrics",
    "mode",
    "references",
    "resources",
    "rows",
    "schema_digest",
    "truncated",
    "valid",
    "violation_count",
]


def contract_digest(text):
    """The contract source digest computed independently (rfc8785 + blake3)."""
    doc = json.loads(text)
    return contract_source_digest(doc, "v2" if doc["version"].endswith("v2") else "v1")


def check_shape(report, contract):
    """Members that depend on digests or memory: form only. Returns the rest."""
    assert list(report) == REPORT_KEYS
    assert report["contract_source_digest"] == contract_digest(contract)
    assert report["mode"] == "rules_only"
    plan = report["compiled_plan_digest"]
    assert plan[:11] in ("cw-plan-v1:", "cw-plan-v2:") and len(plan) == 75
    assert report["schema_digest"].startswith("cw-schema-v1:") and len(report["schema_digest"]) == 77
    metrics = report["metrics"]
    assert list(metrics) == ["capacity_growth_events", "exact_runs", "peak_memory_bytes", "peak_temp_bytes", "spill_bytes"]
    assert metrics["capacity_growth_events"] == 0 and metrics["exact_runs"] == 0 and metrics["spill_bytes"] == 0
    assert metrics["peak_temp_bytes"] == 0
    # Retained findings are charged to memory.
    assert (metrics["peak_memory_bytes"] > 0) == bool(report["findings"])
    assert report["valid"] == (report["violation_count"] == 0)
    return {k: report[k] for k in ("violation_count", "truncated", "findings", "rows", "evaluated_columns", "evaluated_indices")}


def f(rule, column, row, message):
    return {"column": column, "message": message, "row": row, "rule": rule}


NULL = "Null value is not allowed"
NAN = "NaN value is not allowed"
MIN = "Value is below the compiled minimum"
MAX = "Value is above the compiled maximum"
PATTERN = "Value does not match the required pattern"
ALLOWED = "Value is not in the allowlist"


def expect(findings, rows, evaluated, indices, total=None, truncated=False):
    return {
        "violation_count": len(findings) if total is None else total,
        "truncated": truncated,
        "findings": findings,
        "rows": rows,
        "evaluated_columns": evaluated,
        "evaluated_indices": indices,
    }


CASES = [
    (
        "int64-bounds-and-nulls",
        pa.table({"x": pa.array([0, 10, -1, 11, None], pa.int64())}),
        v1({"x": {"min": 0, "max": 10, "not_null": True}}),
        expect([f("min", "x", 2, MIN), f("max", "x", 3, MAX), f("not_null", "x", 4, NULL)], 5, [4], [0]),
    ),
    (
        "int8-and-uint64-domains",
        pa.table({
            "a": pa.array([-128, 127, 5], pa.int8()),
            "b": pa.array([0, 2**64 - 1, 7], pa.uint64()),
        }),
        v1({"a": {"min": -127}, "b": {"max": "18446744073709551614", "min": "+1"}}),
        expect([f("min", "a", 0, MIN), f("min", "b", 0, MIN), f("max", "b", 1, MAX)], 3, [3, 3], [0, 1]),
    ),
    (
        "float64-nan-policy-and-negative-zero",
        pa.table({
            "guarded": pa.array([float("nan"), -0.0, 1.5, -1.0, float("inf")]),
            "allowed": pa.array([float("nan"), -0.0, 1.5, -1.0, float("-inf")]),
            "plain": pa.array([float("nan")] * 5),
            "reject": pa.array([float("nan"), 1.0, None, 2.0, 3.0]),
        }),
        v1({
            "guarded": {"min": 0},
            "allowed": {"min": 0, "nan": "allow"},
            "plain": {"not_null": True},
            "reject": {"nan": "reject"},
        }),
        expect(
            [
                f("nan", "guarded", 0, NAN),
                f("min", "guarded", 3, MIN),
                f("min", "allowed", 3, MIN),
                f("min", "allowed", 4, MIN),
                f("nan", "reject", 0, NAN),
            ],
            5,
            [5, 5, 5, 4],
            [0, 1, 2, 3],
        ),
    ),
    (
        "float32-bounds-in-column-width",
        pa.table({"x": pa.array([0.1, 0.2, float("nan")], pa.float32())}),
        v1({"x": {"max": 0.1}}),
        expect([f("max", "x", 1, MAX), f("nan", "x", 2, NAN)], 3, [3], [0]),
    ),
    (
        "utf8-pattern-allowed-lengths",
        pa.table({
            "p": pa.array(["xabcx", "ab", None, "abc"]),
            "anchored": pa.array(["xabcx", "abc", "ab", None]),
            "a": pa.array(["a", "A", "a ", None], pa.large_string()),
        }),
        v1({"p": {"pattern": "abc"}, "anchored": {"pattern": "^abc$"}, "a": {"allowed": ["a", "b"]}}),
        expect(
            [
                f("pattern", "p", 1, PATTERN),
                f("pattern", "anchored", 0, PATTERN),
                f("pattern", "anchored", 2, PATTERN),
                f("allowed", "a", 1, ALLOWED),
                f("allowed", "a", 2, ALLOWED),
            ],
            4,
            [3, 3, 3],
            [0, 1, 2],
        ),
    ),
    (
        "utf8-three-findings-on-one-cell-in-order",
        pa.table({"s": pa.array(["héllo", "ok", "h"], pa.string_view())}),
        v2({"s": {"pattern": "^o", "allowed": ["ok"], "max_length": 4, "min_length": 2}}),
        expect(
            [
                f("pattern", "s", 0, PATTERN),
                f("allowed", "s", 0, ALLOWED),
                f("max_length", "s", 0, "Value is 5 character(s), longer than the contract allows"),
                f("pattern", "s", 2, PATTERN),
                f("allowed", "s", 2, ALLOWED),
                f("min_length", "s", 2, "Value is 1 character(s), shorter than the contract allows"),
            ],
            3,
            [3],
            [0],
        ),
    ),
    (
        "empty-allowed-set-refuses-every-value",
        pa.table({"s": pa.array(["", None])}),
        v1({"s": {"allowed": []}}),
        expect([f("allowed", "s", 0, ALLOWED)], 2, [1], [0]),
    ),
    (
        "decimal-timestamp-date-bounds",
        pa.table({
            "d": pa.array([decimal.Decimal("1.50"), decimal.Decimal("1.51"), None], pa.decimal128(10, 2)),
            "t": pa.array([999999, 1000000, 5], pa.timestamp("us", tz="UTC")),
            "day": pa.array([datetime.date(2023, 12, 31), datetime.date(2024, 1, 1), None], pa.date32()),
        }),
        v1({"d": {"max": 1.50}, "t": {"min": "1970-01-01T00:00:01Z"}, "day": {"min": "2024-01-01", "not_null": True}}),
        expect(
            [
                f("max", "d", 1, MAX),
                f("min", "t", 0, MIN),
                f("min", "t", 2, MIN),
                f("min", "day", 0, MIN),
                f("not_null", "day", 2, NULL),
            ],
            3,
            [2, 3, 2],
            [0, 1, 2],
        ),
    ),
    (
        "only-not-null-on-binary-bool-and-nested",
        pa.table({
            "b": pa.array([b"x", None], pa.binary()),
            "flag": pa.array([None, True]),
            "l": pa.array([[1], None], pa.list_(pa.int64())),
        }),
        v1({"b": {"not_null": True}, "flag": {"not_null": True}, "l": {"not_null": True}}),
        expect([f("not_null", "b", 1, NULL), f("not_null", "flag", 0, NULL), f("not_null", "l", 1, NULL)], 2, [1, 1, 1], [0, 1, 2]),
    ),
    (
        "columns-in-schema-order-required-alone-compiles-nothing",
        pa.table({"a": [1, 2], "b": [3, None], "c": pa.array([None, None], pa.int64())}),
        v1({"c": {"required": True}, "b": {"not_null": True}, "a": {"max": 1}}),
        expect([f("max", "a", 1, MAX), f("not_null", "b", 1, NULL)], 2, [2, 1], [0, 1]),
    ),
    (
        "no-columns",
        pa.table({"a": [1]}),
        v1({}),
        expect([], 1, [], []),
    ),
]


@pytest.mark.parametrize("name,table,contract,expected", CASES, ids=[c[0] for c in CASES])
def test_report_table(name, table, contract, expected):
    report = cw.validate_arrow(table, contract)
    assert report["resources"] == DEFAULT_RESOURCES
    assert report["references"] == []
    assert check_shape(report, contract) == expected


ROW_CASES = [
    (
        "compare-columns-nulls-skip",
        {"a": [1, 5, None, 3], "b": [2, 4, 1, None]},
        [{"name": "a_le_b", "compare": {"left": {"column": "a"}, "op": "lte", "right": {"column": "b"}}}],
        [f("compare", "a", 1, "Relational rule `a_le_b` failed")],
    ),
    (
        "compare-nulls-fail",
        {"a": [1, 5, None, 3], "b": [2, 4, 1, None]},
        [{"name": "r", "compare": {"left": {"column": "a"}, "op": "lte", "right": {"column": "b"}, "nulls": "fail"}}],
        [f("compare", "a", 1, "Relational rule `r` failed"), f("compare", "a", 2, "Relational rule `r` failed"),
         f("compare", "a", 3, "Relational rule `r` failed")],
    ),
    (
        "compare-nulls-equal-eq-and-ne",
        {"a": [None, None, 1, 1], "b": [None, 1, 1, 2]},
        [
            {"name": "eq", "compare": {"left": {"column": "a"}, "op": "eq", "right": {"column": "b"}, "nulls": "equal"}},
            {"name": "ne", "compare": {"left": {"column": "a"}, "op": "ne", "right": {"column": "b"}, "nulls": "equal"}},
        ],
        [
            f("compare", "a", 1, "Relational rule `eq` failed"),
            f("compare", "a", 3, "Relational rule `eq` failed"),
            f("compare", "a", 0, "Relational rule `ne` failed"),
            f("compare", "a", 2, "Relational rule `ne` failed"),
        ],
    ),
    (
        "literal-on-the-left-names-the-right-column",
        {"x": [4, 5, 6]},
        [{"name": "gt5", "compare": {"left": {"literal": 5}, "op": "lt", "right": {"column": "x"}}}],
        [f("compare", "x", 0, "Relational rule `gt5` failed"), f("compare", "x", 1, "Relational rule `gt5` failed")],
    ),
    (
        "float-nan-fails-all-but-ne",
        {"x": [float("nan"), -0.0, 1.0]},
        [
            {"name": "eq0", "compare": {"left": {"column": "x"}, "op": "eq", "right": {"literal": 0}}},
            {"name": "ne0", "compare": {"left": {"column": "x"}, "op": "ne", "right": {"literal": 0}}},
        ],
        [
            f("compare", "x", 0, "Relational rule `eq0` failed"),
            f("compare", "x", 2, "Relational rule `eq0` failed"),
            f("compare", "x", 1, "Relational rule `ne0` failed"),
        ],
    ),
    (
        "text-byte-order",
        {"a": ["a", "B", "", "b"], "b": ["ab", "a", "", "a"]},
        [{"name": "lt", "compare": {"left": {"column": "a"}, "op": "lt", "right": {"column": "b"}}}],
        [f("compare", "a", 2, "Relational rule `lt` failed"), f("compare", "a", 3, "Relational rule `lt` failed")],
    ),
    (
        "conditional-assertion",
        {"kind": ["a", "b", "a", "a", None], "v": [5, -1, None, -2, -3], "s": ["x", "y", "zz", "q", "x"]},
        [
            {
                "name": "a_rows",
                "when": {"left": {"column": "kind"}, "op": "eq", "right": {"literal": "a"}},
                "assert": {"column": "v", "min": 0, "max": 4, "not_null": True},
            },
            {
                "name": "a_text",
                "when": {"left": {"column": "kind"}, "op": "eq", "right": {"literal": "a"}},
                "assert": {"column": "s", "pattern": "^x", "allowed": ["x"]},
            },
        ],
        [
            f("conditional", "v", 0, "Conditional rule `a_rows` failed `max`"),
            f("conditional", "v", 2, "Conditional rule `a_rows` failed `not_null`"),
            f("conditional", "v", 3, "Conditional rule `a_rows` failed `min`"),
            f("conditional", "s", 2, "Conditional rule `a_text` failed `pattern`"),
            f("conditional", "s", 2, "Conditional rule `a_text` failed `allowed`"),
            f("conditional", "s", 3, "Conditional rule `a_text` failed `pattern`"),
            f("conditional", "s", 3, "Conditional rule `a_text` failed `allowed`"),
        ],
    ),
    (
        "conditional-float-nan-only-minimum",
        {"k": [1, 1, 0], "x": [float("nan"), -1.0, float("nan")]},
        [{"name": "c", "when": {"left": {"column": "k"}, "op": "eq", "right": {"literal": 1}},
          "assert": {"column": "x", "min": 0}}],
        [f("conditional", "x", 0, "Conditional rule `c` failed `nan`"), f("conditional", "x", 1, "Conditional rule `c` failed `min`")],
    ),
]


@pytest.mark.parametrize("name,columns,rules,findings", ROW_CASES, ids=[c[0] for c in ROW_CASES])
def test_row_rules(name, columns, rules, findings):
    table = pa.table(columns)
    contract = v2(row_rules=rules)
    report = cw.validate_arrow(table, contract)
    got = check_shape(report, contract)
    assert got["findings"] == findings
    assert got["violation_count"] == len(findings)
    assert got["evaluated_columns"] == [] and got["rows"] == len(next(iter(columns.values())))


@pytest.mark.parametrize(
    "column,display",
    [
        (pa.array([None, b"x", None], pa.binary()), "Binary"),
        # The null type has no validity bitmap, so no cell of it counts as
        # null: the first selected row already meets the error.
        (pa.array([None, None, None], pa.null()), "Null"),
    ],
)
def test_conditional_assertion_on_unsupported_column_fails_at_first_value(column, display):
    table = pa.table({"k": [1, 1, 1], "b": column})
    contract = v2(row_rules=[{"name": "c", "when": {"left": {"column": "k"}, "op": "eq", "right": {"literal": 1}},
                              "assert": {"column": "b", "not_null": True}}])
    with pytest.raises(cw.CorbelWickError) as info:
        cw.validate_arrow(table, contract)
    assert info.value.code == "CW_UNSUPPORTED_TYPE"
    assert f"conditional assertion for {display}" in str(info.value)


@pytest.mark.parametrize(
    "max_samples,max_findings,kept",
    [(100, 2, 2), (2, 100, 2), (0, 100, 0), (100, 0, 0), (5, 5, 5), (6, 100, 5)],
)
def test_retention_is_the_smaller_limit(max_samples, max_findings, kept):
    table = pa.table({"x": [-1, -2, -3, -4, -5]})
    contract = v1({"x": {"min": 0}}, max_findings=max_findings)
    report = cw.validate_arrow(table, contract, max_samples=max_samples)
    assert report["violation_count"] == 5
    assert report["valid"] is False
    assert report["truncated"] == (kept < 5)
    assert report["findings"] == [f("min", "x", i, MIN) for i in range(kept)]
    assert report["resources"]["max_samples"] == max_samples


def batches_reader(table, sizes):
    batches, start = [], 0
    for size in sizes:
        batches.extend(table.slice(start, size).to_batches())
        start += size
    return pa.RecordBatchReader.from_batches(table.schema, batches)


def test_rows_count_over_batches_and_slices():
    values = list(range(-5, 295))  # 300 rows; the negative ones break min
    values[207] = 1000
    table = pa.table({"x": pa.array(values, pa.int64()), "s": pa.array([None if i % 7 == 0 else "v" for i in range(300)])})
    contract = v1({"x": {"min": 0, "max": 500}, "s": {"not_null": True}})

    def expected(sizes):
        # Within a batch the findings follow the plan's columns; rows count
        # over the whole stream.
        out, start = [], 0
        for size in sizes:
            rows = range(start, start + size)
            out += [("min", "x", i) for i in rows if values[i] < 0] + [("max", "x", i) for i in rows if values[i] > 500]
            out += [("not_null", "s", i) for i in rows if i % 7 == 0]
            start += size
        return out

    for source, sizes in (
        (table, [300]),
        (batches_reader(table, [100, 100, 100]), [100, 100, 100]),
        (batches_reader(table, [1, 0, 299]), [1, 0, 299]),
        (batches_reader(table, [3, 97, 7, 193]), [3, 97, 7, 193]),
        (pa.concat_tables([table.slice(0, 150), table.slice(150)]), [150, 150]),
    ):
        report = cw.validate_arrow(source, contract)
        assert [(x["rule"], x["column"], x["row"]) for x in report["findings"]] == expected(sizes)
        assert report["violation_count"] == 5 + 1 + 43
        assert report["rows"] == 300
        assert report["evaluated_columns"] == [300, 300 - 43]


def test_sliced_arrays_keep_their_offsets():
    # Slices start inside validity bytes and inside offset buffers.
    base = pa.table({
        "i": pa.array([None if i % 3 == 0 else i for i in range(40)], pa.int32()),
        "s": pa.array([None if i % 5 == 0 else "x" * (i % 6) for i in range(40)]),
    })
    contract = v2({"i": {"not_null": True, "max": 30}, "s": {"min_length": 2, "not_null": True}})
    for start, length in ((0, 40), (3, 20), (5, 1), (11, 29), (17, 0)):
        part = base.slice(start, length)
        report = cw.validate_arrow(part, contract, max_samples=1000)
        expected = []
        for r in range(length):
            i = start + r
            if i % 3 == 0:
                expected.append(f("not_null", "i", r, NULL))
            elif i > 30:
                expected.append(f("max", "i", r, MAX))
        for r in range(length):
            i = start + r
            if i % 5 == 0:
                expected.append(f("not_null", "s", r, NULL))
            elif i % 6 < 2:
                expected.append(f("min_length", "s", r, f"Value is {i % 6} character(s), shorter than the contract allows"))
        assert report["findings"] == expected, (start, length)


def test_null_heavy_column_and_findings_charged_to_memory():
    n = 20000
    table = pa.table({"x": pa.array([i if i % 10 == 0 else None for i in range(n)], pa.int64())})
    contract = v1({"x": {"not_null": True}}, max_findings=10**6)
    report = cw.validate_arrow(table, contract, max_samples=3)
    assert report["violation_count"] == n - n // 10
    assert report["evaluated_columns"] == [n // 10]
    assert [x["row"] for x in report["findings"]] == [1, 2, 3]
    assert report["truncated"] is True
    # Retaining everything is refused by a small memory limit.
    with pytest.raises(cw.ResourceLimitError) as info:
        cw.validate_arrow(table, contract, max_samples=10**6, max_memory_bytes=4096)
    assert info.value.code == "CW_RESOURCE_LIMIT"
    assert info.value.resource == "memory"
    assert info.value.limit_bytes == 4096


def test_stream_objects_and_sibling_functions_agree():
    table = pa.table({"x": [1, -1, None]})
    contract = v1({"x": {"min": 0, "not_null": True}})

    class Stream:
        def __arrow_c_stream__(self, requested_schema=None):
            return table.__arrow_c_stream__(requested_schema)

    reports = [
        cw.validate_arrow(table, contract),
        cw.validate_arrow(Stream(), contract),
        cw.validate_arrow(pa.RecordBatchReader.from_batches(table.schema, table.to_batches()), contract),
        cw.validate_fast_arrow(table, contract),
        cw.check_arrow(table, contract),
        cw.check_arrow(table, contract, threads=8),
    ]
    for other in reports[1:]:
        assert other == reports[0]


def test_empty_stream():
    schema = pa.schema([("x", pa.int64())])
    report = cw.validate_arrow(pa.RecordBatchReader.from_batches(schema, []), v1({"x": {"min": 0}}))
    assert report["rows"] == 0 and report["evaluated_columns"] == [0] and report["valid"] is True


def test_evaluated_values_follow_the_bitmap_not_the_stated_null_count():
    # A producer that understates its null count: the bitmap marks two of
    # three cells null while the array claims one.
    bitmap = pa.py_buffer(bytes([0b001]))
    values = pa.py_buffer(struct.pack("<3q", 1, 2, 3))
    array = pa.Array.from_buffers(pa.int64(), 3, [bitmap, values], null_count=1)
    contract = json.dumps({"version": "corbelwick.contract.v1", "columns": {"a": {"not_null": True}}})
    report = cw.validate_arrow(pa.table({"a": array}), contract)
    assert report["violation_count"] == 2
    assert report["evaluated_columns"] == [1]
