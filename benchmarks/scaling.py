"""How a check's time and temporary storage grow with the rows: exact sets
against column rules, on a flights-like table tiled to size.

The base table has the columns and types of a year of flights departing
three airports (336,776 rows, made up from a fixed seed: dates, scheduled
and actual times, delays, carrier, flight number, tail number, origin,
destination, distance, ...). It is tiled to each size (the year moves on by
one per tile, so that the tiles do not repeat each other's keys); the tiles
share the base table's buffers, so the table costs little memory.

Each size runs:
  * exact sets, hinted   - the whole contract: a composite_unique key of
                           7 columns, three distinct_count rules, one
                           reference (tail numbers against a table of 3,322
                           planes) and the column rules, with row_count_hint;
  * exact sets, no hint  - the same contract without the hint;
  * column rules alone   - not_null, bounds, allowed values and patterns
                           (no exact set), in ns per row.
Then, at the middle size with the hint, composite_unique alone over a key of
2, 4 and 7 columns (how the cost grows with the key's width).

For each case the script prints the wall time, the report's peak temporary
storage (`metrics.peak_temp_bytes`: the most held on disk at once), the
bytes the call wrote (the process's `wchar` in /proc/self/io before and
after the call: sorted runs and their merged rewrites), the report's
`spill_bytes` and `exact_runs`. A call refused by a limit is shown as
refused, with the time it took to fail. The baseline is pyarrow in memory
in the same run: a group-by count of the key, count_distinct and is_in for
the exact sets, pyarrow.compute comparisons for the column rules; both
sides' counts are compared.

    PYTHONPATH=build/dev python3 benchmarks/scaling.py [rows ...] [--large] [--records]

Sizes default to 1, 3 and 10 million rows; --large adds 30 million. Given
rows replace the default sizes. docs/costs.md tabulates the output.
"""

import json
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _corbelwick as cw

from _common import ARGS, RECORDS, emit

SIZES = [int(a) for a in ARGS] or [1_000_000, 3_000_000, 10_000_000] + ([30_000_000] if "--large" in sys.argv else [])
BASE_ROWS = 336_776
PLANES = 3_322
CARRIERS = ["UA", "B6", "EV", "DL", "AA", "MQ", "US", "9E", "WN", "VX", "FL", "AS", "F9", "YV", "HA", "OO"]
ORIGINS = ["EWR", "JFK", "LGA"]
KEY = ["year", "month", "day", "sched_dep_time", "carrier", "flight", "origin"]


def base_tables():
    rng = np.random.default_rng(2013)
    n = BASE_ROWS
    letters = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    dests = np.unique(np.char.add(np.char.add(letters[rng.integers(0, 26, 300)], letters[rng.integers(0, 26, 300)]),
                                  letters[rng.integers(0, 26, 300)]))[:105]
    tails = np.unique(np.char.add(np.char.add("N", rng.integers(100, 99999, 6000).astype(str)),
                                  np.char.add(letters[rng.integers(0, 26, 6000)], letters[rng.integers(0, 26, 6000)])))
    tails = tails[rng.permutation(len(tails))][:4_043]
    sched = rng.integers(5, 24, n) * 100 + rng.integers(0, 60, n)
    cancelled = rng.random(n) < 0.025
    dep_delay = np.round(rng.gamma(0.6, 20.0, n) - 5.0)
    weights = np.linspace(2.0, 0.1, len(CARRIERS))
    flights = pa.table({
        "year": pa.array(np.full(n, 2013, np.int32)),
        "month": pa.array(rng.integers(1, 13, n).astype(np.int32)),
        "day": pa.array(rng.integers(1, 29, n).astype(np.int32)),
        "dep_time": pa.array(((sched + dep_delay.astype(np.int64)) % 2400).astype(np.int32), mask=cancelled),
        "sched_dep_time": pa.array(sched.astype(np.int32)),
        "dep_delay": pa.array(dep_delay, mask=cancelled),
        "arr_delay": pa.array(dep_delay + rng.normal(-5.0, 10.0, n).round(), mask=cancelled),
        "carrier": pa.array(np.array(CARRIERS)[rng.choice(len(CARRIERS), n, p=weights / weights.sum())]),
        "flight": pa.array(rng.integers(1, 8_500, n).astype(np.int32)),
        "tailnum": pa.array(tails[rng.integers(0, len(tails), n)], mask=rng.random(n) < 0.0075),
        "origin": pa.array(np.array(ORIGINS)[rng.integers(0, 3, n)]),
        "dest": pa.array(dests[rng.integers(0, len(dests), n)]),
        "air_time": pa.array(rng.integers(20, 700, n).astype(np.float64), mask=cancelled),
        "distance": pa.array(rng.integers(17, 4_984, n).astype(np.float64)),
        "time_hour": pa.array(rng.integers(1_357_016_400, 1_388_552_400, n) * 1_000_000,
                              pa.timestamp("us", tz="UTC")),
    })
    planes = pa.table({"tailnum": pa.array(tails[:PLANES])})
    return flights, planes


def tiled(base, rows):
    """`rows` rows of the base table repeated, the year moved on by one per
    tile; every tile shares the base table's buffers but the year's."""
    tiles, left, index = [], rows, 0
    year = base.schema.get_field_index("year")
    while left > 0:
        take = base.slice(0, min(left, base.num_rows))
        tiles.append(take.set_column(year, "year", pa.array(np.full(take.num_rows, 2013 + index, np.int32))))
        left -= take.num_rows
        index += 1
    return pa.concat_tables(tiles)


COLUMN_RULES = {
    "month": {"not_null": True, "min": 1, "max": 12},
    "day": {"not_null": True, "min": 1, "max": 31},
    "dep_time": {"min": 0, "max": 2400},
    "sched_dep_time": {"not_null": True, "min": 0, "max": 2359},
    "dep_delay": {"nan": "reject", "min": -120, "max": 1500},
    "carrier": {"not_null": True, "allowed": CARRIERS},
    "flight": {"not_null": True, "min": 1},
    "tailnum": {"pattern": "^N[0-9A-Z]{2,6}$"},
    "origin": {"allowed": ORIGINS},
    "dest": {"not_null": True, "pattern": "^[A-Z]{3}$"},
    "distance": {"min": 1, "max": 5000},
}
EXACT_RULES = {
    "composite_unique": [{"name": "one_departure", "columns": KEY}],
    "distinct_count": {"carrier": {"max": 16}, "origin": {"exact": 3}, "dest": {"max": 105}},
    "references": [{"name": "known_plane", "columns": ["tailnum"], "reference": "planes",
                    "reference_columns": ["tailnum"]}],
}


def contract(columns=None, dataset_rules=None):
    return json.dumps({"version": "corbelwick.contract.v2", "columns": columns or {},
                       "dataset_rules": dataset_rules or {}})


FULL = contract(COLUMN_RULES, EXACT_RULES)
COLUMNS_ONLY = contract(COLUMN_RULES)


def written():
    """Bytes the process has written through system calls (Linux), or None."""
    try:
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def measure(fn):
    """(seconds, report or the refusing error, bytes written)."""
    before = written()
    start = time.perf_counter()
    try:
        out = fn()
    except cw.ResourceLimitError as error:
        out = error
    seconds = time.perf_counter() - start
    after = written()
    return seconds, out, None if before is None or after is None else after - before


def baseline_exact(table, planes):
    """The exact sets' figures in memory with pyarrow: duplicate keys,
    the three distinct counts and the missing tail numbers."""
    groups = table.group_by(KEY).aggregate([([], "count_all")]).num_rows
    distinct = {c: pc.count_distinct(table[c], mode="all").as_py() for c in ("carrier", "origin", "dest")}
    tails = table["tailnum"].drop_null()
    missing = len(pc.unique(pc.filter(tails, pc.invert(pc.is_in(tails, value_set=planes["tailnum"])))))
    return table.num_rows - groups, distinct, missing


def baseline_columns(table):
    """The column rules' violation count with pyarrow.compute."""
    total = 0
    allowed = {"carrier": pa.array(CARRIERS), "origin": pa.array(ORIGINS)}
    for name, rules in COLUMN_RULES.items():
        column = table[name]
        if rules.get("not_null"):
            total += column.null_count
        bad = None
        for rule, test in (("min", pc.less), ("max", pc.greater)):
            if rule in rules:
                hit = test(column, rules[rule])
                bad = hit if bad is None else pc.or_(bad, hit)
        if "allowed" in rules:
            bad = pc.invert(pc.is_in(column, value_set=allowed[name]))
        if "pattern" in rules:
            bad = pc.invert(pc.match_substring_regex(column, rules["pattern"]))
        if rules.get("nan") == "reject":
            hit = pc.is_nan(column)
            bad = hit if bad is None else pc.or_(bad, hit)
        if bad is not None:
            total += pc.sum(pc.cast(bad, pa.int64())).as_py() or 0
    return total


def row(label, rows, seconds, out, wrote):
    if isinstance(out, cw.CorbelWickError):
        return (f"{label:<34} {rows:>11,} {seconds:>9.2f}s  refused: {out.resource} "
                f"({out.limit_bytes / 2**30:.0f} GiB limit)  written {mib(wrote)}")
    m = out["metrics"]
    return (f"{label:<34} {rows:>11,} {seconds:>9.2f}s {seconds / rows * 1e9:>7.0f} ns/row "
            f"peak temp {mib(m['peak_temp_bytes'])} written {mib(wrote)} "
            f"spill {mib(m['spill_bytes'])} runs {m['exact_runs']}")


def mib(n):
    return "-" if n is None else f"{n / 2**20:,.0f} MiB"


def report_line(text):
    if not RECORDS:
        print(text, flush=True)


def check_exact(report, expected):
    if isinstance(report, cw.CorbelWickError):
        return
    duplicates, distinct, missing = expected
    (reference,) = report["references"]
    assert reference["missing_distinct_keys"] == missing, (reference, missing)
    # Each composite duplicate is one violation; the distinct counts show in
    # their findings' messages.
    messages = " ".join(f["message"] for f in report["findings"] if f["rule"] == "distinct_count")
    for column, count in distinct.items():
        outside = (column == "carrier" and count > 16) or (column == "origin" and count != 3) or \
                  (column == "dest" and count > 105)
        assert (f"`{count}`" in messages) == outside, (column, count, messages)
    assert report["violation_count"] >= duplicates + missing


def main():
    flights, planes = base_tables()
    report_line(f"flights-like table: {flights.num_columns} columns, {flights.num_rows:,} rows a tile; "
                f"planes: {planes.num_rows:,} rows")
    for rows in SIZES:
        table = tiled(flights, rows)
        base_s, expected = measure(lambda: baseline_exact(table, planes))[:2]
        refs = lambda: [("planes", planes)]
        for label, kwargs in (("exact sets, hinted", {"row_count_hint": rows}), ("exact sets, no hint", {})):
            seconds, out, wrote = measure(lambda: cw.validate_arrow(table, FULL, references=refs(), **kwargs))
            check_exact(out, expected)
            if not isinstance(out, cw.CorbelWickError):
                emit(f"scaling: {label}, {rows:,} rows", seconds, base_s, "pyarrow group_by, count_distinct, is_in",
                     rows)
            report_line(row(label, rows, seconds, out, wrote))
        col_base_s, col_expected = measure(lambda: baseline_columns(table))[:2]
        seconds, out, wrote = measure(lambda: cw.validate_arrow(table, COLUMNS_ONLY))
        assert out["violation_count"] == col_expected, (out["violation_count"], col_expected)
        emit(f"scaling: column rules alone, {rows:,} rows", seconds, col_base_s, "pyarrow.compute", rows)
        report_line(row("column rules alone", rows, seconds, out, wrote))

    rows = SIZES[len(SIZES) // 2]
    table = tiled(flights, rows)
    for width in (2, 4, 7):
        key = KEY[:width]
        text = contract(dataset_rules={"composite_unique": [{"name": "key", "columns": key}]})
        base_s, groups = measure(lambda: table.group_by(key).aggregate([([], "count_all")]).num_rows)[:2]
        seconds, out, wrote = measure(lambda: cw.validate_arrow(table, text, row_count_hint=rows))
        if not isinstance(out, cw.CorbelWickError):
            assert out["violation_count"] == rows - groups, (out["violation_count"], rows - groups)
            emit(f"scaling: composite_unique of {width} columns, {rows:,} rows", seconds, base_s,
                 "pyarrow group_by count", rows)
        report_line(row(f"composite_unique, {width}-column key", rows, seconds, out, wrote))


if __name__ == "__main__":
    main()
