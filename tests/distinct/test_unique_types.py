"""Unique columns of every type the compiler accepts, checked against Python's
own counting of the same data, in memory and while spilling.

Equality is the exact state's: integers, dates and timestamps by value,
floats by bit pattern (so 0.0 and -0.0 differ, NaNs with equal bits are
equal), texts, binaries and decimals by their bytes, nested cells by their
canonical encoding. The findings are the first `max_samples` duplicate rows
in (value, row) order, where the value order is numeric for integers and
temporal types, the bit pattern as an unsigned integer for floats, and
unsigned byte order for byte values (a decimal's bytes are its 16-byte
little-endian two's complement).
"""

import collections
import decimal
import json
import struct

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw

ROWS = 20000
SAMPLES = 150


def contract(**rules):
    return json.dumps({"version": "corbelwick.contract.v1", "max_findings": 100000,
                       "columns": {"c": dict(unique=True, **rules)}})


def expected(keys, max_samples):
    """(duplicate row count, sampled duplicate rows) from the keys of the rows,
    None for a null row. Every occurrence after the first is a duplicate."""
    counts = collections.Counter(k for k in keys if k is not None)
    first = {}
    duplicates = []
    for row, key in enumerate(keys):
        if key is None:
            continue
        if key in first:
            duplicates.append((key, row))
        else:
            first[key] = row
    assert len(duplicates) == sum(c - 1 for c in counts.values())
    duplicates.sort()
    return len(duplicates), [row for _, row in duplicates[:max_samples]]


def with_nulls(rng, keys, share=0.05):
    mask = rng.random(len(keys)) < share
    return [None if m else k for k, m in zip(keys, mask)], mask


def integer_case(arrow_type, lo, hi, storage=None):
    def build(rng):
        raw = rng.integers(lo, hi, ROWS, endpoint=True, dtype=np.int64 if lo < 0 else np.uint64)
        keys, mask = with_nulls(rng, [int(x) for x in raw])
        array = pa.array(raw, storage or arrow_type, mask=mask)
        if storage is not None:
            array = array.cast(arrow_type)
        return array, keys

    return build


def float_case(width):
    uint, flt, fmt = (np.uint32, np.float32, "<I") if width == 32 else (np.uint64, np.float64, "<Q")

    def build(rng):
        specials = [0.0, -0.0, float("inf"), float("-inf"), float("nan"), 1.5]
        pool = [struct.unpack(fmt, struct.pack("<f" if width == 32 else "<d", v))[0] for v in specials]
        # Two NaNs whose payloads differ from the usual quiet NaN.
        pool += [0x7FC00001, 0xFFC00000] if width == 32 else [0x7FF8000000000001, 0xFFF8000000000000]
        pool += [int(x) for x in rng.integers(0, 2**20, 3000)]
        bits = np.array([pool[i] for i in rng.integers(0, len(pool), ROWS)], dtype=uint)
        keys, mask = with_nulls(rng, [int(b) for b in bits])
        return pa.array(bits.view(flt), mask=mask), keys

    return build


def text_pool(rng, n):
    alphabet = list("abcdefghij") + ["é", "ß", "語", "\x00", "\x7f"]
    out = {""}
    while len(out) < n:
        length = int(rng.choice([1, 3, 8, 12, 13, 30]))
        out.add("".join(rng.choice(alphabet, length)))
    return sorted(out)


def text_case(arrow_type):
    def build(rng):
        pool = text_pool(rng, 12000)
        values = [pool[i] for i in rng.integers(0, len(pool), ROWS)]
        keys, mask = with_nulls(rng, [v.encode() for v in values])
        return pa.array(values, arrow_type, mask=mask), keys

    return build


def binary_case(arrow_type):
    def build(rng):
        pool = sorted({bytes(rng.integers(0, 256, int(rng.integers(0, 20)), dtype=np.uint8)) for _ in range(12000)})
        values = [pool[i] for i in rng.integers(0, len(pool), ROWS)]
        keys, mask = with_nulls(rng, values)
        return pa.array(values, arrow_type, mask=mask), keys

    return build


def decimal_case(rng):
    unscaled = [int(x) for x in rng.integers(-5000, 5000, ROWS)]
    unscaled[:3] = [10**37, -(10**37), 10**37]
    keys, mask = with_nulls(rng, [u.to_bytes(16, "little", signed=True) for u in unscaled])
    values = [decimal.Decimal(u).scaleb(-2) for u in unscaled]
    return pa.array(values, pa.decimal128(38, 2), mask=mask), keys


CASES = {
    "bool": integer_case(pa.bool_(), 0, 1, pa.uint8()),
    "int8": integer_case(pa.int8(), -128, 127),
    "int16": integer_case(pa.int16(), -30000, 30000),
    "int32": integer_case(pa.int32(), -(2**31), -(2**31) + 15000),
    "int64": integer_case(pa.int64(), -(2**63), -(2**63) + 30000),
    "int64-mixed-sign": integer_case(pa.int64(), -8000, 8000),
    "uint8": integer_case(pa.uint8(), 0, 255),
    "uint16": integer_case(pa.uint16(), 0, 65535),
    "uint32": integer_case(pa.uint32(), 2**32 - 15000, 2**32 - 1),
    "uint64": integer_case(pa.uint64(), 2**64 - 30000, 2**64 - 1),
    "float32": float_case(32),
    "float64": float_case(64),
    "date32": integer_case(pa.date32(), -10000, 10000, pa.int32()),
    "date64": integer_case(pa.date64(), -(10**4), 10**4, pa.int64()),
    "timestamp-s": integer_case(pa.timestamp("s"), -20000, 20000, pa.int64()),
    "timestamp-ns-tz": integer_case(pa.timestamp("ns", tz="UTC"), 0, 30000, pa.int64()),
    "decimal128": decimal_case,
    "string": text_case(pa.string()),
    "large_string": text_case(pa.large_string()),
    "string_view": text_case(pa.string_view()),
    "binary": binary_case(pa.binary()),
    "large_binary": binary_case(pa.large_binary()),
    "binary_view": binary_case(pa.binary_view()),
}

BYTE_VALUED = {"decimal128", "string", "large_string", "string_view", "binary", "large_binary", "binary_view"}

# Spilling is forced by a small memory limit, under which a buffer grows
# until the limit refuses it and later buffers halve until they fit: 160 KiB
# give runs of several thousand entries, 32 KiB of several hundred.
MODES = {
    "defaults": {},
    "spill-small-memory": {"max_memory_bytes": 160 * 1024},
    "spill-tight-memory": {"max_memory_bytes": 32 * 1024},
}


def batches(array, size=6000):
    table = pa.table({"c": array})
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=size))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", CASES)
def test_duplicates_match_python_counting(name, mode, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    array, keys = CASES[name](np.random.default_rng(sum(map(ord, name))))
    count, rows = expected(keys, SAMPLES)
    assert count > SAMPLES  # the samples are a strict prefix of the duplicates
    report = cw.validate_arrow(batches(array), contract(), max_samples=SAMPLES, **MODES[mode])
    assert report["violation_count"] == count
    assert report["truncated"] is True
    assert [f["row"] for f in report["findings"]] == rows
    assert {(f["rule"], f["column"], f["message"]) for f in report["findings"]} == {
        ("unique", "c", "Duplicate value detected")
    }
    assert report["evaluated_columns"] == [sum(k is not None for k in keys)]
    metrics = report["metrics"]
    if mode == "defaults":
        # A byte-valued state fills its default buffer of 16384 entries
        # before the end and spills; a fixed-width one stays in memory.
        if name in BYTE_VALUED:
            assert metrics["exact_runs"] == 2 and metrics["spill_bytes"] > 0
        else:
            assert metrics["exact_runs"] == 0 and metrics["spill_bytes"] == 0 and metrics["peak_temp_bytes"] == 0
    else:
        assert 2 <= metrics["exact_runs"] <= 32
        assert metrics["spill_bytes"] > 0
        assert metrics["peak_temp_bytes"] >= metrics["spill_bytes"]
    assert metrics["peak_memory_bytes"] <= report["resources"]["max_memory_bytes"]
    assert list(tmp_path.iterdir()) == []


def nested_arrays(rng):
    pool_size = ROWS * 60
    picks = rng.integers(0, pool_size, ROWS)
    lists = [[int(p) % 97, int(p) // 97] if p % 5 else [int(p), None] for p in picks]
    lists[::1000] = [[]] * len(lists[::1000])
    lists[1::300] = [None] * len(lists[1::300])
    structs = [{"a": int(p) // 7, "b": str(int(p) % 7)} for p in picks]
    structs[2::300] = [None] * len(structs[2::300])
    return {
        "list<int64>": (pa.array(lists, pa.list_(pa.int64())), [None if x is None else tuple(x) for x in lists]),
        "struct": (pa.array(structs, pa.struct([("a", pa.int64()), ("b", pa.string())])),
                   [None if s is None else (s["a"], s["b"]) for s in structs]),
    }


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", ["list<int64>", "struct"])
def test_nested_cells_compare_by_their_encoding(name, mode, tmp_path, monkeypatch):
    # The order of encoded cells is not worth restating here: every
    # duplicate is sampled and the rows are compared as a set.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    array, keys = nested_arrays(np.random.default_rng(7))[name]
    count, rows = expected(keys, ROWS)
    assert 10 < count < 1000
    report = cw.validate_arrow(batches(array), contract(), max_samples=1000, **MODES[mode])
    assert report["violation_count"] == count
    assert sorted(f["row"] for f in report["findings"]) == sorted(rows)
    assert mode == "defaults" or report["metrics"]["exact_runs"] >= 2
    assert list(tmp_path.iterdir()) == []


def test_floats_compare_by_bit_pattern():
    values = np.array([0x0, 0x8000000000000000, 0x7FF8000000000000, 0x7FF8000000000001, 0x7FF8000000000000, 0x0],
                      dtype=np.uint64).view(np.float64)
    report = cw.validate_arrow(pa.table({"c": pa.array(values)}), contract())
    # 0.0 and -0.0 differ; the two quiet NaNs with different payloads differ;
    # equal NaN bits and equal zeros repeat.
    assert [f["row"] for f in report["findings"]] == [5, 4]
    f32 = pa.array(np.array([1.5, -0.0, 0.0, 1.5], dtype=np.float32))
    f32_batches = pa.RecordBatchReader.from_batches(
        pa.schema([("c", pa.float32())]), pa.table({"c": f32}).to_batches(max_chunksize=2))
    report = cw.validate_arrow(f32_batches, contract())
    assert [f["row"] for f in report["findings"]] == [3]


def test_nulls_are_never_duplicates():
    table = pa.table({"c": pa.array([None, 1, None, None, 1, None], pa.int64())})
    report = cw.validate_arrow(table, contract())
    assert [f["row"] for f in report["findings"]] == [4]
    assert report["violation_count"] == 1
    report = cw.validate_arrow(pa.table({"c": pa.array([None] * 5, pa.string())}), contract(not_null=True))
    assert [f["rule"] for f in report["findings"]] == ["not_null"] * 5
