"""Exact sets of long values hold what they charge: where they spill and
merge runs of values of a few hundred kilobytes, the process grows by about
what the call charges and the fixed footprint of a call, not by the
doubling of a copy of each run's current value.

Each call runs in a child process, so that its VmHWM is the call's own; the
peak is reset (clear_refs) once the table is built."""

import pytest

from memory_growth import child_json, measures_growth

CHILD = r"""
import json, sys
import pyarrow as pa, _corbelwick as cw
from memory_growth import growth_kib, reset_peak

call, columns = sys.argv[1], int(sys.argv[2])
# Per column, 40 groups of three values of 250, 400 and 600 KB (50 MB). The
# hint makes each buffer hold one group, so each run holds three values,
# the shorter first: a copy that grew by doubling as they came would reach
# 800 KB for a run whose longest value is 600 KB.
lengths = (250_000, 400_000, 600_000)
t = pa.table({f"L{k}": [chr(65 + k) * lengths[i % 3] + str(i) for i in range(120)] for k in range(columns)})
budget, hint = 24 << 20, 40_000
start = reset_peak()
if call == "profile":
    r = cw.profile_arrow(t, distinct="exact", max_memory_bytes=budget, row_count_hint=hint)
    out = [[c["distinct_count"], c["distinct_limited"]] for c in r["columns"]]
    peak = budget
else:
    contract = json.dumps({"version": "corbelwick.contract.v2", "columns": {"L0": {"unique": True}}})
    r = cw.validate_arrow(t, contract, max_memory_bytes=budget, row_count_hint=hint)
    out = [r["valid"], r["metrics"]["exact_runs"]]
    peak = r["metrics"]["peak_memory_bytes"]
print(json.dumps({"growth": growth_kib(start) * 1024, "peak": peak, "outcome": out}))
"""

MIB = 1 << 20


@measures_growth
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("call,columns,outcome", [
    # A unique column alone: 40 runs, compacted once, 9 merged at the end.
    ("validate", 1, [True, 9]),
    # Three columns of a profile in one group, within the call's budget.
    ("profile", 3, [[120, False]] * 3),
])
def test_spilled_sets_of_long_values_stay_within_their_charge(call, columns, outcome, threads):
    # Before, each run's current value was read into a string that grew by
    # doubling: the unique check grew by 29.8 MB here with a charged peak of
    # 21.9 MB. What a call holds besides (its batches on their way, the
    # pool's stacks) takes about 1 MB of the allowance.
    got = child_json(CHILD, call, columns, threads=threads)
    assert got["outcome"] == outcome
    assert got["growth"] <= got["peak"] + 4 * MIB, got
