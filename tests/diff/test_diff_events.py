"""What the diff reports: added, removed and changed keys, the changed
columns, display keys of every key type, samples and their bounds, and the
event order of each mode. Every case runs in memory and spilled."""

import datetime
import decimal
import math

import pyarrow as pa
import pytest

import _corbelwick as cw
from diff_oracle import (MODES, as_lines, diff, int64_cell, key_bytes, memory_order, spilled_order, table,
                         utf8_cell)

pytestmark = pytest.mark.parametrize("mode", list(MODES))


def changed(key, *columns):
    return {"kind": "changed", "key": key, "columns": list(columns)}


def added(key):
    return {"kind": "added", "key": key}


def removed(key):
    return {"kind": "removed", "key": key}


# (before, after, events): one key column "k", one value column "v".
CELL_CASES = {
    "identical rows": ([1, 2], ["a", "b"], [1, 2], ["a", "b"], []),
    "added and removed": ([1, 2], ["a", "b"], [2, 3], ["b", "c"], [added("3"), removed("1")]),
    "one cell changed": ([1], ["a"], [1], ["A"], [changed("1", "v")]),
    "null against empty text": ([1], [None], [1], [""], [changed("1", "v")]),
    "null against null": ([1], [None], [1], [None], []),
    "empty against empty": ([1], [""], [1], [""], []),
}


@pytest.mark.parametrize("case", list(CELL_CASES))
def test_cell_cases(case, mode, tmp_path):
    bk, bv, ak, av, expected = CELL_CASES[case]
    before = table({"k": pa.array(bk, pa.int64()), "v": pa.array(bv, pa.string())})
    after = table({"k": pa.array(ak, pa.int64()), "v": pa.array(av, pa.string())})
    result, events = diff(before, after, ["k"], mode, tmp_path)
    assert as_lines(events) == as_lines(expected)
    kinds = [e["kind"] for e in expected]
    assert (result["added_count"], result["removed_count"], result["changed_count"]) == (
        kinds.count("added"), kinds.count("removed"), kinds.count("changed"))
    assert result["truncated"] is False


FLOAT_CASES = [
    # (before, after, changed?) compared by their bits, as canonical bytes are
    (float("nan"), float("nan"), False),
    (float("nan"), 1.0, True),
    (0.0, -0.0, True),
    (-0.0, -0.0, False),
    (float("inf"), float("inf"), False),
    (1.5, 1.5000000000000002, True),
]


@pytest.mark.parametrize("b,a,differs", FLOAT_CASES)
@pytest.mark.parametrize("float_type", [pa.float32(), pa.float64()])
def test_float_cells_compare_by_their_bits(b, a, differs, float_type, mode, tmp_path):
    if float_type == pa.float32() and b == 1.5:
        a = 1.5000001  # the next float32 after 1.5
    before = table({"k": pa.array([1]), "x": pa.array([b], float_type)})
    after = table({"k": pa.array([1]), "x": pa.array([a], float_type)})
    result, events = diff(before, after, ["k"], mode, tmp_path)
    assert events == ([changed("1", "x")] if differs else [])


def test_changed_columns_in_schema_order(mode, tmp_path):
    cols = ["a", "b", "c", "d"]
    before = table({"k": [1, 2], **{c: [0, 0] for c in cols}})
    after = table({"k": [1, 2], "a": [0, 0], "b": [5, 0], "c": [0, 0], "d": [5, None]})
    result, events = diff(before, after, ["k"], mode, tmp_path)
    assert as_lines(events) == as_lines([changed("1", "b", "d"), changed("2", "d")])
    assert result["changed"] == [{"columns": ["b", "d"], "key": "1"}, {"columns": ["d"], "key": "2"}]
    assert list(result["changed"][0]) == ["columns", "key"]


UTC = datetime.timezone.utc

# (key type, key value, display key)
KEY_TYPES = [
    (pa.int8(), -5, "-5"),
    (pa.int16(), 300, "300"),
    (pa.int32(), -2**31, "-2147483648"),
    (pa.int64(), 2**63 - 1, "9223372036854775807"),
    (pa.uint8(), 255, "255"),
    (pa.uint16(), 65535, "65535"),
    (pa.uint32(), 2**32 - 1, "4294967295"),
    (pa.uint64(), 2**64 - 1, "18446744073709551615"),
    (pa.float32(), 0.1, "0.1"),
    (pa.float64(), 1.0, "1"),
    (pa.float64(), -0.0, "-0"),
    (pa.float64(), float("nan"), "nan"),
    (pa.float64(), float("-inf"), "-inf"),
    (pa.float64(), 1e-7, "1e-7"),
    (pa.bool_(), True, "true"),
    (pa.date32(), datetime.date(2024, 1, 31), "2024-01-31"),
    (pa.date32(), datetime.date(1, 1, 1), "0001-01-01"),
    (pa.date64(), datetime.date(1969, 12, 31), "1969-12-31"),
    (pa.timestamp("s"), datetime.datetime(2024, 2, 29, 23, 59, 59), "2024-02-29 23:59:59"),
    (pa.timestamp("ms"), datetime.datetime(1970, 1, 1, 0, 0, 1, 500000), "1970-01-01 00:00:01.500"),
    (pa.timestamp("us"), datetime.datetime(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31 23:59:59.999999"),
    (pa.timestamp("ns", tz="UTC"), datetime.datetime(2000, 1, 1, tzinfo=UTC), "2000-01-01 00:00:00.000000000Z"),
    (pa.timestamp("s", tz="+05:00"), datetime.datetime(2000, 1, 1, 5, tzinfo=UTC), "2000-01-01 05:00:00Z"),
    (pa.decimal128(5, 2), decimal.Decimal("-12.50"), "-12.50"),
    (pa.decimal128(5, 2), decimal.Decimal("0.05"), "0.05"),
    (pa.decimal128(38, 0), decimal.Decimal("9" * 38), "9" * 38),
    (pa.string(), 'say "hi"\\', 'say "hi"\\'),
    (pa.large_string(), "naïve", "naïve"),
    (pa.string_view(), "a string longer than twelve bytes", "a string longer than twelve bytes"),
    (pa.binary(), b"\x00\xff", "00ff"),
    (pa.large_binary(), b"", ""),
    (pa.binary_view(), b"\xde\xad\xbe\xef", "deadbeef"),
    (pa.list_(pa.int32()), [1, None, 3], "[1, null, 3]"),
    (pa.large_list(pa.string()), ["a", "b"], "[a, b]"),
    (pa.list_(pa.int64(), 2), [7, 8], "[7, 8]"),
    (pa.struct([("a", pa.int32()), ("b", pa.string())]), {"a": 1, "b": "x"}, "{a: 1, b: x}"),
    (pa.map_(pa.string(), pa.int32()), [("k", 1)], "{k: 1}"),
]


@pytest.mark.parametrize("key_type,value,display", KEY_TYPES, ids=lambda x: str(x))
def test_every_key_type(key_type, value, display, mode, tmp_path):
    before = table({"k": pa.array([value], key_type), "v": [1]})
    same = table({"k": pa.array([value], key_type), "v": [1]})
    other = table({"k": pa.array([value], key_type), "v": [2]})
    result, events = diff(before, same, ["k"], mode, tmp_path)
    assert events == [] and result["changed_count"] == 0
    result, events = diff(before, other, ["k"], mode, tmp_path)
    assert events == [changed(display, "v")]
    empty = table({"k": pa.array([], key_type), "v": pa.array([], pa.int64())})
    result, events = diff(before, empty, ["k"], mode, tmp_path)
    assert events == [removed(display)] and result["removed_keys"] == [display]


def test_composite_and_null_keys(mode, tmp_path):
    before = table({"a": ["x", "x", None], "b": ["y", None, None], "v": [1, 1, 1]})
    after = table({"a": ["x", "x", "<null>"], "b": ["y", None, None], "v": [2, 2, 1]})
    result, events = diff(before, after, ["a", "b"], mode, tmp_path)
    # The text "<null>" and a null cell display alike but are different keys.
    assert as_lines(events) == as_lines([changed("x\x1fy", "v"), changed("x\x1f<null>", "v"),
                                         added("<null>\x1f<null>"), removed("<null>\x1f<null>")])


def test_key_named_twice_and_duplicate_field_names(mode, tmp_path):
    schema = pa.schema([("k", pa.int64()), ("k", pa.string()), ("v", pa.int64())])
    before = pa.table([pa.array([1, 2]), pa.array(["a", "b"]), pa.array([1, 1])], schema=schema)
    after = pa.table([pa.array([1, 2]), pa.array(["a", "b"]), pa.array([1, 5])], schema=schema)
    result, events = diff(before, after, ["k", "k"], mode, tmp_path)
    # The first field named "k" is the key, twice.
    assert events == [changed("2\x1f2", "v")]
    assert result["keys"] == ["k", "k"]


def test_samples_are_sorted_by_display_bytes_and_bounded(mode, tmp_path):
    keys = [9, 10, 1, 256, 30]
    before = table({"k": pa.array([], pa.int64())})
    after = table({"k": keys})
    result, _ = diff(before, after, ["k"], mode, tmp_path)
    assert result["added_keys"] == ["1", "10", "256", "30", "9"]
    assert result["truncated"] is False
    result, _ = diff(before, after, ["k"], mode, tmp_path, max_samples=2)
    assert result["added_keys"] == ["1", "10"] and result["added_count"] == 5
    assert result["truncated"] is True
    result, events = diff(before, after, ["k"], mode, tmp_path, max_samples=0)
    assert result["added_keys"] == [] and result["truncated"] is True and len(events) == 5


def test_counts_without_output_or_samples(mode):
    before = table({"k": [1, 2, 3], "v": [1, 1, 1]})
    after = table({"k": [2, 3, 4], "v": [1, 2, 1]})
    result = cw.diff_arrow(before, after, ["k"], max_samples=0, **MODES[mode])
    assert (result["added_count"], result["removed_count"], result["changed_count"]) == (1, 1, 1)
    assert result["changed"] == [] and result["metrics"]["output_records"] == 0


def test_result_members_in_byte_order(mode):
    result = cw.diff_arrow(table({"k": [1]}), table({"k": [1]}), ["k"], **MODES[mode])
    assert list(result) == ["added_count", "added_keys", "after_rows", "before_rows", "changed", "changed_count",
                            "keys", "metrics", "removed_count", "removed_keys", "truncated"]
    assert list(result["metrics"]) == ["output_records", "partitions", "peak_memory_bytes", "peak_temp_bytes",
                                       "temp_bytes"]
    assert result["metrics"]["partitions"] == (0 if mode == "memory" else 64)


def test_event_order_of_each_mode(mode, tmp_path):
    # Int64 keys are ordered by their little-endian bytes, so 256 precedes 1.
    before_keys = [5, 256, 1, 1000, 77, 3]
    after_keys = [1000, 256, 2, 1, 9, 300, 5, 65536]
    before = table({"k": before_keys, "v": [0] * len(before_keys)})
    after = table({"k": after_keys, "v": [1 if k in (256, 5) else 0 for k in after_keys]})
    _, events = diff(before, after, ["k"], mode, tmp_path)
    kb = {k: key_bytes((0, int64_cell(k))) for k in set(before_keys) | set(after_keys)}
    by_key = {}
    for k in after_keys:
        if k not in before_keys:
            by_key[kb[k]] = added(str(k))
        elif k in (256, 5):
            by_key[kb[k]] = changed(str(k), "v")
    for k in before_keys:
        if k not in after_keys:
            by_key[kb[k]] = removed(str(k))
    if mode == "memory":
        expected = memory_order(by_key)
        assert [e["key"] for e in expected] == ["65536", "256", "2", "5", "9", "300", "3", "77"]
    else:
        expected = spilled_order(by_key, [kb[k] for k in after_keys], [kb[k] for k in before_keys])
    assert events == expected


def test_string_keys_order_and_partitions(mode, tmp_path):
    before_keys = [f"key-{i}" for i in range(0, 300, 2)]
    after_keys = [f"key-{i}" for i in range(299, -1, -3)]
    before = table({"s": before_keys})
    after = table({"s": after_keys})
    _, events = diff(before, after, ["s"], mode, tmp_path)
    kb = {s: key_bytes((0, utf8_cell(s))) for s in set(before_keys) | set(after_keys)}
    by_key = {kb[s]: added(s) for s in after_keys if s not in before_keys}
    by_key.update({kb[s]: removed(s) for s in before_keys if s not in after_keys})
    if mode == "memory":
        assert events == memory_order(by_key)
    else:
        assert events == spilled_order(by_key, [kb[s] for s in after_keys], [kb[s] for s in before_keys])


def test_nan_key_matches_itself(mode, tmp_path):
    before = table({"k": [math.nan, 1.0], "v": [1, 1]})
    after = table({"k": [math.nan, 1.0], "v": [2, 1]})
    _, events = diff(before, after, ["k"], mode, tmp_path)
    assert events == [changed("nan", "v")]
