"""Rows with long values: what the diff encodes ahead of writing or keeping
rows is bounded by bytes and charged, so its memory stays near its limit
whether the call fits (and passes) or not (and is refused), and the results
are those of short rounds of rows."""

import ast
import hashlib
import json
import os
import subprocess
import sys

import pytest

import _corbelwick as cw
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
n, budget = map(int, sys.argv[1:])
before, after = long_value_sides(n)

def status_kib(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
start = status_kib("VmRSS")
try:
    r = cw.diff_arrow(before, after, ["s"], max_memory_bytes=budget)
    outcome = [r["added_count"], r["removed_count"], r["metrics"]["peak_memory_bytes"] <= budget]
except cw.ResourceLimitError as e:
    outcome = e.resource
print(repr([outcome, (status_kib("VmHWM") - start) * 1024]))
"""


def grown(n, budget):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", GROWTH_CHILD, str(n), str(budget)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout)


def clear_refs_allowed():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


MIB = 1 << 20


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's redzones, quarantine and shadow add to every allocation")
@pytest.mark.skipif(not clear_refs_allowed(), reason="the peak resident memory cannot be reset here")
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


def digest_of(result, path):
    """The result without its work metrics, and the output file."""
    summary = {k: v for k, v in result.items() if k != "metrics"}
    return hashlib.sha256(json.dumps(summary, sort_keys=True).encode() + path.read_bytes()).hexdigest()[:16]


# As short rounds of rows give them: keyed on the long strings (every row
# added or removed) and on k (a third changed), in both output formats.
EXPECTED = {
    ("s", "jsonl"): "ad61c20536f63492",
    ("s", "arrow"): "823d78e262e5348d",
    ("k", "jsonl"): "78ed5610dd471a85",
    ("k", "arrow"): "c0e77a00424e4d5d",
}


@pytest.mark.parametrize("key, fmt", list(EXPECTED))
def test_long_values_give_the_results_of_short_rounds(key, fmt, tmp_path):
    before, after = long_value_sides(3000, seed=11)
    out, one = tmp_path / "pool.out", tmp_path / "one.out"
    kwargs = dict(max_memory_bytes=1 << 30, output_format=fmt, max_samples=20)
    r = cw.diff_arrow(before, after, [key], output_path=str(out), **kwargs)
    assert digest_of(r, out) == EXPECTED[(key, fmt)]
    assert single_threaded("diff_arrow", before, after, [key], output_path=str(one), **kwargs) == ("ok", r)
    assert one.read_bytes() == out.read_bytes()
