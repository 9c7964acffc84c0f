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

Then composite_unique over a string and an int64 column (a tenth of
composite_rows) just short of its budget, at 1 MiB, 256 KiB and 128 KiB,
as one batch, and in six batches beside two unique columns at 256 KiB and
1 MiB, against the same check at the default budget: a ratio below 1 is
what being short costs (mostly its runs' syncs: TMPDIR chooses the disk).

Then a key of an int64 and an int32 column over 10 million rows with few
repeats (row_count_hint given, default budget), whose one hinted set fits
the budget whole, against the same pyarrow group-by count.

Then row-count hints below the buffer a set has without them (0, 1, 10,
1000, as a caller's "unknown" or the rows of one file of many) on one
unique int64 column of 20,000 and 100,000 rows, through validate_arrow,
profile_arrow(distinct="exact") and suggest_arrow(infer_uniqueness=True);
the baseline is the same call without the hint: a ratio near 1 means the
hint costs nothing.

Then wide tables of 200 rows and 1,000 or 2,000 integer columns: every
column unique in a contract, a profile with exact distinct counts and a
draft with uniqueness, at the default budget; the baseline is pyarrow
counting the distinct values of every column (pc.count_distinct). Every
count must be given (no distinct_limited column) and the check must pass
without runs.

Last, the exact sets of one call sharing the memory budget: a synthetic
table shaped like the flights of a year of New York airports (3.4 million
rows by default: date parts, times, delays, carrier, flight, tail number,
origin, destination, an hour timestamp) under a contract with two
composite keys, three distinct counts and four references (carriers,
airports twice, planes: small reference tables), at the default budget,
with and without row_count_hint. The baseline is the same work in pyarrow
(two group-by counts, three distinct counts, four is_in lookups and the
distinct missing keys); both reports must be equal apart from their spill
and memory figures, and their counts equal pyarrow's.

    PYTHONPATH=build/dev python3 benchmarks/exact.py [int_rows] [string_rows] [composite_rows] [flights_rows] [--records]

(int_rows 0 skips the single columns and composite_rows 0 the composite
keys.)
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
FLIGHTS_ROWS = int(ARGS[3]) if len(ARGS) > 3 else 3_367_760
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


def tight_composite():
    rows = COMPOSITE_ROWS // 10
    rng = np.random.default_rng(4)
    table = pa.table({"s": pa.array([f"v{i}" for i in rng.permutation(rows)]), "k": pa.array(rng.integers(0, 100, rows))})
    key = {"composite_unique": [{"name": "c", "columns": ["s", "k"]}]}
    one = json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": key})
    beside = json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": key,
                         "columns": {"s": {"unique": True}, "k": {"unique": True}}})
    batches = (rows + 5) // 6
    cases = [("one batch", one, None, [1 << 20, 256 << 10, 128 << 10]),
             ("six batches, two unique columns", beside, batches, [1 << 20, 256 << 10])]
    for name, text, chunk, budgets in cases:
        def check(budget):
            source = table.to_reader(max_chunksize=chunk) if chunk else table
            return cw.validate_arrow(source, text, max_memory_bytes=budget)

        t_fit, fitting = best_of(lambda: check(512 << 20))
        for budget in budgets:
            seconds, report = best_of(lambda: check(budget))
            assert report["violation_count"] == fitting["violation_count"]
            label = f"{budget >> 20} MiB" if budget >= 1 << 20 else f"{budget >> 10} KiB"
            emit(f"composite_unique (s, k), {name}, {rows:,} rows, {label}", seconds, t_fit,
                 "the same at 512 MiB", rows)
            if not RECORDS:
                m = report["metrics"]
                print(f"composite_unique (s, k) {name} {rows:,} rows at {label}: {seconds:.3f} s,"
                      f" at 512 MiB {t_fit:.3f} s  ratio {t_fit / seconds:.2f}  runs {m['exact_runs']}")


def few_repeats_key():
    """An int64 and an int32 column whose pairs repeat in 1% of the rows."""
    rows = COMPOSITE_ROWS
    repeats = rows // 100
    rng = np.random.default_rng(33)
    k = np.arange(rows - repeats, dtype=np.int64) * 3 + rng.integers(0, 3, rows - repeats)
    k = np.concatenate([k, k[rng.integers(0, rows - repeats, repeats)]])
    rng.shuffle(k)
    table = pa.table({"a": k // 4 + 10**12, "b": (k % 4).astype(np.int32)})
    contract = json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": {
        "composite_unique": [{"name": "k", "columns": ["a", "b"]}]}})
    t_gb, groups = best_of(lambda: table.group_by(["a", "b"]).aggregate([([], "count_all")]).num_rows)
    (seconds, report), peak = peak_growth(
        lambda: best_of(lambda: cw.validate_arrow(table, contract, row_count_hint=rows)))
    assert report["violation_count"] == rows - groups, (report["violation_count"], rows - groups)
    emit(f"composite_unique (int64, int32), few repeats, {rows:,} rows, hinted", seconds, t_gb,
         "pyarrow group_by count", rows, peak)
    if not RECORDS:
        m = report["metrics"]
        print(f"composite_unique (int64, int32) few repeats {rows:,} rows, hint: {seconds:.3f} s"
              f"  pyarrow group_by: {t_gb:.3f} s  ratio {t_gb / seconds:.2f}"
              f"  peak mem {m['peak_memory_bytes'] / 2**20:.1f}Mi  runs {m['exact_runs']}")


SMALL_HINT_CALLS = {
    "validate_arrow unique": lambda t, **kw: cw.validate_arrow(t, CONTRACT, **kw),
    "profile_arrow exact": lambda t, **kw: cw.profile_arrow(t, distinct="exact", **kw),
    "suggest_arrow uniqueness": lambda t, **kw: cw.suggest_arrow(t, infer_uniqueness=True, **kw),
}


def small_hints():
    for rows in (20_000, 100_000):
        table = pa.table({"c": pa.array(np.arange(rows, dtype=np.int64))})
        for name, call in SMALL_HINT_CALLS.items():
            t_plain, plain = best_of(lambda: call(table))
            for hint in (0, 1, 10, 1000):
                seconds, hinted = best_of(lambda: call(table, row_count_hint=hint))
                if name.startswith("validate"):
                    assert hinted["metrics"]["exact_runs"] == plain["metrics"]["exact_runs"]
                    assert {**hinted, "metrics": None} == {**plain, "metrics": None}, (name, hint)
                else:
                    assert hinted == plain, (name, hint)
                emit(f"{name}, {rows:,} rows, row_count_hint={hint}", seconds, t_plain, "the same call without the hint",
                     rows)
                if not RECORDS:
                    print(f"{name:<26} {rows:>7,} rows  hint {hint:>4}: {seconds:.4f} s  without: {t_plain:.4f} s"
                          f"  ratio {t_plain / seconds:.2f}")


def wide_tables():
    rng = np.random.default_rng(1)
    full = pa.table({f"c{i}": pa.array(rng.integers(0, 1000, 200)) for i in range(2000)})
    for width in (1000, 2000):
        table = full.select(full.column_names[:width])
        t_pa, counts = best_of(lambda: [pc.count_distinct(table[c]).as_py() for c in table.column_names])
        contract = json.dumps({"version": "corbelwick.contract.v2",
                               "columns": {c: {"unique": True} for c in table.column_names}})
        seconds, report = best_of(lambda: cw.validate_arrow(table, contract))
        assert report["metrics"]["exact_runs"] == 0
        assert report["violation_count"] == sum(200 - c for c in counts)
        emit(f"unique on {width:,} columns of 200 rows", seconds, t_pa, "pc.count_distinct per column", 200)
        seconds_p, profile = best_of(lambda: cw.profile_arrow(table, distinct="exact"))
        assert [c["distinct_count"] for c in profile["columns"]] == counts
        emit(f"profile_arrow exact, {width:,} columns of 200 rows", seconds_p, t_pa, "pc.count_distinct per column",
             200)
        seconds_s, _ = best_of(lambda: cw.suggest_arrow(table, infer_uniqueness=True))
        emit(f"suggest_arrow uniqueness, {width:,} columns of 200 rows", seconds_s, t_pa,
             "pc.count_distinct per column", 200)
        if not RECORDS:
            print(f"{width:,} columns x 200 rows: unique check {seconds:.3f} s  profile {seconds_p:.3f} s"
                  f"  draft {seconds_s:.3f} s  pyarrow count_distinct {t_pa:.3f} s")


def flights_tables(rows):
    """(flights, [(name, reference table)]): rows drawn like the real ones;
    some tail numbers and destinations are missing from the reference
    tables, some tail numbers are null, and a few keys repeat."""
    rng = np.random.default_rng(17)
    carriers = np.array(["9E", "AA", "AS", "B6", "DL", "EV", "F9", "FL", "HA", "MQ", "OO", "UA", "US", "VX", "WN",
                         "YV"], dtype=object)
    letters = np.array(list("ABCDEFGHJKLMNPQRSTUVWXYZ"), dtype=object)
    faa = np.array(["".join(rng.choice(letters, 3)) for _ in range(1458)], dtype=object)
    faa = np.unique(faa)
    origins = np.array(["EWR", "JFK", "LGA"], dtype=object)
    dests = np.concatenate([faa[:101], np.array(["BQN", "SJU", "STT", "PSE"], dtype=object)])
    airports = np.unique(np.concatenate([faa, origins]))
    airports = airports[~np.isin(airports, ["BQN", "SJU", "STT", "PSE"])]
    tails = np.unique(np.array([f"N{rng.integers(100, 999)}{''.join(rng.choice(letters, 2))}" for _ in range(4100)],
                               dtype=object))
    planes = tails[: len(tails) * 82 // 100]

    day = rng.integers(0, 365, rows)
    date = np.datetime64("2013-01-01") + day.astype("timedelta64[D]")
    months = date.astype("datetime64[M]")
    month = (months.astype(np.int64) % 12 + 1).astype(np.int32)
    dom = ((date - months).astype(np.int64) + 1).astype(np.int32)
    hour = rng.integers(5, 24, rows)
    minute = rng.integers(0, 60, rows)
    sched = (hour * 100 + minute).astype(np.int32)
    dep_delay = np.round(rng.exponential(12.0, rows) - 5.0)
    dep_minutes = hour * 60 + minute + dep_delay.astype(np.int64)
    dep_time = ((dep_minutes // 60) % 24 * 100 + dep_minutes % 60).astype(np.int32)
    cancelled = rng.random(rows) < 0.025
    air_time = rng.integers(20, 600, rows).astype(np.float64)
    tailnum = tails[rng.integers(0, len(tails), rows)]
    tail_null = rng.random(rows) < 0.0075
    time_hour = (date.astype("datetime64[s]").astype(np.int64) + hour * 3600) * 1_000_000
    table = pa.table({
        "year": pa.array(np.full(rows, 2013, np.int32)),
        "month": pa.array(month),
        "day": pa.array(dom),
        "dep_time": pa.array(dep_time, mask=cancelled),
        "sched_dep_time": pa.array(sched),
        "dep_delay": pa.array(dep_delay, mask=cancelled),
        "arr_time": pa.array(((dep_time.astype(np.int64) + 200) % 2400).astype(np.int32), mask=cancelled),
        "arr_delay": pa.array(dep_delay + rng.normal(0, 10, rows).round(), mask=cancelled),
        "carrier": pa.array(carriers[rng.integers(0, len(carriers), rows)], pa.string()),
        "flight": pa.array(rng.integers(1, 8500, rows).astype(np.int32)),
        "tailnum": pa.array(tailnum, pa.string(), mask=tail_null),
        "origin": pa.array(origins[rng.integers(0, 3, rows)], pa.string()),
        "dest": pa.array(dests[rng.integers(0, len(dests), rows)], pa.string()),
        "air_time": pa.array(air_time, mask=cancelled),
        "distance": pa.array(air_time * 8.0),
        "hour": pa.array(hour.astype(np.float64)),
        "minute": pa.array(minute.astype(np.float64)),
        "time_hour": pa.array(time_hour, pa.timestamp("us", tz="America/New_York")),
    })
    references = [
        ("airlines", pa.table({"carrier": pa.array(carriers, pa.string()),
                               "name": pa.array([f"Airline {c}" for c in carriers])})),
        ("airports", pa.table({"faa": pa.array(airports, pa.string()),
                               "name": pa.array([f"Airport {a}" for a in airports])})),
        ("planes", pa.table({"tailnum": pa.array(planes, pa.string()),
                             "year": pa.array(rng.integers(1960, 2013, len(planes)))})),
    ]
    return table, references


FLIGHTS_CONTRACT = json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": {
    "composite_unique": [
        {"name": "flight_hour", "columns": ["time_hour", "carrier", "flight"]},
        {"name": "plane_departure", "columns": ["year", "month", "day", "tailnum", "sched_dep_time"]},
    ],
    "distinct_count": {"carrier": {"min": 1}, "tailnum": {"min": 1}, "dest": {"min": 1}},
    "references": [
        {"name": "carrier", "columns": ["carrier"], "reference": "airlines", "reference_columns": ["carrier"]},
        {"name": "origin", "columns": ["origin"], "reference": "airports", "reference_columns": ["faa"]},
        {"name": "dest", "columns": ["dest"], "reference": "airports", "reference_columns": ["faa"]},
        {"name": "plane", "columns": ["tailnum"], "reference": "planes", "reference_columns": ["tailnum"]},
    ],
}})


def flights_with_pyarrow(table, references):
    """The contract's figures: duplicate rows of each key, distinct counts,
    distinct missing keys of each reference."""
    rows = table.num_rows
    duplicates = [rows - table.group_by(keys).aggregate([([], "count_all")]).num_rows
                  for keys in (["time_hour", "carrier", "flight"],
                               ["year", "month", "day", "tailnum", "sched_dep_time"])]
    distinct = [pc.count_distinct(table[c], mode="all").as_py() for c in ("carrier", "tailnum", "dest")]
    bound = dict(references)
    missing = []
    for column, name, ref_column in (("carrier", "airlines", "carrier"), ("origin", "airports", "faa"),
                                     ("dest", "airports", "faa"), ("tailnum", "planes", "tailnum")):
        keys = pc.drop_null(table[column])
        absent = pc.filter(keys, pc.invert(pc.is_in(keys, value_set=bound[name][ref_column])))
        missing.append(len(pc.unique(absent)))
    return duplicates, distinct, missing


def flights():
    rows = FLIGHTS_ROWS
    table, references = flights_tables(rows)
    t_pa, (duplicates, distinct, missing) = best_of(lambda: flights_with_pyarrow(table, references))
    work = "flights contract (2 keys, 3 distinct counts, 4 references)"
    reports = {}
    for setting, kwargs in (("no hint", {}), ("hinted", {"row_count_hint": rows})):
        try:
            (seconds, report), peak = peak_growth(lambda: best_of(
                lambda: cw.validate_arrow(table, FLIGHTS_CONTRACT, references=references, **kwargs)))
        except cw.ResourceLimitError as e:
            if not RECORDS:
                print(f"{work}, {setting}: refused: {e}")
            continue
        reports[setting] = report
        results = {r["name"]: r["missing_distinct_keys"] for r in report["references"]}
        assert [results[n] for n in ("carrier", "origin", "dest", "plane")] == missing, (results, missing)
        below = sum(d < 1 for d in distinct)  # distinct counts under their minimum of 1
        assert report["violation_count"] == sum(duplicates) + sum(missing) + below, report["violation_count"]
        emit(f"{work}, {setting}", seconds, t_pa, "pyarrow group_by, count_distinct, is_in", rows, peak)
        if not RECORDS:
            m = report["metrics"]
            print(f"{work}, {setting}: {seconds:.2f} s  pyarrow: {t_pa:.2f} s  peak mem "
                  f"{m['peak_memory_bytes'] / 2**20:.1f}Mi  spill {m['spill_bytes'] / 2**20:.1f}Mi  "
                  f"runs {m['exact_runs']}  rows {rows:,}")
    if len(reports) == 2:
        plain, hinted = ({k: v for k, v in r.items() if k != "metrics"} for r in reports.values())
        assert plain == hinted, "the hint changed the report"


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
    if INT_ROWS:
        main()
    if COMPOSITE_ROWS:
        composite()
        tight_composite()
        few_repeats_key()
    small_hints()
    wide_tables()
    flights()
