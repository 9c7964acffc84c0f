"""Findings past the sample: once the retained findings are full (or the
sample is 0), the kernels count the rest of a column in bulk instead of cell
by cell. The counted total and the kept findings must be exactly what the
cell-by-cell walk gives: the report with a sample large enough to keep every
finding is the oracle, and pyarrow.compute checks its totals.

The tables put the point where the sample fills at the start, inside and at
the end of 1024-cell blocks, in batches that start and end inside blocks,
in sliced arrays whose bitmaps do not start on a byte, with nulls among
failing values."""

import json
import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import _corbelwick as cw

ROWS = 5000


def contract(columns, row_rules=None):
    doc = {"version": "corbelwick.contract.v2", "columns": columns, "max_findings": 1_000_000}
    if row_rules:
        doc["row_rules"] = row_rules
    return json.dumps(doc)


def sliced(array, start):
    """The array shifted by `start` cells, so that its offset is not 0."""
    pad = pa.array([None] * start, array.type)
    return pa.concat_arrays([pad, array]).slice(start)


def make_table(seed, fail_fraction, null_fraction, offset):
    rng = np.random.default_rng(seed)
    n = ROWS
    ints = rng.integers(0, 100, n)
    ints[rng.random(n) < fail_fraction] = 500
    floats = rng.uniform(0, 1, n)
    floats[rng.random(n) < fail_fraction / 2] = -1.0
    floats[rng.random(n) < fail_fraction / 2] = np.nan
    codes = np.array(["ab", "cd", "ef", "toolong", "x"], dtype=object)
    weights = [(1 - fail_fraction) / 3] * 3 + [fail_fraction / 2] * 2
    text = codes[rng.choice(len(codes), n, p=weights)]
    nulls = rng.random(n) < null_fraction
    columns = {
        "i": pa.array(ints, pa.int64(), mask=nulls),
        "u": pa.array(ints.astype(np.uint16), pa.uint16(), mask=np.roll(nulls, 7)),
        "f": pa.array(floats, pa.float64(), mask=np.roll(nulls, 3)),
        "s": pa.array(text, pa.string(), mask=np.roll(nulls, 11)),
        "v": pa.array(text, pa.string_view(), mask=np.roll(nulls, 5)),
        "n": pa.array(ints, pa.int32(), mask=np.roll(nulls, 13)),
        "limit": pa.array(np.full(n, 90), pa.int64()),
    }
    if offset:
        columns = {k: sliced(a, offset) for k, a in columns.items()}
    return pa.table(columns)


CONTRACT = contract(
    {
        "i": {"not_null": True, "min": 0, "max": 99},
        "u": {"max": 99},
        "f": {"not_null": True, "min": 0, "max": 1},
        "s": {"not_null": True, "allowed": ["ab", "cd", "ef"], "max_length": 2},
        "v": {"pattern": "^[a-f]{2}$", "min_length": 2, "max_length": 2},
        "n": {"not_null": True},
    },
    [{"name": "below_limit", "compare": {"left": {"column": "i"}, "op": "lt", "right": {"column": "limit"}}}],
)

LENGTHS_ONLY = contract({"s": {"not_null": True, "min_length": 2, "max_length": 2}})


def batches(table, sizes):
    out, start = [], 0
    for size in sizes:
        if start >= table.num_rows:
            break
        out.append(table.slice(start, size))
        start += size
    if start < table.num_rows:
        out.append(table.slice(start))
    return pa.Table.from_batches([b for t in out for b in t.to_batches()], schema=table.schema)


TABLES = {
    "one batch, 30% fail, 10% null": (make_table(1, 0.3, 0.1, 0), [ROWS]),
    "batches inside blocks, sliced": (make_table(2, 0.3, 0.2, 5), [700, 1500, 1, 2049, 3]),
    "all fail, many nulls": (make_table(3, 1.0, 0.5, 3), [1024, 1023, 1025]),
    "rare failures": (make_table(4, 0.001, 0.001, 0), [4096, 904]),
}

SAMPLES = [0, 1, 7, 100, 1023, 1024, 1500, 4000]


@pytest.mark.parametrize("name", list(TABLES))
@pytest.mark.parametrize("text", [CONTRACT, LENGTHS_ONLY], ids=["all rules", "lengths only"])
def test_counted_findings_equal_the_cell_by_cell_walk(name, text):
    table, sizes = TABLES[name]
    table = batches(table, sizes)
    full = cw.validate_arrow(table, text, max_samples=100000)
    assert not full["truncated"]
    everything = full["findings"]
    assert len(everything) == full["violation_count"]
    for samples in SAMPLES:
        report = cw.validate_arrow(table, text, max_samples=samples)
        assert report["violation_count"] == full["violation_count"], samples
        assert report["findings"] == everything[:samples], samples
        assert report["truncated"] == (samples < len(everything))
        assert report["evaluated_columns"] == full["evaluated_columns"]


def test_counted_totals_match_pyarrow_compute():
    table = batches(make_table(5, 0.3, 0.15, 6), [333, 2000, 1024])
    report = cw.validate_arrow(table, CONTRACT, max_samples=0)

    def count(mask):
        return pc.sum(pc.fill_null(mask, False)).as_py() or 0

    i, u, f, s, v, n = (table[c] for c in "iufsvn")
    v = v.cast(pa.string())  # pyarrow.compute has no regex kernel for views
    expected = (
        count(pc.is_null(i)) + count(pc.less(i, 0)) + count(pc.greater(i, 99))
        + count(pc.greater(u, 99))
        + count(pc.is_null(f)) + count(pc.is_nan(f)) + count(pc.less(f, 0.0)) + count(pc.greater(f, 1.0))
        + count(pc.is_null(s)) + count(pc.and_(pc.is_valid(s), pc.invert(pc.is_in(s, value_set=pa.array(["ab", "cd", "ef"])))))
        + count(pc.greater(pc.utf8_length(s), 2))
        + count(pc.invert(pc.match_substring_regex(v, "^[a-f]{2}$")))
        + count(pc.less(pc.utf8_length(v), 2)) + count(pc.greater(pc.utf8_length(v), 2))
        + count(pc.is_null(n))
        + count(pc.invert(pc.less(i, table["limit"])))
    )
    assert report["violation_count"] == expected
    assert report["findings"] == [] and report["truncated"]


def test_every_dispatch_level_gives_the_same_reports():
    # The suite runs once per level in CI; this also compares the levels
    # directly, each in an interpreter of its own.
    table = batches(make_table(6, 0.3, 0.1, 2), [1000, 3000])
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as w:
        w.write_table(table)
    code = (
        "import json, sys, pyarrow as pa, _corbelwick as cw, _corbelwick_testing as testing\n"
        "t = pa.ipc.open_stream(sys.stdin.buffer.read()).read_all()\n"
        f"text = {CONTRACT!r}\n"
        "out = [testing.hook('simd_level')]\n"
        "for k in (0, 5, 100000):\n"
        "    r = cw.validate_arrow(t, text, max_samples=k)\n"
        "    out.append([r['violation_count'], r['findings'], r['evaluated_columns']])\n"
        "out.append(cw.fingerprint_arrow(t, version='v2'))\n"
        "print(json.dumps(out))\n"
    )
    results = {}
    for level in ("baseline", "avx2", "avx512"):
        env = dict(os.environ, CORBELWICK_SIMD=level, PYTHONPATH=os.pathsep.join(sys.path))
        proc = subprocess.run([sys.executable, "-c", code], input=sink.getvalue().to_pybytes(), env=env,
                              capture_output=True, check=True)
        got = json.loads(proc.stdout)
        results[got[0]] = got[1:]
    assert "baseline" in results
    first = next(iter(results.values()))
    assert all(r == first for r in results.values())
