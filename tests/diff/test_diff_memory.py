"""What an in-memory diff holds stays within its memory limit whatever the
batching of its streams, and small batches, gathered before their rows are
read, change neither the results nor which error is reported first."""

import os

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
from diff_oracle import read_events
from invalid_utf8 import BAD, text_column
from memory_growth import child_repr, measures_growth

# Measured in a child process: the growth of its peak resident memory over
# the diff of a stream of `batches` batches of `rows` rows against a small
# table. The batches are made as they are read, so the caller holds none of
# them: slices of one batch of them all, or each the slice at `offset` of a
# batch of `parent` rows of its own, dropped by its producer once sliced.
# The peak is reset through /proc/self/clear_refs where Linux allows it,
# else the growth of ru_maxrss (which can only understate it) is taken.
GROWTH_CHILD = """
import resource, sys
import numpy as np, pyarrow as pa, pyarrow.compute as pc, _corbelwick as cw
batches, rows, parent, offset, budget, view = map(int, sys.argv[1:])
schema = pa.schema([("k", pa.int64()), ("s", pa.string_view() if view else pa.string())])

def columns(first, count):
    keys = pa.array(np.arange(first, first + count))
    if view:
        return [keys, pc.binary_join_element_wise("a text long enough to be kept apart ", keys.cast(pa.string()),
                                                  "").cast(pa.string_view())]
    return [keys, keys.cast(pa.string())]

if parent:
    stream = (pa.record_batch(columns(i * rows - offset, parent), schema=schema).slice(offset, rows)
              for i in range(batches))
else:
    whole = pa.record_batch(columns(0, batches * rows), schema=schema)
    stream = (whole.slice(i * rows, rows) for i in range(batches))
stream = pa.RecordBatchReader.from_batches(schema, stream)
small = pa.table(columns(0, 10), schema=schema)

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


def child_outcome(code, *args, timeout=300):
    """What a child running `code` with `args` printed: its outcome and how
    far its process grew."""
    # Under the address sanitizer every freed block would wait in its
    # quarantine, and the let-go batches are many.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    return child_repr(code, *args, env={"ASAN_OPTIONS": asan}, timeout=timeout)


def grown(rows, budget, batches=None, parent=0, offset=0, view=False):
    return child_outcome(GROWTH_CHILD, batches or ROWS // rows, rows, parent, offset, budget, int(view), timeout=120)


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


# Each of 40 batches a slice of a batch of 500,000 rows that its producer
# drops once it is sliced. A slice keeps alive all that its batch holds
# (some 12 MB, or 35 MB with the text in views); kept as they came, the
# slices grew the process by over 400 MB (1.3 GB with views) under this
# 64 MiB limit. A slice that does not fill a window of rows is copied and
# let go as soon as it is read, whatever it shows of its batch; a larger
# one when its buffers show that they reach far past its rows. Beyond what
# the diff holds, up to its limit, the process then holds the larger batch
# being made and read, and what its allocator has not given back yet: the
# producer alone, its slices read and dropped without a diff, grows it by
# some 55 MB (95 MB with views).
PARENT_ROWS = 500_000
SLICED = {
    "one-row heads": (1, 0, [30, True]),
    "1,024-row heads": (1024, 0, [40 * 1024 - 10, True]),
    "5,000-row heads": (5000, 0, [40 * 5000 - 10, True]),
    "20,000 rows deep in": (20_000, 400_000, "diff partition memory"),
}


@pytest.mark.parametrize("view", [False, True], ids=["text", "text in views"])
@pytest.mark.parametrize("case", list(SLICED))
def test_slices_of_larger_batches_do_not_keep_them_alive(case, view):
    rows, offset, outcome = SLICED[case]
    budget = 64 << 20
    got, growth = grown(rows, budget, batches=40, parent=PARENT_ROWS, offset=offset, view=view)
    assert got == outcome
    assert growth < budget + (64 << 20), growth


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


# (offset in a larger batch, rows) of the batches cut in turn: gathered,
# copied alone or gathered, kept as it comes, and copied as its buffers show
# that they reach far past its rows.
CUTS = [(0, 1), (3, 200), (0, 1024), (7, 3000), (0, 16_384), (40_000, 17_000)]
LARGER_ROWS = 60_000


def cut_batches(table, larger):
    """`table`'s rows in batches of the sizes in CUTS, in turn: each the slice
    at its offset of a larger batch (the rows around it are the table's
    first rows, over again), or else the same rows copied into a batch of
    their own."""
    batch = table.combine_chunks().to_batches()[0]

    def filler(n):
        return [batch.slice(0, min(len(batch), n - k)) for k in range(0, n, len(batch))]

    out, at, i = [], 0, 0
    while at < len(table):
        offset, n = CUTS[i % len(CUTS)]
        rows = batch.slice(at, n)
        if larger:
            around = pa.Table.from_batches([*filler(offset), rows, *filler(LARGER_ROWS - offset - len(rows))])
            out.append(around.combine_chunks().to_batches()[0].slice(offset, len(rows)))
        else:
            out.append(pa.record_batch([pa.concat_arrays([c]) for c in rows.columns], schema=table.schema))
        at += n
        i += 1
    return pa.RecordBatchReader.from_batches(table.schema, out)


def with_lists(t):
    """`t` without its views, with lists (of structs of lists, of strings),
    maps and fixed-size lists of some 200 bytes a row, null and changed
    where `s` is."""
    rows = list(zip(t["k"].to_pylist(), t["s"].to_pylist()))
    columns = {
        "n": pa.array([None if s is None else [{"a": f"{s} {k % 97}" * 4, "b": list(range(k % 7))}] * (1 + k % 3)
                       for k, s in rows], pa.list_(pa.struct([("a", pa.string()), ("b", pa.list_(pa.int32()))]))),
        "ls": pa.array([[s or "", str(k)] * (k % 4) for k, s in rows], pa.large_list(pa.string())),
        "m": pa.array([None if k % 11 == 0 else [("x", k % 5), (s or "none", 1)] for k, s in rows],
                      pa.map_(pa.string(), pa.int64())),
        "f": pa.array([None if k % 13 == 0 else [k % 3, None, len(s or "")] for k, s in rows], pa.list_(pa.int16(), 3)),
    }
    t = t.drop_columns(["v"])
    for name, column in columns.items():
        t = t.append_column(name, column)
    return t


# Arrow's builders copy the columns of `side`; an extension column they do
# not copy as it is, and the batches are copied by concatenation instead. A
# batch with lists (and no views) is concatenated too where it is copied by
# itself (the deep slices) or large enough (the batches of 3,000 rows);
# the smaller ones go through the builders, in the same windows.
@pytest.mark.parametrize("variant", ["builders", "concatenation", "lists"])
@pytest.mark.parametrize("fmt", ["jsonl", "arrow"])
def test_slices_of_larger_batches_give_the_result_of_plain_batches(variant, fmt, tmp_path):
    before, after = sides(45_000)
    if variant == "concatenation":
        before, after = (t.append_column("j", pa.ExtensionArray.from_storage(pa.json_(), t["s"].combine_chunks()))
                         for t in (before, after))
    elif variant == "lists":
        before, after = with_lists(before), with_lists(after)

    def run(before_stream, after_stream, name):
        out = tmp_path / f"{name}.out"
        r = cw.diff_arrow(before_stream, after_stream, ["k"], spill="never", output_path=str(out), output_format=fmt,
                          max_samples=5)
        r["metrics"].pop("peak_memory_bytes")
        return r, out.read_bytes()

    plain, plain_file = run(cut_batches(before, False), cut_batches(after, False), "plain")
    got, got_file = run(cut_batches(before, True), cut_batches(after, True), "larger")
    assert got_file == plain_file
    assert got == plain
    assert (got["added_count"], got["removed_count"]) == (50, 4500) and got["changed_count"] > 0
    # Kept as they come, the whole tables are never copied.
    whole, whole_file = run(before, after, "whole")
    assert (whole, whole_file) == (plain, plain_file)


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


# A window gathered from small batches that go through the builders and a
# larger one with lists that is copied by itself (the middle one, of 256
# KiB) keeps the stream's order: the error met first in the stream is the
# one raised, neither the larger batch's rows nor the builders' taken first.
GATHERED_ERRORS = {
    "the small batch before": ([[BAD], [b"m0", b"m1", b"m0"], [b"c"]], "display"),
    "the small batches around": ([[b"a"], [BAD, b"m0"], [b"a"]], "display"),
    "the larger batch": ([[b"a"], [b"m0", b"a"], [BAD]], "duplicate"),
}


@pytest.mark.parametrize("case", list(GATHERED_ERRORS))
def test_batches_with_lists_gathered_around_a_larger_one_keep_their_order(case):
    keys, first = GATHERED_ERRORS[case]
    batches = [pa.record_batch([text_column(*k), pa.array([["z" * 2000] * (100 if i == 1 else 1)] * len(k))],
                               names=["k", "v"]) for i, k in enumerate(keys)]
    stream = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    other = pa.table({"k": ["a"], "v": [["z"]]})
    if first == "display":
        with pytest.raises(cw.CorbelWickCorruptDataError, match="^Diff display key is not valid UTF-8$"):
            cw.diff_arrow(stream, other, ["k"], spill="never")
    else:
        with pytest.raises(cw.CorbelWickError, match="^Duplicate key `a`; diff keys must be unique$"):
            cw.diff_arrow(stream, other, ["k"], spill="never")


def measured_diff_child(sides, keys, fields):
    """A child's code: `sides` makes `before` and `after` (and reads its
    arguments), then the in-memory diff by `keys` at `budget` runs in a
    process trimmed first, and the child prints the result's `fields` (or
    the resource refused) and how far the process grew."""
    return f"""
import ctypes, gc, sys
import numpy as np, pyarrow as pa, _corbelwick as cw
from memory_growth import growth_kib, reset_peak
{sides}
gc.collect()
ctypes.CDLL(None).malloc_trim(0)
start = reset_peak()
try:
    r = cw.diff_arrow(before, after, {keys!r}, spill="never", max_memory_bytes=budget)
    outcome = [r[f] for f in {fields!r}] + [r["metrics"]["peak_memory_bytes"]]
except cw.ResourceLimitError as e:
    outcome = e.resource
print(repr([outcome, growth_kib(start) * 1024]))
"""


# The diff in memory of sides of `rows` rows, keyed by k, one in 20 of whose
# cells v is a list holding a struct of a string of 2 to 40 KB; one in
# five of those changed. 4,000 rows (4.2 MB) are copied by themselves, 3,000
# gathered. Arrow's builders took the lists row by row, the copy's buffers
# growing by doubling: at 16 MiB the process grew by 23 MB (29 MB for 3,000
# rows) against a charged peak of 12.6 MB (10.5 MB), and a copy made before
# it was charged grew it by 18 MB before a 1 MiB limit refused it.
NESTED_CELLS_CHILD = measured_diff_child("""
rows, budget = map(int, sys.argv[1:])

def side(lo, hi, salt):
    cells = [[{"a": "w" * (2_000 + (i * 37) % 38_000), "b": i + salt * (i % 5 == 0)}] if i % 20 == 0
             else [{"a": f"s{i}", "b": i}] for i in range(lo, hi)]
    return pa.table({"k": np.arange(lo, hi), "v": pa.array(cells)})

before, after = side(0, rows, 0), side(rows // 8, rows + rows // 8, 1)
""", ["k"], ["added_count", "removed_count", "changed_count"])


@measures_growth
@pytest.mark.parametrize("rows", [4000, 3000], ids=["copied by itself", "gathered"])
def test_nested_cells_hold_what_they_are_charged(rows):
    def run(budget):
        return child_outcome(NESTED_CELLS_CHILD, rows, budget)

    # Fits: beyond its charge, the process holds the rows gathered (at most
    # 4 MiB) and the call's fixed footprint.
    [added, removed, changed, peak], growth = run(16 << 20)
    moved = rows // 8
    assert (added, removed, changed) == (moved, moved, len(range(-moved % 20 + moved, rows, 20)))
    assert peak <= 16 << 20
    assert growth <= peak + (6 << 20), (growth, peak)
    # Refused before the copy is made.
    if rows == 4000:
        outcome, growth = run(1 << 20)
        assert outcome == "diff partition memory"
        assert growth <= (1 << 20) + (2 << 20), growth


# Rows of small batches, gathered and copied, are charged what the diff
# holds of them: the batches' buffers (their cells are read in place), a
# record of each before key and the key map's slots. Each row was charged
# as if it were held apart with its cells and display key, some 290 bytes
# a row here: 39.6 MB for the 1.1 MB of these sides, which grew the process
# by 9 MB, so 16 MiB refused them.
ONE_ROW_BATCHES_CHILD = measured_diff_child("""
n, budget = 60_000, 16 << 20
whole = pa.table({"id": np.arange(n), "v": [f"s{(i * 7919) % 100_003}" for i in range(n)]})
before = pa.Table.from_batches(whole.to_batches(max_chunksize=1))
after = before.slice(6_000)
del whole
""", ["id"], ["before_rows", "after_rows", "added_count", "removed_count", "changed_count"])


@measures_growth
def test_one_row_batches_are_charged_what_they_hold():
    outcome, growth = child_outcome(ONE_ROW_BATCHES_CHILD)
    assert outcome[:5] == [60_000, 54_000, 0, 6_000, 0]
    peak = outcome[5]
    # Beyond its charge the process holds the call's fixed footprint; the
    # charge is not several times what the process holds.
    assert growth <= peak + (6 << 20), (growth, peak)
    assert peak <= 2 * growth, (growth, peak)


def string_sides(n, first=0):
    keys = np.arange(first, first + n)
    return pa.table({"id": keys, "v": [f"s{(i * 7919) % 100_003}" for i in keys]})


def one_row_batches(table):
    batch = table.combine_chunks().to_batches()[0]
    return lambda: pa.RecordBatchReader.from_batches(table.schema, (batch.slice(i, 1) for i in range(len(table))))


def slices_of_a_larger_batch(table, rows, step):
    """`table`'s rows in batches of `rows` rows, cut `step` rows apart from
    one larger batch that holds other rows between them."""
    count = len(table) // rows
    filler = string_sides(step - rows, 10**9)
    larger = pa.concat_tables([part for k in range(count) for part in (table.slice(k * rows, rows), filler)])
    batch = larger.combine_chunks().to_batches()[0]
    return lambda: pa.Table.from_batches([batch.slice(k * step, rows) for k in range(count)])


# (before, after, the budget, the keys added and removed). Before the
# charges followed what is held, the first was refused at 32 MiB (68.7 MB
# charged at the default limit), the second at 8 MiB (14.7 MB).
SMALL_BATCH_SHAPES = {
    "100,000 one-row batches": (
        lambda: one_row_batches(string_sides(100_000)), lambda: one_row_batches(string_sides(100_000, 50)),
        32 << 20, 50),
    "20 slices of 1,000 rows of a larger batch": (
        lambda: slices_of_a_larger_batch(string_sides(20_000), 1000, 10_000),
        lambda: slices_of_a_larger_batch(string_sides(20_000, 500), 1000, 10_000), 8 << 20, 500),
}


@pytest.mark.parametrize("shape", list(SMALL_BATCH_SHAPES))
def test_small_batches_fit_the_limit_that_holds_them(shape, tmp_path):
    make_before, make_after, budget, moved = SMALL_BATCH_SHAPES[shape]
    before, after = make_before(), make_after()

    def run(**limits):
        out = tmp_path / "events.jsonl"
        r = cw.diff_arrow(before(), after(), ["id"], spill="never", output_path=str(out), max_samples=5, **limits)
        return r, out.read_bytes()

    whole, whole_file = run()
    got, got_file = run(max_memory_bytes=budget)
    assert got["metrics"].pop("peak_memory_bytes") <= budget
    whole["metrics"].pop("peak_memory_bytes")
    assert (got, got_file) == (whole, whole_file)
    assert (got["added_count"], got["removed_count"], got["changed_count"]) == (moved, moved, 0)


def random_batches(table, rng):
    """`table` in batches of 1 to thousands of rows, slices of one batch or
    each with buffers of its own."""
    batch = table.combine_chunks().to_batches()[0]
    own = rng.random() < 0.5
    out, at = [], 0
    while at < len(table):
        rows = int(rng.choice([1, 2, 7, 100, 1023, 1024, 3000]))
        part = batch.slice(at, rows)
        out.append(pa.record_batch([pa.concat_arrays([c]) for c in part.columns], schema=table.schema) if own else part)
        at += rows
    return pa.RecordBatchReader.from_batches(table.schema, out)


# Diffs of random batchings under limits from 64 KiB up: each gives the
# result and the file of the default limit, or a resource-limit error and
# no file; never another error.
@pytest.mark.parametrize("seed", range(6))
def test_small_batches_under_any_limit_give_the_result_or_a_limit(seed, tmp_path):
    rng = np.random.default_rng(seed)
    before, after = sides(int(rng.choice([300, 3000, 6000])))
    if seed % 2:
        before, after = with_lists(before), with_lists(after)
    out = tmp_path / "events.jsonl"

    def run(**limits):
        r = cw.diff_arrow(random_batches(before, rng), random_batches(after, rng), ["k"], spill="never",
                          output_path=str(out), max_samples=3, **limits)
        r["metrics"].pop("peak_memory_bytes")
        return r, out.read_bytes()

    whole = run()
    for budget in sorted(int(2 ** rng.uniform(16, 24)) for _ in range(6)):
        out.unlink(missing_ok=True)
        try:
            assert run(max_memory_bytes=budget) == whole
        except cw.ResourceLimitError as e:
            assert e.resource in ("memory", "diff partition memory")
            assert not out.exists()
