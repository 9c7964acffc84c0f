"""What an in-memory diff holds stays within its memory limit whatever the
batching of its streams, and small batches, gathered before their rows are
read, change neither the results nor which error is reported first."""

import ast
import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
from diff_oracle import read_events

# Measured in a child process: the growth of its peak resident memory over
# the diff of a stream of `rows`-row batches against a small table. The
# batches are made as they are read, so the caller holds none of them. The
# peak is reset through /proc/self/clear_refs where Linux allows it, else
# the growth of ru_maxrss (which can only understate it) is taken.
GROWTH_CHILD = """
import resource, sys
import numpy as np, pyarrow as pa, _corbelwick as cw
n, rows, budget = map(int, sys.argv[1:])
t = pa.table({"k": pa.array(np.arange(n)), "s": pa.array(np.arange(n)).cast(pa.string())})
whole = t.combine_chunks().to_batches()[0]
stream = pa.RecordBatchReader.from_batches(t.schema, (whole.slice(i, rows) for i in range(0, n, rows)))
small = t.slice(0, 10)

def status_kib(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before, peak = status_kib("VmRSS"), lambda: status_kib("VmHWM")
except OSError:
    before, peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, \\
        lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    r = cw.diff_arrow(stream, small, ["k"], spill="never", max_memory_bytes=budget)
    outcome = [r["removed_count"], r["metrics"]["peak_memory_bytes"] <= budget]
except cw.ResourceLimitError as e:
    outcome = e.resource
print(repr([outcome, (peak() - before) * 1024]))
"""

ROWS = 100_000


def grown(rows, budget):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Under the address sanitizer every freed block would wait in its
    # quarantine, and the let-go batches are many.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    done = subprocess.run([sys.executable, "-c", GROWTH_CHILD, str(ROWS), str(rows), str(budget)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout)


# One-row batches cost the Arrow objects of a batch each (some kilobytes);
# kept as they came they once grew the process by several times the limit.
# 64 MiB holds the 100,000 rows of either side; 8 MiB does not, and the
# diff is refused before the process grows far past it.
@pytest.mark.parametrize("rows", [1, 10, ROWS], ids=["one-row batches", "10-row batches", "one batch"])
@pytest.mark.parametrize("budget,outcome", [(64 << 20, [ROWS - 10, True]), (8 << 20, "diff partition memory")],
                         ids=["fits", "refused"])
def test_growth_stays_within_the_limit_whatever_the_batching(rows, budget, outcome):
    got, growth = grown(rows, budget)
    assert got == outcome
    assert growth < budget + (24 << 20), growth


def small_batches(table, rows):
    batch = table.combine_chunks().to_batches()[0]
    return pa.RecordBatchReader.from_batches(table.schema, [batch.slice(i, rows) for i in range(0, len(table), rows)])


MIXED = [1, 1023, 1024, 2, 7000, 1, 1, 300]


def mixed_batches(table):
    """Batches of the sizes in MIXED, in turn: gathered, alone and between."""
    batch = table.combine_chunks().to_batches()[0]
    out, at, i = [], 0, 0
    while at < len(table):
        out.append(batch.slice(at, MIXED[i % len(MIXED)]))
        at += MIXED[i % len(MIXED)]
        i += 1
    return pa.RecordBatchReader.from_batches(table.schema, out)


def side(keys, changed):
    return pa.table({
        "k": pa.array(keys, pa.int64()),
        "s": pa.array([None if k % 7 == 0 else "changed" if c else f"text {k % 13}" for k, c in zip(keys, changed)]),
        "v": pa.array([f"a view long enough to be kept apart {k % 5}" for k in keys], pa.string_view()),
        "l": pa.array([[k % 4] * (k % 3) for k in keys], pa.list_(pa.int64())),
        "st": pa.StructArray.from_arrays([pa.array(keys % 3), pa.array(keys % 2 == 0)], ["a", "b"]),
    })


def sides(n):
    """A tenth of the keys removed, 50 added, one row in 17 changed."""
    keys = np.arange(n)
    after_keys = np.concatenate([keys[keys % 10 != 3], keys[:50] + n])
    return side(keys, keys < 0), side(after_keys, (after_keys % 17 == 0) & (after_keys % 7 != 0))


@pytest.mark.parametrize("batching", ["1", "7", "mixed"])
@pytest.mark.parametrize("fmt", ["jsonl", "arrow"])
def test_small_batches_give_the_result_of_one_batch(batching, fmt, tmp_path):
    before, after = sides(12_000)

    def run(stream_of, name):
        out = tmp_path / name
        r = cw.diff_arrow(stream_of(before), stream_of(after), ["k"], spill="never", output_path=str(out),
                          output_format=fmt, max_samples=5)
        return r, out.read_bytes()

    whole, whole_file = run(lambda t: t, "whole")
    cut = mixed_batches if batching == "mixed" else (lambda t: small_batches(t, int(batching)))
    got, got_file = run(cut, "cut")
    assert got_file == whole_file
    whole["metrics"].pop("peak_memory_bytes")
    got["metrics"].pop("peak_memory_bytes")
    assert got == whole
    assert (got["added_count"], got["removed_count"]) == (50, 1200) and got["changed_count"] > 0
    assert len(read_events(tmp_path / "cut", fmt)) == got["metrics"]["output_records"]


def broken_stream(keys, fail_after):
    """One-row batches of `keys`, then a failure of the producer."""
    schema = pa.schema([("k", pa.int64())])

    def batches():
        for k in keys[:fail_after]:
            yield pa.record_batch([pa.array([k])], schema=schema)
        raise ValueError("the producer broke")

    return pa.RecordBatchReader.from_batches(schema, batches())


@pytest.mark.parametrize("which", ["before", "after"])
def test_rows_read_before_a_stream_failure_report_their_errors_first(which):
    # Rows of gathered batches are read before a later read's failure is
    # raised, so the failure that comes first in the stream wins.
    one = pa.table({"k": [1]})

    def run(keys, fail_after, **limits):
        stream = broken_stream(keys, fail_after)
        before, after = (stream, one) if which == "before" else (one, stream)
        return cw.diff_arrow(before, after, ["k"], spill="never", **limits)

    with pytest.raises(cw.CorbelWickError, match="^Duplicate key `2`; diff keys must be unique$"):
        run([1, 2, 3, 2, 5, 6], 5)
    with pytest.raises(cw.ResourceLimitError):
        run(list(range(20_000)), 20_000, max_memory_bytes=1 << 20)
    with pytest.raises(cw.CorbelWickArrowError, match="the producer broke"):
        run([1, 2, 3, 4, 5, 6], 5)
