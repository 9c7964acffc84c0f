"""A reference rule against pyarrow's is_in, same run.

10 million order rows whose customer key must occur among 1 million
customers (a few hundred keys are missing), checked with validate_arrow
three times: with the default memory budget, with it and row_count_hint, and
under a 64 MiB budget, where both key sets spill sorted runs to disk. The baseline is pyarrow.compute.is_in
over the same columns (an in-memory hash set) followed by the distinct
missing keys; both sides' counts of missing distinct keys are compared.
Prints the times, the ratio (validate_arrow / is_in, above 1 when
validate_arrow is slower) and the peak memory and spill figures the report
gives.

    PYTHONPATH=build/dev python3 benchmarks/references.py [local_rows] [reference_keys]
"""

import json
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _corbelwick as cw
from _common import ARGS, best_of as best_of_runs, emit

ROWS = int(ARGS[0]) if ARGS else 10_000_000
KEYS = int(ARGS[1]) if len(ARGS) > 1 else 1_000_000
MISSING = 500
REPEAT = 3


def best_of(fn, repeat=REPEAT):
    return best_of_runs(fn, repeat)


BUDGET = 64 * 1024 * 1024

CONTRACT = json.dumps({
    "version": "corbelwick.contract.v2",
    "dataset_rules": {"references": [{"name": "order_customer", "columns": ["customer_id"],
                                      "reference": "customers", "reference_columns": ["id"]}]},
})


def tables():
    rng = np.random.default_rng(5)
    ids = rng.permutation(KEYS).astype(np.int64) * 7 + 1_000_003
    customer = ids[rng.integers(0, KEYS, ROWS)]
    # Keys that no customer has, each in a few rows.
    customer[rng.integers(0, ROWS, MISSING * 3)] = rng.integers(0, MISSING, MISSING * 3) * 7 + 1
    orders = pa.table({"order_id": pa.array(np.arange(ROWS, dtype=np.int64)), "customer_id": pa.array(customer)})
    customers = pa.table({"id": pa.array(ids), "name": pa.array(np.char.mod("c%d", np.arange(KEYS)).astype(object))})
    return orders, customers


def missing_with_is_in(orders, customers):
    keys = orders["customer_id"]
    found = pc.is_in(keys, value_set=customers["id"])
    return len(pc.unique(pc.filter(keys, pc.invert(found))))


def run(orders, customers, **limits):
    return cw.validate_arrow(orders, CONTRACT, references=[("customers", customers)], **limits)


def main():
    orders, customers = tables()
    t_pa, missing = best_of(lambda: missing_with_is_in(orders, customers))
    t_mem, in_memory = best_of(lambda: run(orders, customers))
    t_hint, hinted = best_of(lambda: run(orders, customers, row_count_hint=ROWS))
    t_low, budget = best_of(lambda: run(orders, customers, max_memory_bytes=BUDGET))
    for report in (in_memory, hinted, budget):
        (result,) = report["references"]
        assert result["missing_distinct_keys"] == missing, (result, missing)
        assert result["reference_rows"] == KEYS and result["reference_distinct_keys"] == KEYS
        assert report["violation_count"] == missing

    print(f"local rows: {ROWS:,}  reference keys: {KEYS:,}  missing distinct keys: {missing:,}")
    print(f"pyarrow is_in (in memory):      {t_pa:.3f} s")
    cases = (("default budget", t_mem, in_memory), ("default budget, hinted", t_hint, hinted),
             ("64 MiB budget", t_low, budget))
    for label, seconds, report in cases:
        m = report["metrics"]
        emit(f"references, {label}", seconds, t_pa, "pyarrow is_in (in memory)", ROWS)
        print(f"validate_arrow, {label}: {seconds:.3f} s  {ROWS / seconds / 1e6:.1f} M rows/s  "
              f"ratio (validate_arrow / is_in): {seconds / t_pa:.2f}  "
              f"peak memory {m['peak_memory_bytes'] / 2**20:.1f} MiB  peak temp {m['peak_temp_bytes'] / 2**20:.1f} MiB  "
              f"local runs {m['exact_runs']}  spill {m['spill_bytes'] / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()
