"""Exact sets of long values hold what they charge: where they spill and
merge runs of values of 50 to 155 KB, the process grows by about the
budget and the fixed footprint of a call, not by the doubling of a copy of
each run's current value.

Each call runs in a child process, so that its VmHWM is the call's own; the
peak is reset (clear_refs) once the table is built."""

import json
import os
import subprocess
import sys

import pytest

from memory_growth import peak_can_be_reset

CHILD = r"""
import json, sys
import pyarrow as pa, _corbelwick as cw
from memory_growth import growth_kib, reset_peak

call, budget = sys.argv[1], int(sys.argv[2])
# Three columns of 400 values each, 50 to 155 KB long, 97 MB in all.
t = pa.table({f"L{k}": [chr(65 + k) * (50_000 + 70_000 * ((i * 7 + k) % 3) // 2) + str(i % (100 + 100 * k))
                        for i in range(400)] for k in range(3)})
contract = json.dumps({"version": "corbelwick.contract.v2", "columns": {"L0": {"unique": True}}})
start = reset_peak()
if call == "profile":
    r = cw.profile_arrow(t, distinct="exact", max_memory_bytes=budget)
    out = [[c["distinct_count"], c["distinct_limited"]] for c in r["columns"]]
    peak = budget
else:
    r = cw.validate_arrow(t, contract, max_memory_bytes=budget)
    out = [r["valid"], r["violation_count"]]
    peak = r["metrics"]["peak_memory_bytes"]
print(json.dumps({"growth": growth_kib(start) * 1024, "peak": peak, "outcome": out}))
"""

MIB = 1 << 20
# What a call of this table holds besides its exact sets (its batches on
# their way, the pool's stacks, the scratch of the sorts it may refuse).
FOOTPRINT = 2 * MIB


def child(call, budget, threads):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), CORBELWICK_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", CHILD, call, str(budget)], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's redzones, quarantine and shadow add to every allocation")
@pytest.mark.skipif(not peak_can_be_reset(), reason="the peak resident memory cannot be reset here")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("call,outcome", [
    ("validate", [False, 100]),
    ("profile", [[300, False], [400, False], [300, False]]),
])
def test_spilled_sets_of_long_values_stay_within_their_budget(call, outcome, threads):
    # Before, each run's current value was read into a string that grew by
    # doubling: a unique check grew by 6.8 MB here with a charged peak of
    # 3,973,440 bytes.
    got = child(call, 4 * MIB, threads)
    assert got["outcome"] == outcome
    assert got["growth"] <= got["peak"] + FOOTPRINT, got
