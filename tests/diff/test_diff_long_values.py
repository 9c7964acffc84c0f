"""Rows with long values: what the diff encodes ahead of writing or keeping
rows is bounded by bytes and charged, so its memory stays near its limit
whether the call fits (and passes) or not (and is refused), and the results
are the events the data differs by."""

import json

import pyarrow.ipc as ipc
import pytest

import _corbelwick as cw
from memory_growth import child_repr, measures_growth
from single_thread import single_threaded

# Sides of n rows keyed by k, one in a hundred of whose strings s runs to
# tens or hundreds of kilobytes; a third of the after rows changed.
TABLES = """
import numpy as np, pyarrow as pa

def long_value_sides(n, seed=7):
    rng = np.random.default_rng(seed)
    lens = np.where(rng.random(n) < 0.01, rng.integers(50_000, 200_000, n), rng.integers(0, 40, n))
    before = pa.table({"k": pa.array(np.arange(n)), "s": pa.array(["y" * int(l) + str(i) for i, l in enumerate(lens)])})
    after = pa.table({"k": before["k"], "s": pa.array(["y" * int(l) + str(i) + ("x" if i % 3 == 0 else "")
                                                      for i, l in enumerate(lens)])})
    return before, after
"""
exec(TABLES)

# The growth of the child's peak resident memory over one spilled diff
# keyed on the long strings, from just before the call; the tables are
# built before that.
GROWTH_CHILD = TABLES + """
import sys, _corbelwick as cw
from memory_growth import growth_kib, reset_peak
n, budget = map(int, sys.argv[1:])
before, after = long_value_sides(n)

start = reset_peak()
try:
    r = cw.diff_arrow(before, after, ["s"], max_memory_bytes=budget)
    outcome = [r["added_count"], r["removed_count"], r["metrics"]["peak_memory_bytes"] <= budget]
except cw.ResourceLimitError as e:
    outcome = e.resource
print(repr([outcome, growth_kib(start) * 1024]))
"""


def grown(n, budget):
    return child_repr(GROWTH_CHILD, n, budget, timeout=300)


MIB = 1 << 20


@measures_growth
@pytest.mark.parametrize("budget, outcome", [
    # Fits: every event found, the charged peak within the budget.
    (32 * MIB, [6667, 6667, True]),
    # Does not fit: refused, with the resident memory near the budget all
    # the same.
    (16 * MIB, "memory"),
])
def test_long_values_stay_near_the_budget(budget, outcome):
    got, growth = grown(20_000, budget)
    assert got == outcome
    assert growth <= budget + 8 * MIB


def events_of(path, fmt):
    """The output file's events as sorted (kind, key, changed columns)."""
    if fmt == "jsonl":
        rows = [json.loads(line) for line in path.read_text().splitlines()]
        events = [(e["kind"], e["key"], tuple(e.get("columns", ()))) for e in rows]
    else:
        table = ipc.open_file(str(path)).read_all()
        events = [(e["kind"], e["key"], tuple(json.loads(e["columns_json"]) if e["columns_json"] else ()))
                  for e in table.to_pylist()]
    return sorted(events)


def expected_events(before, after, key):
    """What the sides differ by, worked out from the data: every third row's
    string has an "x" appended."""
    third = range(0, before.num_rows, 3)
    if key == "k":
        return sorted(("changed", str(i), ("s",)) for i in third)
    s_before, s_after = before["s"].to_pylist(), after["s"].to_pylist()
    return sorted([("removed", s_before[i], ()) for i in third] + [("added", s_after[i], ()) for i in third])


@pytest.mark.parametrize("key", ["s", "k"])
@pytest.mark.parametrize("fmt", ["jsonl", "arrow"])
def test_long_values_give_the_events_the_data_differs_by(key, fmt, tmp_path):
    before, after = long_value_sides(3000, seed=11)
    out, one = tmp_path / "pool.out", tmp_path / "one.out"
    kwargs = dict(max_memory_bytes=1 << 30, output_format=fmt, max_samples=20)
    r = cw.diff_arrow(before, after, [key], output_path=str(out), **kwargs)
    want = expected_events(before, after, key)
    assert events_of(out, fmt) == want
    counts = {kind: sum(e[0] == kind for e in want) for kind in ("added", "removed", "changed")}
    assert (r["added_count"], r["removed_count"], r["changed_count"]) == (
        counts["added"], counts["removed"], counts["changed"])
    assert single_threaded("diff_arrow", before, after, [key], output_path=str(one), **kwargs) == ("ok", r)
    assert one.read_bytes() == out.read_bytes()


# Sides of 20,000 rows keyed by k, 40 of whose cells v hold 2 MB (a list
# of 2,000 strings of 1,000 bytes, or one string as long), every odd row's
# cell changed. The freed memory of building them is given back to the
# system before the peak is reset, so that the call cannot reuse it unseen.
NESTED_CHILD = """
import ctypes, gc, sys
import numpy as np, pyarrow as pa, _corbelwick as cw
from memory_growth import growth_kib, reset_peak

kind, budget = sys.argv[1], int(sys.argv[2])
n = 20_000
piece = "y" * 1000

def cell(i, tweak):
    tail = str(i) + tweak
    if i % 500:
        return [tail] if kind == "list" else tail
    return [piece] * 2000 + [tail] if kind == "list" else piece * 2000 + tail

arrow_type = pa.list_(pa.string()) if kind == "list" else pa.string()
before = pa.table({"k": np.arange(n), "v": pa.array([cell(i, "") for i in range(n)], arrow_type)})
after = pa.table({"k": np.arange(n), "v": pa.array([cell(i, "x" if i % 2 else "") for i in range(n)], arrow_type)})
gc.collect()
ctypes.CDLL(None).malloc_trim(0)

start = reset_peak()
r = cw.diff_arrow(before, after, ["k"], max_memory_bytes=budget, max_samples=3)
growth = growth_kib(start) * 1024
print(repr([[r["added_count"], r["removed_count"], r["changed_count"], r["changed"]],
            r["metrics"]["peak_memory_bytes"], growth]))
"""


@measures_growth
@pytest.mark.parametrize("kind", ["list", "string"])
def test_long_nested_cells_are_charged_before_they_are_encoded(kind):
    # A nested cell used to count as empty until it was encoded: 40 lists
    # of 2 MB grew the process by 106-109 MB at this budget, 30 MB past what
    # the same bytes as strings cost and what the call charged.
    budget = 96 * MIB
    events, peak, growth = child_repr(NESTED_CHILD, kind, budget, timeout=300)
    # Samples come in the order of their display keys.
    first = sorted(str(i) for i in range(1, 20_000, 2))[:3]
    assert events == [0, 0, 10_000, [{"key": key, "columns": ["v"]} for key in first]]
    assert peak <= budget
    assert growth <= peak + 8 * MIB
