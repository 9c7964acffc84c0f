"""The dataset analyses against pyarrow doing comparable work in the same run.

- PII scan: 5 million text cells, a mix of the five kinds of personal data
  and plain text; cells per second (the scan runs on one core) against
  pyarrow.compute matching the three detector patterns over the same column.
- Leakage: two tables of 10 million rows (half of them shared), by key and by
  full row, against a pyarrow distinct-then-inner-join of the same columns.
- Profile: 1 million rows by 50 columns, without and with exact distinct
  counts, against pyarrow.compute min/max, null and distinct counts.
- Exact profiles just short of their budget, against the same profile at a
  budget that fits (the ratio is below 1: what being short costs): 20
  string columns of 200,000 rows in batches of 20,000 at 16, 12 and 8 MiB;
  20 mixed columns at 512 KiB; 40 int64 columns of 20,000 rows at 3 MiB;
  2,000 columns of 2,000 rows at 64 and 32 MiB (most of what these cost is
  the sync of each run: TMPDIR chooses the disk). Every count given must
  equal the fitting budget's.

Each ratio is pyarrow's time over ours (above 1 when ours is faster).

    PYTHONPATH=build/dev python3 benchmarks/analyses.py [--scale 0.1]
"""

import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _corbelwick as cw
from _common import emit

SCALE = float(sys.argv[sys.argv.index("--scale") + 1]) if "--scale" in sys.argv else 1.0

EMAIL = (r"(?i)^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?"
         r"(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$")
IPV4 = r"^(?:\d{1,3}\.){3}\d{1,3}$"
PHONE = r"^\+?[0-9][0-9 ()-]{7,19}$"


def timed(fn, repeat=1):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def pii():
    n = int(5_000_000 * SCALE)
    rng = np.random.default_rng(5)
    kinds = np.array([
        "alice.smith@example.com", "bob+news@mail.example.org", "10.20.30.40", "192.168.001.254",
        "GB82 WEST 1234 5698 7654 32", "DE89370400440532013000", "4111 1111 1111 1111", "5500-0000-0000-0004",
        "+1 (555) 123-4567", "+44 20 7946 0958",
    ], dtype=object)
    plain = np.array([
        "the quick brown fox", "order 1234 shipped", "Lorem ipsum dolor sit amet", "N/A", "2024-01-05 note",
        "see ticket #48213", "ok", "Unit 4, 12 High Street", "price 12.50 EUR", "call back tomorrow",
    ], dtype=object)
    values = np.where(rng.random(n) < 0.5, kinds[rng.integers(0, len(kinds), n)],
                      plain[rng.integers(0, len(plain), n)])
    table = pa.table({"text": pa.array(values, pa.string())})
    column = table["text"]
    t_cw, r = timed(lambda: cw.scan_pii_arrow(table), repeat=3)
    t_pc, _ = timed(lambda: [pc.sum(pc.match_substring_regex(column, p)) for p in (EMAIL, IPV4, PHONE)], repeat=3)
    print(f"PII scan: {n:,} cells, {r['finding_count']:,} findings")
    print(f"  scan_pii_arrow    {t_cw:7.3f} s  {n / t_cw / 1e6:6.2f} M cells/s per core")
    print(f"  pyarrow 3 regexes {t_pc:7.3f} s  {n / t_pc / 1e6:6.2f} M cells/s   ratio {t_pc / t_cw:5.2f}")
    emit("PII scan (5 detectors, one core)", t_cw, t_pc, "pyarrow 3 regexes", n)


def leakage():
    n = int(10_000_000 * SCALE)
    rng = np.random.default_rng(9)

    def side(first):
        ids = np.arange(first, first + n, dtype=np.int64)
        return pa.table({"id": ids, "value": rng.integers(0, 1000, n), "tag": pa.array(ids % 97).cast(pa.string())})

    train, test = side(0), side(n // 2)
    print(f"Leakage: {n:,} + {n:,} rows")
    for keys, label in ((["id"], "by key"), ([], "full row")):
        cols = keys or train.column_names
        # The full-row "value" column differs between the sides for shared ids,
        # so the two modes find different overlaps; both sides compute the same.
        t_cw, r = timed(lambda: cw.detect_leakage_arrow(train, test, keys))

        def with_pyarrow():
            a = train.group_by(cols).aggregate([])
            b = test.group_by(cols).aggregate([])
            return a.join(b, keys=cols, join_type="inner").num_rows

        t_pa, overlap = timed(with_pyarrow)
        assert overlap == r["overlap_count"], (overlap, r["overlap_count"])
        emit(f"leakage, {label}", t_cw, t_pa, "pyarrow distinct + join", 2 * n)
        print(f"  {label:8}  detect_leakage_arrow {t_cw:7.3f} s   pyarrow distinct+join {t_pa:7.3f} s"
              f"   ratio {t_pa / t_cw:5.2f}   overlap {overlap:,}")


def mixed_columns(rng, count, n):
    """`count` columns of `n` rows, by turns int64, float64, short texts,
    int32 with nulls and timestamps."""
    cols = {}
    for i in range(count):
        k = i % 5
        if k == 0:
            cols[f"c{i}"] = pa.array(rng.integers(0, 1_000_000, n))
        elif k == 1:
            cols[f"c{i}"] = pa.array(rng.random(n))
        elif k == 2:
            cols[f"c{i}"] = pa.array(rng.integers(0, 1000, n)).cast(pa.string())
        elif k == 3:
            cols[f"c{i}"] = pa.array(rng.integers(0, 100, n).astype(np.int32), mask=rng.random(n) < 0.1)
        else:
            cols[f"c{i}"] = pa.array(rng.integers(0, 2**40, n), pa.timestamp("us"))
    return pa.table(cols)


def profile():
    n = int(1_000_000 * SCALE)
    table = mixed_columns(np.random.default_rng(3), 50, n)

    def stats(distinct):
        out = []
        for c in table.columns:
            row = [c.null_count]
            if not pa.types.is_string(c.type):
                row.append(pc.min_max(c))
            if distinct:
                row.append(pc.count_distinct(c))
            out.append(row)
        return out

    t_fp, _ = timed(lambda: cw.fingerprint_arrow(table), repeat=3)
    print(f"Profile: {n:,} rows x 50 columns (fingerprint_arrow alone {t_fp:.3f} s)")
    for mode, hint in (("none", None), ("exact", n)):
        t_cw, _ = timed(lambda: cw.profile_arrow(table, distinct=mode, row_count_hint=hint))
        t_pc, _ = timed(lambda: stats(mode == "exact"))
        emit(f"profile x 50 columns, distinct={mode}", t_cw, t_pc, "pyarrow.compute", n)
        print(f"  distinct={mode:5}  profile_arrow {t_cw:7.3f} s   pyarrow.compute {t_pc:7.3f} s"
              f"   ratio {t_pc / t_cw:5.2f}")


def tight_profiles():
    rows = int(200_000 * SCALE)
    rng = np.random.default_rng(1)
    strings = pa.table({f"s{j}": pa.array([f"s{x}" for x in rng.integers(0, rows // 2, rows)]) for j in range(20)})
    mixed = mixed_columns(rng, 20, rows)
    ints = pa.table({f"c{j}": pa.array(rng.integers(0, 5000, rows // 10)) for j in range(40)})
    wide = pa.table({f"c{i}": pa.array(rng.integers(0, 15, 2000)) for i in range(2000)})
    fits = 512 << 20
    cases = [
        ("20 string columns", strings, 20_000, [16 << 20, 12 << 20, 8 << 20]),
        ("20 mixed columns", mixed, 20_000, [512 << 10]),
        ("40 int64 columns", ints, None, [3 << 20]),
        ("2,000 columns of 2,000 rows", wide, None, [64 << 20, 32 << 20]),
    ]
    print("Exact profiles just short of their budget, against one that fits")
    for name, table, chunk, budgets in cases:
        def profile_at(budget):
            source = table.to_reader(max_chunksize=chunk) if chunk else table
            return cw.profile_arrow(source, distinct="exact", max_memory_bytes=budget)

        def short_of(budget):
            # A build that fails the call at this budget is timed to its
            # refusal.
            try:
                return profile_at(budget)
            except cw.ResourceLimitError:
                return None

        t_fit, fitting = timed(lambda: profile_at(fits), repeat=3)
        for budget in budgets:
            t_short, short = timed(lambda: short_of(budget), repeat=3)
            label = f"{budget >> 20} MiB" if budget >= 1 << 20 else f"{budget >> 10} KiB"
            if short is None:
                outcome = "refused"
            else:
                for got, want in zip(short["columns"], fitting["columns"]):
                    assert got["distinct_limited"] or got == want, (name, budget, got["name"])
                outcome = f"limited {sum(c['distinct_limited'] for c in short['columns'])}"
            emit(f"profile exact, {name}, {label}" + (", refused" if short is None else ""), t_short, t_fit,
                 "the same at 512 MiB", table.num_rows)
            print(f"  {name:28} {label:>8}  {t_short:7.3f} s   at 512 MiB {t_fit:7.3f} s"
                  f"   ratio {t_fit / t_short:5.2f}   {outcome}")


if __name__ == "__main__":
    pii()
    leakage()
    profile()
    tight_profiles()
