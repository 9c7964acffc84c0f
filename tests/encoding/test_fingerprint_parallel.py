"""Fingerprints are the same at every thread count: large batches split
into tasks on the worker pool, many small batches held and staged together,
fewer batches than threads, wide tables, long values referred to in place,
and the first error in row order when several tasks fail. Each case is
compared with a child process that runs with CORBELWICK_THREADS=1, and the
smaller ones with the independent model of encoding_oracle.py."""
import json
import os
import struct
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
import encoding_oracle as oracle

CHILD = r"""
import json, sys
import pyarrow as pa
import _corbelwick as cw
out = {}
with pa.ipc.open_file(sys.argv[1]) as f:
    table = f.read_all()
for v in ("v1", "v2"):
    out[v] = cw.fingerprint_arrow(table, v)
out["profile"] = cw.profile_arrow(table)["fingerprint"]
if len(sys.argv) > 2:
    out["check"] = cw.check_with_evidence_arrow(table, sys.argv[2])
print(json.dumps(out))
"""


def single_thread(table, tmp_path, contract=None):
    """The fingerprints of `table` (its batches as they are), and the result
    of checking it with evidence against `contract` when given, in a child
    process whose pool is capped at one thread."""
    path = tmp_path / "table.arrow"
    with pa.ipc.new_file(path, table.schema) as w:
        for batch in table.to_batches():
            w.write_batch(batch)
    env = dict(os.environ, CORBELWICK_THREADS="1")
    args = [sys.executable, "-c", CHILD, str(path)] + ([contract] if contract else [])
    proc = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def here(table):
    return {"v1": cw.fingerprint_arrow(table, "v1"), "v2": cw.fingerprint_arrow(table, "v2"),
            "profile": cw.profile_arrow(table)["fingerprint"]}


def mixed(n, seed):
    """Every kind of staging: fixed widths, booleans, strings of all lengths
    (some past the size that is referred to in place), views, lists of
    fixed-width items with and without item nulls, structs and maps."""
    rng = np.random.default_rng(seed)
    nulls = rng.random(n) < 0.1
    lengths = rng.integers(0, 30, n)
    lengths[rng.random(n) < 0.001] = 70_000
    text = pa.array(["x" * int(k) + str(i) for i, k in enumerate(lengths)], mask=nulls)
    counts = rng.integers(0, 6, n)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
    items = rng.integers(-1000, 1000, int(offsets[-1]))
    item_nulls = rng.random(int(offsets[-1])) < 0.05
    return pa.table({
        "i64": pa.array(rng.integers(-(2**62), 2**62, n), mask=nulls[::-1].copy()),
        "f32": pa.array(rng.standard_normal(n).astype(np.float32)),
        "b": pa.array(rng.random(n) < 0.5, mask=rng.random(n) < 0.2),
        "s": text,
        "lb": pa.array([str(i).encode() * (i % 7) for i in range(n)], pa.large_binary()),
        "v": pa.array(["view %d %s" % (i, "y" * (i % 40)) for i in range(n)], pa.string_view()),
        "l": pa.ListArray.from_arrays(pa.array(offsets), pa.array(items, pa.int64())),
        "ln": pa.ListArray.from_arrays(pa.array(offsets), pa.array(items, pa.int16(), mask=item_nulls)),
        "st": pa.StructArray.from_arrays([pa.array(rng.integers(0, 9, n), pa.int8()), text], ["a", "t"]),
        "m": pa.array([[("k%d" % (i % 3), i)] * (i % 3) for i in range(n)], pa.map_(pa.string(), pa.int64())),
    })


def rebatch(table, size):
    return pa.Table.from_batches(table.to_batches(max_chunksize=size), table.schema)


@pytest.mark.parametrize("case", ["one large batch", "batches of 3000", "many small batches",
                                  "fewer batches than threads"])
def test_mixed_tables_match_one_thread(case, tmp_path):
    table = mixed(40_000, 1)
    table = {
        "one large batch": lambda: table.combine_chunks(),
        "batches of 3000": lambda: rebatch(table, 3000),
        "many small batches": lambda: rebatch(table.slice(0, 6000), 7),
        "fewer batches than threads": lambda: rebatch(table, 15_000),
    }[case]()
    assert here(table) == single_thread(table, tmp_path)


def test_evidence_and_metrics_match_one_thread(tmp_path):
    # The check's own version 2 fingerprint, digests and metrics (peak
    # memory included) are those of one thread.
    contract = json.dumps({"version": "corbelwick.contract.v2", "columns": {
        "i64": {"type": "int64", "min": 0}, "s": {"type": "utf8", "not_null": True}}})
    table = rebatch(mixed(40_000, 4), 9000)
    want = single_thread(table, tmp_path, contract)
    got = cw.check_with_evidence_arrow(table, contract)
    assert got == want["check"]
    assert got["report"]["metrics"] == want["check"]["report"]["metrics"]


def test_numeric_rows_against_the_model():
    # Rows of fixed-width cells and booleans only, with and without nulls,
    # in batches that slice a larger one: the column-at-a-time staging of
    # version 1.
    rng = np.random.default_rng(5)
    n = 30_000
    big = pa.table({
        "a": pa.array(rng.integers(0, 2**31, n + 7), pa.int32(), mask=rng.random(n + 7) < 0.3),
        "b": pa.array(rng.integers(0, 2**63, n + 7, dtype=np.uint64)),
        "c": pa.array(rng.random(n + 7) < 0.5, mask=rng.random(n + 7) < 0.1),
        "d": pa.array(rng.integers(-9, 9, n + 7), pa.int8()),
        "t": pa.array(rng.integers(0, 2**40, n + 7), pa.timestamp("us", "UTC")),
    })
    table = pa.Table.from_batches(big.slice(3, n).to_batches(max_chunksize=11_000))
    assert cw.fingerprint_arrow(table, "v1") == oracle.fingerprint_v1(table)
    assert cw.fingerprint_arrow(table, "v2") == oracle.fingerprint_v2(table)


@pytest.mark.parametrize("last", [pa.int8(), pa.int16(), pa.float32(), pa.int64(), pa.decimal128(20, 0), pa.bool_()])
def test_nulls_in_the_last_numeric_column_against_the_model(last):
    # Columns of fixed-width cells and booleans only, staged a column at a
    # time: a null cell of the last column is followed by the first cell of
    # the next row, which is already in place.
    rng = np.random.default_rng(6)
    n = 3000
    values = pa.array(rng.integers(0, 100, n)).cast(last) if last != pa.bool_() else pa.array(rng.random(n) < 0.5)
    table = pa.table({
        "a": pa.array(rng.integers(0, 2**31, n), pa.int32()),
        "m": pa.array(rng.random(n) < 0.5, mask=rng.random(n) < 0.2),
        "z": pa.array(values.to_pylist(), last, mask=np.arange(n) % 3 == 1),
    })
    assert cw.fingerprint_arrow(table, "v1") == oracle.fingerprint_v1(table)
    assert cw.fingerprint_arrow(table, "v2") == oracle.fingerprint_v2(table)


def test_mixed_table_against_the_model():
    table = rebatch(mixed(12_000, 2), 5000)
    assert cw.fingerprint_arrow(table, "v1") == oracle.fingerprint_v1(table)
    assert cw.fingerprint_arrow(table, "v2") == oracle.fingerprint_v2(table)


def test_wide_tables_match_one_thread(tmp_path):
    # Many column streams per window, some of them a single task.
    rng = np.random.default_rng(3)
    n = 4000
    cols = {}
    for j in range(300):
        if j % 3 == 0:
            cols["c%d" % j] = pa.array(rng.integers(0, 100, n), pa.int64())
        elif j % 3 == 1:
            cols["c%d" % j] = pa.array(["%d-%d" % (j, k) for k in range(n)])
        else:
            cols["c%d" % j] = pa.array(rng.random(n), mask=rng.random(n) < 0.5)
    table = rebatch(pa.table(cols), 1500)
    assert here(table) == single_thread(table, tmp_path)


def test_the_first_unsupported_cell_in_row_order_fails_the_profile(tmp_path):
    # Two columns of types without an encoding, each with one non-null cell,
    # in tasks far apart: the cell met first row by row names its type.
    n = 200_000
    late = [None] * n
    late[150_000] = 1.5
    early = [None] * n
    early[100] = 3
    table = pa.table({"h": pa.array(late, pa.float16()), "t": pa.array(early, pa.time32("s")),
                      "i": pa.array(range(n))})
    for t in (table, rebatch(table, 30_000)):
        with pytest.raises(cw.SchemaError) as info:
            cw.profile_arrow(t)
        assert str(info.value) == "Unsupported Arrow type `Time32(s)` for canonical fingerprinting"
    # The same cells with only nulls elsewhere pass.
    assert cw.profile_arrow(table.slice(0, 100))["rows"] == 100


def test_the_first_bad_column_wins_in_a_large_batch():
    # A batch large enough that its columns are checked side by side: the
    # error of the leftmost broken column is the one raised.
    n = 300_000
    good = pa.array(["v"] * n)
    backwards = pa.Array.from_buffers(pa.string(), n, [None, pa.py_buffer(
        np.concatenate([[0, 1 << 30], np.arange(2, n + 1)]).astype(np.int32).tobytes()), pa.py_buffer(b"x" * n)])
    views = bytearray(struct.pack("<i12s", 1, b"a") * n)
    views[16 * 7:16 * 8] = struct.pack("<i4sii", 20, b"xxxx", 0, 1 << 30)
    past = pa.Array.from_buffers(pa.binary_view(), n, [None, pa.py_buffer(bytes(views)), pa.py_buffer(b"x" * 64)])
    table = pa.table({"g": good, "a": backwards, "b": past, "h": good})
    for v in ("v1", "v2"):
        with pytest.raises(cw.CorbelWickArrowError) as info:
            cw.fingerprint_arrow(table, v)
        assert "Decreasing offsets at row 1 of a Utf8 array" in str(info.value)
    swapped = table.select(["g", "b", "a", "h"])
    with pytest.raises(cw.CorbelWickArrowError) as info:
        cw.fingerprint_arrow(swapped, "v2")
    assert "View outside its data buffers at row 7 of a BinaryView array" in str(info.value)


def test_rows_of_a_long_column_are_counted_from_its_start():
    # A long string column is checked by ranges of rows; the error names the
    # row within the column.
    n = 400_000
    offsets = np.arange(n + 1, dtype=np.int32)
    offsets[200_001] = 0
    broken = pa.Array.from_buffers(pa.string(), n, [None, pa.py_buffer(offsets.tobytes()), pa.py_buffer(b"x" * n)])
    table = pa.table({"i": pa.array(range(n)), "s": broken, "t": pa.array(["x"] * n)})
    for v in ("v1", "v2"):
        with pytest.raises(cw.CorbelWickArrowError) as info:
            cw.fingerprint_arrow(table, v)
        assert "Decreasing offsets at row 200000 of a Utf8 array" in str(info.value)
