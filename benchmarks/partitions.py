"""check_partitions_arrow on worker threads against one thread, same run.

Column rules only, so the runner may use its parallel mode; every case is
timed with threads=1 (the baseline) and with more workers on the same
partitions, and the reports must agree.

  * 16 partitions of 2 million rows each (int64, float64, short strings),
    column rules, threads=<cores>
  * 8 partitions of 1 million rows each, threads 2, 4 and 8, with:
      - plain column rules (min/max, not_null, allowed, lengths): reference
      - a pattern the kernel's own matcher decides (an ID format), over
        mostly distinct strings
      - a pattern that needs the regular-expression engine (groups), over
        mostly distinct e-mail-like strings

Prints the speed-up and the efficiency per worker (speed-up / workers).

    PYTHONPATH=build/dev python3 benchmarks/partitions.py [rows_per_partition] [partitions]
"""

import json
import os

import numpy as np
import pyarrow as pa

import _corbelwick as cw
from _common import ARGS, RECORDS, best_of as best_of_runs, emit

ROWS = int(ARGS[0]) if ARGS else 2_000_000
PARTITIONS = int(ARGS[1]) if len(ARGS) > 1 else 16
SCALING_ROWS = ROWS // 2
SCALING_PARTITIONS = 8
REPEAT = 3


def best_of(fn, repeat=REPEAT):
    return best_of_runs(fn, repeat)


def contract(columns):
    return json.dumps({"version": "corbelwick.contract.v2", "columns": columns})


CONTRACT = contract({
    "amount": {"not_null": True, "min": 0, "max": 999_999},
    "price": {"min": 0, "max": 500},
    "code": {"not_null": True, "allowed": ["EUR", "USD", "GBP", "CHF"], "max_length": 3},
})

SCALING_CASES = [
    ("column rules", contract({
        "amount": {"not_null": True, "min": 0, "max": 999_999},
        "ref": {"not_null": True, "min_length": 10, "max_length": 10},
        "code": {"allowed": ["EUR", "USD", "GBP", "CHF"]},
    })),
    ("pattern, ID format", contract({"ref": {"pattern": "^[A-Z]{2}-[0-9]{7}$"}})),
    ("pattern, groups", contract({"mail": {"pattern": r"^[a-z0-9._]+@([a-z0-9-]+\.)+[a-z]{2,}$"}})),
]


def partition(seed):
    rng = np.random.default_rng(seed)
    amount = rng.integers(0, 1_000_000, ROWS, dtype=np.int64)
    amount[rng.integers(0, ROWS, 20)] = -1
    codes = np.array(["EUR", "USD", "GBP", "CHF"], dtype=object)[rng.integers(0, 4, ROWS)]
    return pa.table({"amount": amount, "price": rng.uniform(0, 500, ROWS), "code": pa.array(codes, pa.string())})


def scaling_partition(seed):
    rng = np.random.default_rng(100 + seed)
    n = SCALING_ROWS
    numbers = rng.integers(0, 10_000_000, n)
    refs = np.char.add(np.array(["AB-", "CD-", "XY-"])[numbers % 3], np.char.zfill(numbers.astype(str), 7))
    refs[rng.integers(0, n, 20)] = "bad"
    mails = np.char.add(np.char.add("user", numbers.astype(str)),
                        np.array(["@example.com", "@mail.example.org", "@x-y.net"])[numbers % 3])
    codes = np.array(["EUR", "USD", "GBP", "CHF"], dtype=object)[rng.integers(0, 4, n)]
    return pa.table({
        "amount": rng.integers(0, 1_000_000, n, dtype=np.int64),
        "ref": pa.array(refs.astype(object), pa.string()),
        "mail": pa.array(mails.astype(object), pa.string()),
        "code": pa.array(codes, pa.string()),
    })


def same(a, b):
    return a["violation_count"] == b["violation_count"] and a["findings"] == b["findings"]


def main():
    cores = len(os.sched_getaffinity(0))
    parts = [partition(i) for i in range(PARTITIONS)]
    t_one, one = best_of(lambda: cw.check_partitions_arrow(parts, CONTRACT, threads=1))
    t_all, many = best_of(lambda: cw.check_partitions_arrow(parts, CONTRACT, threads=cores))
    assert same(one, many)
    workers = min(cores, PARTITIONS)
    total = ROWS * PARTITIONS
    emit(f"partitions, threads={cores} (baseline threads=1)", t_all, t_one, "the same, threads=1", total)
    if not RECORDS:
        print(f"partitions: {PARTITIONS} x {ROWS:,} rows  violations: {one['violation_count']:,}  cores: {cores}")
        print(f"threads=1:        {t_one:.3f} s  {total / t_one / 1e6:.1f} M rows/s")
        print(f"threads={cores}:        {t_all:.3f} s  {total / t_all / 1e6:.1f} M rows/s")
        print(f"speed-up: {t_one / t_all:.2f} with {workers} workers (efficiency {t_one / t_all / workers:.2f})")
        print(f"\n{SCALING_PARTITIONS} partitions x {SCALING_ROWS:,} rows")
        print(f"{'work':22s} {'threads':>7s} {'s':>8s} {'threads=1 s':>11s} {'speed-up':>8s}")

    parts = [scaling_partition(i) for i in range(SCALING_PARTITIONS)]
    total = SCALING_ROWS * SCALING_PARTITIONS
    for work, text in SCALING_CASES:
        cw.check_partitions_arrow(parts, text, threads=1)  # warm
        t_one, one = best_of(lambda: cw.check_partitions_arrow(parts, text, threads=1))
        for threads in (2, 4, 8):
            t, many = best_of(lambda: cw.check_partitions_arrow(parts, text, threads=threads))
            assert same(one, many), work
            emit(f"{work}, {SCALING_PARTITIONS} partitions, threads={threads} (baseline threads=1)", t, t_one,
                 "the same, threads=1", total)
            if not RECORDS:
                print(f"{work:22s} {threads:7d} {t:8.3f} {t_one:11.3f} {t_one / t:8.2f}")


if __name__ == "__main__":
    main()
