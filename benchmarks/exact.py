"""Exact sets: unique columns against pyarrow.compute.unique, and
composite_unique against a pyarrow group-by count.

Two columns, each checked with a contract holding only `unique`:
  * 20 million int64 values drawn from 1 million distinct values;
  * 5 million short strings drawn from 1 million distinct values.

Each column runs under four settings:
  * defaults     - the default limits, no row-count hint: the state spills a
                   sorted run whenever its default buffer (65536 entries,
                   16384 for strings) fills, and compacts 32 runs into one;
  * defaults+hint - the default limits with row_count_hint = rows, so that the
                   buffer is sized to the data as far as memory allows;
  * 64 MiB       - max_memory_bytes = 64 MiB and the hint;
  * small memory - max_memory_bytes = 16 MiB (and the hint): the buffers
                   halve until they fit and the data goes through run files.

For each the script prints rows per second, the report's peak memory, spill
bytes and run count, and the time pyarrow.compute.unique (a hash table in
memory) takes for the same column in the same run, as a ratio (pyarrow time
/ unique check time; above 1 when the unique check is faster). Every run is
checked against pyarrow's count: duplicates = rows - distinct.

Then composite_unique over two int64 columns (10 million rows by default,
with row_count_hint) against a pyarrow group-by count of the same pairs;
the duplicate rows are checked against it.

    PYTHONPATH=build/dev python3 benchmarks/exact.py [int_rows] [string_rows] [composite_rows] [--records]
"""

import json
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _corbelwick as cw

from _common import ARGS, RECORDS, best_of, emit, peak_growth

INT_ROWS = int(ARGS[0]) if len(ARGS) > 0 else 20_000_000
STRING_ROWS = int(ARGS[1]) if len(ARGS) > 1 else 5_000_000
DISTINCT = 1_000_000
COMPOSITE_ROWS = int(ARGS[2]) if len(ARGS) > 2 else 10_000_000
SMALL_MEMORY = 16 * 1024 * 1024

CONTRACT = json.dumps({"version": "corbelwick.contract.v1", "columns": {"c": {"unique": True}}})


def tables():
    rng = np.random.default_rng(11)
    ints = rng.integers(0, DISTINCT, INT_ROWS, dtype=np.int64)
    words = np.array([f"u{i:07d}" for i in range(DISTINCT)], dtype=object)
    strings = pa.array(words[rng.integers(0, DISTINCT, STRING_ROWS)], pa.string())
    return {
        f"int64 ({INT_ROWS:,} rows)": pa.table({"c": pa.array(ints)}),
        f"string ({STRING_ROWS:,} rows)": pa.table({"c": strings}),
    }


COMPOSITE = json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": {
    "composite_unique": [{"name": "pair", "columns": ["k1", "k2"]}]}})


def composite():
    rng = np.random.default_rng(13)
    rows = COMPOSITE_ROWS
    table = pa.table({"k1": pa.array(rng.integers(0, 3000, rows)), "k2": pa.array(rng.integers(0, 3000, rows))})
    t_gb, groups = best_of(lambda: table.group_by(["k1", "k2"]).aggregate([([], "count_all")]).num_rows)
    (seconds, report), peak = peak_growth(
        lambda: best_of(lambda: cw.validate_arrow(table, COMPOSITE, row_count_hint=rows)))
    assert report["violation_count"] == rows - groups, (report["violation_count"], rows - groups)
    emit(f"composite_unique (k1, k2), {rows:,} rows, hinted", seconds, t_gb, "pyarrow group_by count", rows, peak)
    if not RECORDS:
        m = report["metrics"]
        print(f"composite_unique (k1, k2) {rows:,} rows, hint: {seconds:.3f} s  pyarrow group_by: {t_gb:.3f} s"
              f"  ratio {t_gb / seconds:.2f}  peak mem {m['peak_memory_bytes'] / 2**20:.1f}Mi"
              f"  spill {m['spill_bytes'] / 2**20:.1f}Mi  runs {m['exact_runs']}")


def main():
    if not RECORDS:
        print(f"{'column':<26} {'setting':<14} {'rows/s':>12} {'peak mem':>10} {'spill':>10} {'runs':>5}"
          f" {'pc time':>8} {'ratio':>6}")
    for name, table in tables().items():
        rows = table.num_rows
        column = table.column("c")
        pc_seconds, distinct = best_of(lambda: len(pc.unique(column)))
        settings = {
            "defaults": {},
            "defaults+hint": {"row_count_hint": rows},
            "64 MiB+hint": {"row_count_hint": rows, "max_memory_bytes": 64 * 1024 * 1024},
            "small memory": {"row_count_hint": rows, "max_memory_bytes": SMALL_MEMORY},
        }
        for setting, kwargs in settings.items():
            (seconds, report), peak = peak_growth(
                lambda: best_of(lambda: cw.validate_arrow(table, CONTRACT, **kwargs), repeat=1))
            assert report["violation_count"] == rows - distinct, (report["violation_count"], rows - distinct)
            m = report["metrics"]
            emit(f"unique {name}, {setting}", seconds, pc_seconds, "pc.unique", rows, peak)
            if RECORDS:
                continue
            print(f"{name:<26} {setting:<14} {rows / seconds:>12,.0f} {m['peak_memory_bytes'] / 2**20:>8.1f}Mi"
                  f" {m['spill_bytes'] / 2**20:>8.1f}Mi {m['exact_runs']:>5} {pc_seconds:>7.3f}s"
                  f" {pc_seconds / seconds:>6.2f}")


if __name__ == "__main__":
    main()
    composite()
