"""The fingerprint depends on the rows and the schema only: not on batch or
chunk boundaries, slice offsets, buffer layouts or the producer."""
import threading

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw

SCHEMA = pa.schema([
    ("i", pa.int64()), ("f", pa.float64()), ("b", pa.bool_()), ("s", pa.string()), ("v", pa.string_view()),
    ("l", pa.list_(pa.int32())), ("st", pa.struct([("a", pa.int8()), ("m", pa.map_(pa.string(), pa.int64()))])),
])
ROWS = [
    {"i": k if k % 5 else None, "f": k / 3 if k % 7 else None, "b": (k % 3 == 0) if k % 4 else None,
     "s": None if k % 6 == 0 else "s" * (k % 9), "v": None if k % 8 == 0 else "view value %d" % k,
     "l": None if k % 10 == 0 else [k] * (k % 3) + [None] * (k % 2),
     "st": None if k % 11 == 0 else {"a": k % 100 if k % 2 else None, "m": [("k%d" % k, k)] if k % 3 else []}}
    for k in range(40)
]
TABLE = pa.Table.from_pylist(ROWS, schema=SCHEMA)


class Stream:
    """A producer known only through the Arrow C stream interface."""

    def __init__(self, obj):
        self.obj = obj

    def __arrow_c_stream__(self, requested_schema=None):
        return self.obj.__arrow_c_stream__(requested_schema)


def ipc_roundtrip(table):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as w:
        w.write_table(table, max_chunksize=7)
    return pa.ipc.open_stream(sink.getvalue())


def offset_batches(table):
    """Every batch a slice out of the middle of a larger batch."""
    padded = pa.concat_tables([TABLE.slice(0, 3), table, TABLE.slice(0, 5)]).combine_chunks()
    batches = []
    for start in range(0, table.num_rows, 6):
        n = min(6, table.num_rows - start)
        batches.extend(padded.slice(3 + start, n).to_batches())
    return pa.Table.from_batches(batches, table.schema)


def producers(table):
    return {
        "table": lambda: table,
        "one batch": lambda: table.combine_chunks(),
        "rows of 1": lambda: pa.Table.from_batches(table.to_batches(max_chunksize=1), table.schema),
        "rows of 13 with empty batches": lambda: pa.Table.from_batches(
            [pa.record_batch([pa.array([], f.type) for f in table.schema], schema=table.schema)]
            + table.to_batches(max_chunksize=13)
            + [pa.record_batch([pa.array([], f.type) for f in table.schema], schema=table.schema)], table.schema),
        "sliced batches": lambda: offset_batches(table),
        "reader": lambda: table.to_reader(max_chunksize=4),
        "reader from generator": lambda: pa.RecordBatchReader.from_batches(
            table.schema, iter(table.to_batches(max_chunksize=9))),
        "c stream object": lambda: Stream(table),
        "ipc stream": lambda: ipc_roundtrip(table),
        "rebuilt from python": lambda: pa.Table.from_pylist(table.to_pylist(), schema=table.schema),
    }


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_same_rows_same_fingerprint_whatever_the_producer(version):
    expected = cw.fingerprint_arrow(TABLE, version)
    for name, make in producers(TABLE).items():
        assert cw.fingerprint_arrow(make(), version) == expected, name
    for start, length in [(0, 1), (5, 17), (13, 27), (39, 1), (20, 0)]:
        part = TABLE.slice(start, length)
        copy = pa.Table.from_pylist(part.to_pylist(), schema=SCHEMA)
        assert cw.fingerprint_arrow(part, version) == cw.fingerprint_arrow(copy, version), (start, length)


def test_validity_bitmap_without_nulls_is_the_same_as_none():
    values = pa.array(np.arange(20, dtype=np.int32))
    bitmap = pa.py_buffer(b"\xff" * 3)
    with_bitmap = pa.Array.from_buffers(pa.int32(), 20, [bitmap, values.buffers()[1]], null_count=-1)
    assert with_bitmap.buffers()[0] is not None and values.buffers()[0] is None
    for v in ("v1", "v2"):
        assert cw.fingerprint_arrow(pa.table({"a": with_bitmap}), v) == cw.fingerprint_arrow(pa.table({"a": values}), v)


def test_values_under_null_slots_do_not_count():
    # Two arrays with the same nulls but different bytes behind them.
    mask = pa.py_buffer(bytes([0b101]))
    a = pa.Array.from_buffers(pa.int64(), 3, [mask, pa.array([1, 111, 3], pa.int64()).buffers()[1]])
    b = pa.Array.from_buffers(pa.int64(), 3, [mask, pa.array([1, 222, 3], pa.int64()).buffers()[1]])
    for v in ("v1", "v2"):
        assert cw.fingerprint_arrow(pa.table({"a": a}), v) == cw.fingerprint_arrow(pa.table({"a": b}), v)


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_changes_that_must_change_the_fingerprint(version):
    base = cw.fingerprint_arrow(TABLE, version)
    changed = {
        "one value": TABLE.set_column(0, "i", pa.array([r["i"] for r in ROWS[:-1]] + [999], pa.int64())),
        "a row less": TABLE.slice(0, 39),
        "row order": pa.Table.from_pylist(ROWS[1:] + ROWS[:1], schema=SCHEMA),
        "field name": TABLE.rename_columns(["j"] + TABLE.column_names[1:]),
        "column order": TABLE.select(["f", "i"] + TABLE.column_names[2:]),
        "type width": TABLE.set_column(0, "i", TABLE["i"].cast(pa.int32())),
        "string layout": TABLE.set_column(3, "s", TABLE["s"].cast(pa.large_string())),
    }
    for name, table in changed.items():
        assert cw.fingerprint_arrow(table, version) != base, name
    # A null and an empty string differ; a null and a zero differ.
    assert cw.fingerprint_arrow(pa.table({"s": pa.array([None], pa.string())}), version) != cw.fingerprint_arrow(
        pa.table({"s": [""]}), version)
    assert cw.fingerprint_arrow(pa.table({"n": pa.array([None], pa.int32())}), version) != cw.fingerprint_arrow(
        pa.table({"n": pa.array([0], pa.int32())}), version)


def test_nullability_and_swapped_columns():
    t = pa.table({"a": pa.array([1, 2], pa.int32()), "b": pa.array([3, 4], pa.int32())})
    strict = t.cast(pa.schema([pa.field("a", pa.int32(), nullable=False), pa.field("b", pa.int32())]))
    swapped = pa.table({"a": t["b"], "b": t["a"]})
    for v in ("v1", "v2"):
        assert cw.fingerprint_arrow(strict, v) != cw.fingerprint_arrow(t, v)
        assert cw.fingerprint_arrow(swapped, v) != cw.fingerprint_arrow(t, v)


def test_concurrent_calls_share_nothing():
    expected = {v: cw.fingerprint_arrow(TABLE, v) for v in ("v1", "v2")}
    results = []

    def work(v):
        for _ in range(20):
            results.append(cw.fingerprint_arrow(TABLE.to_reader(max_chunksize=3), v) == expected[v])

    threads = [threading.Thread(target=work, args=(v,)) for v in ("v1", "v2", "v1", "v2")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 80 and all(results)
