"""check_partitions_arrow on worker threads against one thread, same run.

16 partitions of 2 million rows each (int64, float64, short strings),
checked with column rules only, so the runner may use its parallel mode;
timed with threads=1 and threads=<cores> on the same partitions. Prints the
speed-up and the efficiency per core (speed-up / workers).

    PYTHONPATH=build/dev python3 benchmarks/partitions.py [rows_per_partition] [partitions]
"""

import json
import os
import time

import numpy as np
import pyarrow as pa

import _corbelwick as cw
from _common import ARGS, best_of as best_of_runs, emit

ROWS = int(ARGS[0]) if ARGS else 2_000_000
PARTITIONS = int(ARGS[1]) if len(ARGS) > 1 else 16
REPEAT = 3


def best_of(fn, repeat=REPEAT):
    return best_of_runs(fn, repeat)


CONTRACT = json.dumps({
    "version": "corbelwick.contract.v2",
    "columns": {
        "amount": {"not_null": True, "min": 0, "max": 999_999},
        "price": {"min": 0, "max": 500},
        "code": {"not_null": True, "allowed": ["EUR", "USD", "GBP", "CHF"], "max_length": 3},
    },
})


def partition(seed):
    rng = np.random.default_rng(seed)
    amount = rng.integers(0, 1_000_000, ROWS, dtype=np.int64)
    amount[rng.integers(0, ROWS, 20)] = -1
    codes = np.array(["EUR", "USD", "GBP", "CHF"], dtype=object)[rng.integers(0, 4, ROWS)]
    return pa.table({"amount": amount, "price": rng.uniform(0, 500, ROWS), "code": pa.array(codes, pa.string())})



def main():
    parts = [partition(i) for i in range(PARTITIONS)]
    cores = len(os.sched_getaffinity(0))
    t_one, one = best_of(lambda: cw.check_partitions_arrow(parts, CONTRACT, threads=1))
    t_all, many = best_of(lambda: cw.check_partitions_arrow(parts, CONTRACT, threads=cores))
    assert one["violation_count"] == many["violation_count"] and one["findings"] == many["findings"]
    workers = min(cores, PARTITIONS)
    total = ROWS * PARTITIONS
    print(f"partitions: {PARTITIONS} x {ROWS:,} rows  violations: {one['violation_count']:,}  cores: {cores}")
    print(f"threads=1:        {t_one:.3f} s  {total / t_one / 1e6:.1f} M rows/s")
    print(f"threads={cores}:        {t_all:.3f} s  {total / t_all / 1e6:.1f} M rows/s")
    emit(f"partitions, threads={cores} (baseline threads=1)", t_all, t_one, "the same, threads=1", total)
    print(f"speed-up: {t_one / t_all:.2f} with {workers} workers (efficiency {t_one / t_all / workers:.2f})")


if __name__ == "__main__":
    main()
