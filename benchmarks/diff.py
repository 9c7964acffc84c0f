"""diff_arrow against a join-based diff in polars (and datacompy, if present).

Two datasets of 10 million rows and 10 columns (an int64 key, ints, floats,
short and longer strings, a timestamp, a boolean, a date): `after` drops
0.5% of the rows, adds 0.5% new keys and changes one cell in 1% of the
rest. Timed in the same run on the same tables:

- diff_arrow in memory (spill="never", with a memory limit that holds both
  sides) and spilled (spill="auto" without hints, the default 512 MiB
  memory limit);
- without a row count given, the in-memory diff against polars at 1 and 5
  million rows as well (the same 10 columns);
- the diff without hints (spilled) against the same diff with the three
  hints (in memory) at 1,000 to 400,000 rows: the fixed cost of the spilled
  diff's 128 partition files, which the README gives;
- spill="never" against the spilled diff its estimate chooses, on 200,000
  rows a side of an int64 id and 20 int64 columns, with the hints (the case
  docs/analyses.md gives);
- the in-memory diff of a million rows (or the row count given, if fewer)
  of nested cells (a list of structs of a name and a list of ints, and a
  map) read in batches of 10,000 rows, which it copies as it reads them,
  against polars;
- a polars diff: a full join on the key, then per column a null-aware
  inequality, giving the added, removed and changed keys with the changed
  columns;
- datacompy's PandasCompare, when datacompy can be imported. Its own pins
  (polars<1.45) conflict with the test suite's polars, so it is installed
  apart: pip install --no-deps -r benchmarks/requirements-datacompy.txt

The script prints each time, the ratios (baseline time / diff_arrow time,
above 1 when diff_arrow is faster), the peak memory and temporary storage
from the metrics, and the peak resident memory of the process.

    PYTHONPATH=build/dev python3 benchmarks/diff.py [rows] [--no-datacompy]

The spilled diff writes about 270 bytes per row per side to $TMPDIR (about
5.5 GB at 10 million rows); its max_temp_bytes is raised to fit.
"""

import gc
import resource
import sys
import time

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc

import _corbelwick as cw
from _common import ARGS, best_of as best_of_runs, emit

ROWS = int(ARGS[0]) if ARGS else 10_000_000
# Smaller in-memory cases, run before the main one when no row count is given.
SMALL_ROWS = [] if ARGS else [1_000_000, 5_000_000]
WITH_DATACOMPY = "--no-datacompy" not in sys.argv
REPEAT = 2


def best_of(fn, repeat=REPEAT):
    return best_of_runs(fn, repeat)


COLUMNS = ["qty", "price", "name", "ts", "flag", "code", "note", "score", "day"]


def make_tables(n):
    rng = np.random.default_rng(11)
    words = pa.array(["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"])
    note_ids = pa.array(rng.integers(0, 10**9, n))
    cols = {
        "id": np.arange(n, dtype=np.int64),
        "qty": rng.integers(0, 1000, n, dtype=np.int64),
        "price": rng.uniform(0, 500, n),
        "name": pc.take(words, pa.array(rng.integers(0, 8, n))),
        "ts": pa.array(rng.integers(1_600_000_000_000_000, 1_700_000_000_000_000, n), pa.timestamp("us")),
        "flag": rng.random(n) < 0.5,
        "code": rng.integers(0, 1 << 30, n, dtype=np.int32),
        "note": pc.binary_join_element_wise("note-", pc.cast(note_ids, pa.string()), ""),
        "score": rng.normal(0, 1, n),
        "day": pa.array(rng.integers(18000, 20000, n, dtype=np.int32), pa.date32()),
    }
    before = pa.table({k: pa.array(v) if isinstance(v, np.ndarray) else v for k, v in cols.items()})

    # after: 0.5% removed, 1% of the rest with one cell changed, 0.5% added.
    keep = rng.random(n) >= 0.005
    after = before.filter(pa.array(keep))
    m = after.num_rows
    changed = rng.random(m) < 0.01
    which = rng.integers(0, len(COLUMNS), m)
    out = {"id": after["id"]}
    for j, name in enumerate(COLUMNS):
        col = after[name].combine_chunks()
        mask = pa.array(changed & (which == j))
        if pa.types.is_string(col.type):
            new = pc.binary_join_element_wise(col, "x", "")
        elif pa.types.is_boolean(col.type):
            new = pc.invert(col)
        elif pa.types.is_floating(col.type):
            new = pc.add(col, 1.0)
        elif pa.types.is_timestamp(col.type) or pa.types.is_date(col.type):
            storage = pa.int64() if pa.types.is_timestamp(col.type) else pa.int32()
            new = pc.add(col.view(storage), pa.scalar(1, storage)).view(col.type)
        else:
            new = pc.add(col, pa.scalar(1, col.type))
        out[name] = pc.if_else(mask, new, col)
    after = pa.table(out)
    added = before.slice(0, n // 200)
    added = added.set_column(0, "id", pc.add(added["id"], n))
    after = pa.concat_tables([after, added]).combine_chunks()
    return before.combine_chunks(), after


NESTED_COLUMNS = ["items", "tags"]
NESTED_ROWS = 1_000_000
NESTED_BATCH = 10_000


def nested_columns(item_count, name_at, count_len, count_base, tag):
    """Per row `item_count` structs of a name (a word from `name_at` on) and
    `count_len` ints from `count_base`, and a map of two tags."""
    words = pa.array(["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"])
    n = len(item_count)
    row = np.repeat(np.arange(n), item_count)
    item_offsets = np.concatenate([[0], np.cumsum(item_count)]).astype(np.int32)
    nth = np.arange(len(row)) - item_offsets[:-1][row]
    lens = count_len[row]
    count_offsets = np.concatenate([[0], np.cumsum(lens)]).astype(np.int32)
    counts = np.repeat(count_base[row], lens) + (np.arange(count_offsets[-1]) - np.repeat(count_offsets[:-1], lens))
    structs = pa.StructArray.from_arrays(
        [pc.take(words, pa.array((name_at[row] + nth) % 8)), pa.ListArray.from_arrays(count_offsets, pa.array(counts))],
        ["name", "counts"])
    keys = pa.array(np.tile(np.array(["kind", "size"], dtype=object), n), pa.string())
    values = pa.array(np.stack([tag, tag % 7], axis=1).reshape(-1))
    return {"items": pa.ListArray.from_arrays(item_offsets, structs),
            "tags": pa.MapArray.from_arrays(pa.array(np.arange(0, 2 * n + 1, 2, dtype=np.int32)), keys, values)}


def make_nested_tables(n):
    """Two sides of n rows keyed by id whose cells are nested: `items` a list
    of one to three structs (a name and up to five ints), `tags` a map of two
    entries. `after` drops 0.5% of the rows, adds 0.5% new keys and changes
    one of the two cells in 1% of the rest."""
    rng = np.random.default_rng(12)
    rows = {"item_count": rng.integers(1, 4, n), "name_at": rng.integers(0, 8, n), "count_len": rng.integers(0, 6, n),
            "count_base": rng.integers(0, 1000, n), "tag": rng.integers(0, 10**6, n)}
    keep = rng.random(n) >= 0.005
    changed = (rng.random(n) < 0.01) & keep
    which = rng.integers(0, 2, n)
    after_rows = {k: v.copy() for k, v in rows.items()}
    after_rows["count_base"][changed & (which == 0)] += 1
    after_rows["tag"][changed & (which == 1)] += 1
    added = np.arange(n // 200)
    ids = np.concatenate([np.arange(n)[keep], added + n])
    after_rows = {k: np.concatenate([v[keep], rows[k][added]]) for k, v in after_rows.items()}
    before = pa.table({"id": np.arange(n), **nested_columns(**rows)})
    after = pa.table({"id": ids, **nested_columns(**after_rows)})
    return before, after


def batches_of(table, rows):
    """`table` in batches of `rows` rows, each holding its own buffers (as a
    producer that makes them one by one gives them)."""
    return [pa.record_batch([pa.concat_arrays([c]) for c in b.columns], schema=table.schema)
            for b in table.to_batches(max_chunksize=rows)]


def polars_diff(before, after, columns=COLUMNS):
    b = pl.from_arrow(before)
    a = pl.from_arrow(after)
    j = b.join(a, on="id", how="full", suffix="_after", coalesce=False)
    added = j.filter(pl.col("id").is_null()).select(pl.col("id_after").alias("id"))
    removed = j.filter(pl.col("id_after").is_null()).select("id")
    both = j.filter(pl.col("id").is_not_null() & pl.col("id_after").is_not_null())
    differs = both.select(
        "id", *[pl.col(c).ne_missing(pl.col(c + "_after")).alias(c) for c in columns]
    ).filter(pl.any_horizontal(columns))
    return added.height, removed.height, differs.height


def datacompy_diff(before, after):
    import datacompy

    b = before.to_pandas()
    a = after.to_pandas()
    c = datacompy.PandasCompare(b, a, join_columns="id")
    return len(c.df2_unq_rows), len(c.df1_unq_rows), len(c.all_mismatch())



def counts(r):
    return r["added_count"], r["removed_count"], r["changed_count"]


def in_memory_case(rows):
    """The in-memory diff against the polars diff at `rows` rows."""
    before, after = make_tables(rows)
    big = 1 << 40
    t_mem, r_mem = best_of(lambda: cw.diff_arrow(before, after, ["id"], spill="never", max_memory_bytes=big),
                           repeat=5)
    t_pl, r_pl = best_of(lambda: polars_diff(before, after), repeat=5)
    assert counts(r_mem) == r_pl, (counts(r_mem), r_pl)
    print(f"{rows:,} rows: diff_arrow in memory {t_mem:.3f} s, polars join diff {t_pl:.3f} s, "
          f"ratio {t_pl / t_mem:.2f}")
    emit(f"diff, in memory, {rows // 1_000_000}M rows x 10 columns", t_mem, t_pl, "polars join diff", rows)


def nested_case(rows):
    """The in-memory diff of nested cells read in batches of NESTED_BATCH
    rows (copied as they are read), against the polars diff of the tables."""
    before, after = make_nested_tables(rows)
    before_batches, after_batches = batches_of(before, NESTED_BATCH), batches_of(after, NESTED_BATCH)

    def ours():
        return cw.diff_arrow(pa.RecordBatchReader.from_batches(before.schema, before_batches),
                             pa.RecordBatchReader.from_batches(after.schema, after_batches), ["id"], spill="never",
                             max_memory_bytes=1 << 40)

    t_mem, r_mem = best_of(ours, repeat=5)
    t_pl, r_pl = best_of(lambda: polars_diff(before, after, NESTED_COLUMNS), repeat=5)
    assert counts(r_mem) == r_pl, (counts(r_mem), r_pl)
    print(f"{rows:,} rows of nested cells in batches of {NESTED_BATCH:,}: diff_arrow in memory {t_mem:.3f} s "
          f"(peak memory (metrics) {r_mem['metrics']['peak_memory_bytes'] / 2**20:,.0f} MiB), "
          f"polars join diff {t_pl:.3f} s, ratio {t_pl / t_mem:.2f}")
    emit(f"diff, in memory, nested cells in batches of {NESTED_BATCH:,}", t_mem, t_pl, "polars join diff", rows)


# Rows of the small diffs, spilled against hinted: the spilled diff makes,
# syncs and removes its 128 partition files whatever its size, so its time
# on small inputs is mostly that fixed cost (TMPDIR chooses the disk).
SMALL_DIFF_ROWS = [1_000, 10_000, 100_000, 400_000]


def small_spilled_cases():
    """The diff without hints (spilled) against the same diff with the three
    hints (in memory), at a few small sizes."""
    for rows in SMALL_DIFF_ROWS:
        before, after = make_tables(rows)
        hints = {"before_row_count_hint": before.num_rows, "after_row_count_hint": after.num_rows,
                 "input_bytes_hint": before.nbytes + after.nbytes}
        # A budget that holds both sides in memory, for both calls.
        big = 1 << 40
        t_hinted, r_hinted = best_of(lambda: cw.diff_arrow(before, after, ["id"], max_memory_bytes=big, **hints),
                                     repeat=5)
        t_spilled, r_spilled = best_of(lambda: cw.diff_arrow(before, after, ["id"], max_memory_bytes=big), repeat=5)
        assert counts(r_hinted) == counts(r_spilled)
        assert r_spilled["metrics"]["partitions"] == 64 and r_hinted["metrics"]["partitions"] == 0
        print(f"{rows:,} rows: spilled {t_spilled:.4f} s, hinted (in memory) {t_hinted:.4f} s, "
              f"spilled / hinted {t_spilled / t_hinted:.1f}")
        emit(f"diff, spilled (no hints), {rows:,} rows", t_spilled, t_hinted, "the same diff with the three hints",
             rows)


def never_against_estimate():
    """200,000 rows a side of an id and 20 int64 columns, hinted: the
    estimate (505,600,000 bytes) says the sides do not fit three quarters
    of the default budget, so the diff spills, while spill="never" fits and
    runs in memory."""
    rng = np.random.default_rng(5)
    rows = 200_000
    values = rng.integers(0, 1 << 40, (20, rows + 1_000))
    # After: the ids shifted by 1,000 (as many added and removed), and one
    # cell in a hundred changed.
    changed = values.copy()
    changed[0, rng.random(rows + 1_000) < 0.01] += 1
    before = pa.table({"id": np.arange(rows), **{f"c{j}": values[j, :rows] for j in range(20)}})
    after = pa.table({"id": np.arange(1_000, rows + 1_000), **{f"c{j}": changed[j, 1_000:] for j in range(20)}})
    hints = {"before_row_count_hint": before.num_rows, "after_row_count_hint": after.num_rows,
             "input_bytes_hint": before.nbytes + after.nbytes}
    t_auto, r_auto = best_of(lambda: cw.diff_arrow(before, after, ["id"], **hints), repeat=3)
    t_never, r_never = best_of(lambda: cw.diff_arrow(before, after, ["id"], spill="never", **hints), repeat=3)
    assert counts(r_auto) == counts(r_never)
    assert r_auto["metrics"]["partitions"] == 64 and r_never["metrics"]["partitions"] == 0
    print(f"{rows:,} rows x 20 int64, hinted: spilled by the estimate {t_auto:.3f} s, spill='never' {t_never:.3f} s, "
          f"ratio {t_auto / t_never:.1f}")
    emit("diff, spill='never', 200,000 rows x 20 int64", t_never, t_auto, "the same diff spilled by its estimate",
         rows)


def main():
    small_spilled_cases()
    never_against_estimate()
    nested_case(min(ROWS, NESTED_ROWS))
    for rows in SMALL_ROWS:
        in_memory_case(rows)
    t0 = time.perf_counter()
    before, after = make_tables(ROWS)
    print(f"rows: {ROWS:,} before, {after.num_rows:,} after, 10 columns "
          f"({before.nbytes / 2**20:.0f} MiB + {after.nbytes / 2**20:.0f} MiB); made in {time.perf_counter() - t0:.1f} s")

    def rss():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**10

    base = rss()
    big = 1 << 40
    t_mem, r_mem = best_of(lambda: cw.diff_arrow(before, after, ["id"], spill="never", max_memory_bytes=big))
    rss_mem = rss()
    t_spill, r_spill = best_of(lambda: cw.diff_arrow(before, after, ["id"], max_temp_bytes=big))
    rss_spill = rss()
    t_pl, r_pl = best_of(lambda: polars_diff(before, after))
    assert counts(r_mem) == counts(r_spill) == r_pl, (counts(r_mem), counts(r_spill), r_pl)
    assert r_mem["added_keys"] == r_spill["added_keys"] and r_mem["changed"] == r_spill["changed"]

    print(f"events: {r_mem['added_count']:,} added, {r_mem['removed_count']:,} removed, "
          f"{r_mem['changed_count']:,} changed")
    print(f"diff_arrow in memory: {t_mem:.3f} s  peak memory (metrics) {r_mem['metrics']['peak_memory_bytes'] / 2**20:,.0f} MiB")
    print(f"diff_arrow spilled:   {t_spill:.3f} s  peak memory (metrics) "
          f"{r_spill['metrics']['peak_memory_bytes'] / 2**20:,.0f} MiB, "
          f"peak temporary storage {r_spill['metrics']['peak_temp_bytes'] / 2**20:,.0f} MiB")
    print(f"polars join diff:     {t_pl:.3f} s")
    print(f"ratio polars / in memory: {t_pl / t_mem:.2f}   polars / spilled: {t_pl / t_spill:.2f}")
    emit("diff, in memory", t_mem, t_pl, "polars join diff", ROWS)
    emit("diff, spilled (64 partitions)", t_spill, t_pl, "polars join diff", ROWS)
    if WITH_DATACOMPY:
        try:
            import datacompy  # noqa: F401
        except ImportError:
            print("datacompy: not installed (pip install --no-deps -r benchmarks/requirements-datacompy.txt)")
        else:
            t_dc, r_dc = best_of(lambda: datacompy_diff(before, after), repeat=1)
            assert r_dc == r_pl, (r_dc, r_pl)
            print(f"datacompy PandasCompare: {t_dc:.3f} s")
            emit("diff, in memory", t_mem, t_dc, "datacompy", ROWS)
            print(f"ratio datacompy / in memory: {t_dc / t_mem:.2f}   datacompy / spilled: {t_dc / t_spill:.2f}")
    print(f"peak resident memory: {base:,.0f} MiB with the tables, {rss_mem:,.0f} MiB after the in-memory diff, "
          f"{rss_spill:,.0f} MiB after the spilled diff")


if __name__ == "__main__":
    main()
