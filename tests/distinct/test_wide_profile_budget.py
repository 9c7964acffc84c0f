"""A wide exact profile just short of its budget costs about what it costs
within it: each column's set takes what its first values need, and a column
that memory leaves room for only runs of a few entries is limited at once
instead of writing thousands of them. Every count given is the count a large
budget gives, and no more columns are limited than before."""

import time

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw


def wide(columns, rows):
    return pa.table({f"c{i}": pa.array(np.random.default_rng(7).integers(0, 15, rows)) for i in range(columns)})


def timed_profile(table, budget):
    start = time.perf_counter()
    profile = cw.profile_arrow(table, distinct="exact", max_memory_bytes=budget)
    return profile, time.perf_counter() - start


def limited(profile):
    return sum(c["distinct_limited"] for c in profile["columns"])


# (columns, rows, a budget that fits, budgets just short of it with the
# columns the build before this change limited there: it took 5 to 30 s and
# 10 to 40 s at them, against a twentieth of a second where it fits).
CASES = [
    (5000, 20, 24 << 20, [(16 << 20, 612), (9 << 20, 1295)]),
    (20_000, 5, 256 << 20, [(64 << 20, 2448), (33 << 20, 5472)]),
]


@pytest.mark.parametrize("columns, rows, fits, short", CASES, ids=["5000x20", "20000x5"])
def test_a_budget_just_short_costs_a_small_multiple_of_one_that_fits(columns, rows, fits, short, spill_root):
    table = wide(columns, rows)
    reference = cw.profile_arrow(table, distinct="exact", max_memory_bytes=8 << 30)
    assert limited(reference) == 0
    within, within_time = timed_profile(table, fits)
    assert within == reference
    for budget, limited_before in short:
        profile, elapsed = timed_profile(table, budget)
        # Generous: the machine is shared.
        assert elapsed <= 10 * within_time + 1.0, (budget, elapsed, within_time)
        assert limited(profile) <= limited_before
        for got, want in zip(profile["columns"], reference["columns"]):
            if got["distinct_limited"]:
                assert got["distinct_count"] is None
                got = dict(got, distinct_count=want["distinct_count"], distinct_limited=False)
            assert got == want
    # The first of the budgets just short now fits every column.
    assert cw.profile_arrow(table, distinct="exact", max_memory_bytes=short[0][0]) == reference
