"""Exact sets that spill touch no more memory than they charge, whatever
state the process's heap is in: the storage of a buffer written as a run
is kept for the next buffer, merges take their values' storage in one
block, and a set that refills its buffer run after run grows it without
going through the heap.

In a process that has held and freed data of many sizes (one that read
its data from files, or a long-lived service) the heap is full of free
blocks whose pages are no longer resident after a trim. Blocks the sets
freed and took again at new sizes landed on such pages each time, and the
pages stayed: the process grew by tens of megabytes over a budget of 4 MiB.

Each call runs in a child of its own that trims the heap and resets the
peak just before the call."""

import pytest

from memory_growth import child_json, measures_growth

CHILD = r"""
import ctypes, gc, json, random, sys
import pyarrow as pa, _corbelwick as cw
from memory_growth import growth_kib, reset_peak

call, heap = sys.argv[1], sys.argv[2]
budget = 4 << 20
if heap == "trimmed":
    # Three columns of 400 values of 50, 85 and 120 KB.
    t = pa.table({f"L{k}": [chr(65 + k) * (50_000 + 70_000 * ((i * 7 + k) % 3) // 2) + str(i % (100 + 100 * k))
                            for i in range(400)] for k in range(3)})
else:
    # Values of lengths spread at random, so that no two blocks sized by
    # them are alike: 1,200 of 40 to 120 KB for a unique column, three
    # columns of 1,000 of 5 to 20 KB for a profile or a draft.
    rng = random.Random(7)
    rows, columns, low, high = (1200, 1, 40_000, 120_000) if call == "validate" else (1000, 3, 5_000, 20_000)
    t = pa.table({f"L{k}": [chr(65 + k) * rng.randint(low, high) + str(i % (100 + 100 * k)) for i in range(rows)]
                  for k in range(columns)})
    # The heap of a long-lived process: 3,000 free blocks of 16 to 300 KB
    # between small blocks that stay.
    holes, kept = [], []
    for _ in range(3000):
        holes.append(bytearray(rng.randint(16 << 10, 300 << 10)))
        kept.append(bytearray(rng.randint(600, 4000)))
    del holes
gc.collect()
ctypes.CDLL("libc.so.6").malloc_trim(0)
start = reset_peak()
if call == "validate":
    contract = json.dumps({"version": "corbelwick.contract.v2", "columns": {"L0": {"unique": True}}})
    r = cw.validate_arrow(t.select(["L0"]), contract, max_memory_bytes=budget)
    peak, outcome = r["metrics"]["peak_memory_bytes"], [r["valid"], r["metrics"]["exact_runs"]]
elif call == "profile":
    r = cw.profile_arrow(t, distinct="exact", max_memory_bytes=budget)
    peak, outcome = budget, [[c["distinct_count"], c["distinct_limited"]] for c in r["columns"]]
else:
    r = cw.suggest_arrow(t, infer_uniqueness=True, max_memory_bytes=budget)
    peak, outcome = budget, r["dataset_rules"]["distinct_ratio"]
print(json.dumps({"growth": growth_kib(start) * 1024, "peak": peak, "outcome": outcome}))
"""

MIB = 1 << 20


@measures_growth
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("call,heap,outcome", [
    # The unique column writes 37 runs (5 left at the end), the profile's
    # columns about 200 among them.
    ("validate", "trimmed", [False, 5]),
    ("profile", "trimmed", [[300, False], [400, False], [300, False]]),
    # Before, the unique column grew by 16.7 MB with a charged peak of 3.7
    # MB, the profile by 25.8 MB and the draft by about as much.
    ("validate", "long-lived", [True, 9]),
    ("profile", "long-lived", [[1000, False], [1000, False], [999, False]]),
    ("suggest", "long-lived", {"L0": {"min": 1.0}, "L1": {"min": 1.0}}),
])
def test_spilling_sets_grow_the_process_by_what_they_charge(call, heap, outcome, threads):
    # Besides the charge: the module's code as the call first runs it (about
    # 2 MB), the call's batches on their way and the pool's stacks.
    got = child_json(CHILD, call, heap, threads=threads)
    assert got["outcome"] == outcome
    assert got["growth"] <= got["peak"] + 4 * MIB, got
