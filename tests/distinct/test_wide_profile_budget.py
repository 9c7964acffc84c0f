"""A wide exact profile just short of its budget costs about what it costs
within it: each column's set takes what its first values need, and a column
that memory leaves room for only runs of a few entries first spills a buffer
worth a run that another column holds, and is limited at once where none
does, instead of writing thousands of tiny runs. Every count given is the
count a large budget gives, and no more columns are limited than before."""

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
# columns the build before this change limited there: it took 5 to 50 s at
# them, against a twentieth to half a second where it fits).
CASES = [
    (5000, 20, 24 << 20, [(16 << 20, 612), (9 << 20, 1295)]),
    (20_000, 5, 256 << 20, [(64 << 20, 2448), (33 << 20, 5472)]),
    (2000, 2000, 256 << 20, [(64 << 20, 493), (32 << 20, 924)]),
]


@pytest.mark.parametrize("columns, rows, fits, short", CASES, ids=["5000x20", "20000x5", "2000x2000"])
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


def test_a_column_whose_spill_is_refused_is_limited_and_the_others_go_on(spill_root):
    # Temporary storage for a few dozen of the runs the columns short of
    # memory ask the others to write: the columns whose run is refused are
    # limited, which frees their memory all the same.
    table = wide(2000, 2000)
    reference = cw.profile_arrow(table, distinct="exact", max_memory_bytes=8 << 30)
    profile = cw.profile_arrow(table, distinct="exact", max_memory_bytes=64 << 20, max_temp_bytes=1 << 20)
    # The build before this change limited 708. The rows encoded on their
    # way into each column's set now take a charged window of the same room,
    # and about 5% more columns meet the temporary-storage limit (743).
    assert 0 < limited(profile) <= 760
    for got, want in zip(profile["columns"], reference["columns"]):
        if not got["distinct_limited"]:
            assert got == want
