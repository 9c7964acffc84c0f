"""A fingerprint stages its cells in a bounded window, whatever the order of
the rows: long values that sit together, or string views, make tasks and
windows bounded by the bytes they really stage (their rows' bounds), so
that the process grows by a few MB plus at most one long value. Inside a
call with max_memory_bytes (the reference tables' fingerprints, the
profile's, the evidence's) what the staging holds beyond its fixed
footprint is charged to that call and refused like any other memory.

Each call runs in a child process, so that its VmHWM is the call's own;
the peak is reset (clear_refs) once the tables are built. The fingerprints
are held against those of the same rows in other batches, whose tasks and
windows are cut elsewhere, and, on fewer rows of each shape, against the
independent oracle (encoding_oracle.py).
"""

import json
import os
import pathlib
import subprocess
import sys

import pyarrow as pa
import pytest

import _corbelwick as cw
import encoding_oracle as oracle

CHILD = r"""
import json, sys
import numpy as np, pyarrow as pa, _corbelwick as cw
from memory_growth import growth_kib, reset_peak

call, order = sys.argv[1], sys.argv[2]
LONG = int(sys.argv[3])
short = [f"v{i}" for i in range(300_000)]
long = ["z" * LONG + str(i) for i in range(1000)]
# The long values together at the end, at the start, or spread out.
if order == "end":
    vals = short + long
elif order == "start":
    vals = long + short
else:
    vals = [v for i in range(1000) for v in [long[i]] + short[300 * i:300 * i + 300]]
t = pa.table({"k": np.arange(len(vals)), "s": vals})
if call == "view":
    t = pa.table({"s": pa.array(long, pa.string_view())})
if call == "profile list":
    t = pa.table({"l": pa.array([[v] for v in vals])})
if call == "profile struct":
    t = pa.table({"st": pa.array([{"a": v} for v in vals])})
REFERENCES = json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": {"references": [
    {"name": "r", "columns": ["k"], "reference": "t2", "reference_columns": ["k"]}]}})

def run():
    if call == "references":
        r = cw.validate_arrow(t.select(["k"]), REFERENCES, references=[("t2", t)], max_memory_bytes=1 << 20)
        return [r["valid"], r["references"][0]["reference_fingerprint"]]
    if call.startswith("profile"):
        return cw.profile_arrow(t, max_memory_bytes=1 << 20)["fingerprint"]
    return cw.fingerprint_arrow(t, version="v2")

before = reset_peak()
out = run()
growth = growth_kib(before)
# The same rows in batches of 1,000: other tasks, other windows.
rechunked = pa.Table.from_batches(t.to_batches(max_chunksize=1000), t.schema)
expected = cw.fingerprint_arrow(rechunked, version="v1" if call.startswith("profile") else "v2")
if call == "references":
    out = [out[0], out[1] == expected]
else:
    out = out == expected
print(json.dumps({"growth_kib": growth, "outcome": out}))
"""

KIB, MIB = 1 << 10, 1 << 20
LONG = 60_000
# What a fingerprint holds besides the one long value: its window (5 MiB
# at most; inside a call a 64th of its budget, 256 KiB at least), and the
# process's own noise.
ALLOWANCE = 8 * MIB

HERE = pathlib.Path(__file__).parent


def child(call, order, threads):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path), CORBELWICK_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", CHILD, call, order, str(LONG)], env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


ASAN = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                          reason="the address sanitizer's redzones, quarantine and shadow add to every allocation")


@ASAN
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("call,order", [
    ("references", "end"),
    ("fingerprint", "end"),
    ("fingerprint", "start"),
    ("fingerprint", "spread"),
    ("view", "end"),
    ("profile list", "end"),
    ("profile struct", "end"),
])
def test_long_values_together_stage_within_a_bounded_window(call, order, threads):
    # Before the staging was bounded by its bytes, the reference call grew
    # 92-98 MB (passing at 1 MiB), the version 2 fingerprint 98-102 MB, the
    # string views 67 MB and the profiles' own version 1 fingerprints
    # 150-180 MB, for about 65 MB of data.
    got = child(call, order, threads)
    expected = [True, True] if call == "references" else True
    assert got["outcome"] == expected, got
    assert got["growth_kib"] * KIB <= ALLOWANCE + LONG, got


def shapes(short, long):
    """The tables of the child, on `short` short values and `long` long ones."""
    s = [f"v{i}" for i in range(short)]
    z = ["z" * LONG + str(i) for i in range(long)]
    step = short // long
    spread = [v for i in range(long) for v in [z[i]] + s[step * i:step * i + step]]
    return {
        "end": pa.table({"k": list(range(short + long)), "s": s + z}),
        "start": pa.table({"k": list(range(short + long)), "s": z + s}),
        "spread": pa.table({"k": list(range(len(spread))), "s": spread}),
        "view": pa.table({"s": pa.array(z, pa.string_view())}),
        "list": pa.table({"l": pa.array([[v] for v in s + z])}),
        "struct": pa.table({"st": pa.array([{"a": v} for v in s + z])}),
    }


@pytest.mark.parametrize("threads", [1, 8])
def test_long_values_together_match_the_oracle(threads, monkeypatch):
    monkeypatch.setenv("CORBELWICK_THREADS", str(threads))
    code = (
        "import json, sys, pyarrow as pa, _corbelwick as cw\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "from test_fingerprint_staging_memory import shapes\n"
        "print(json.dumps({n: [cw.fingerprint_arrow(t), cw.fingerprint_arrow(t, 'v2')]"
        " for n, t in shapes(3000, 100).items()}))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
    done = subprocess.run([sys.executable, "-c", code, str(HERE)], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    for name, table in shapes(3000, 100).items():
        assert got[name] == [oracle.fingerprint_v1(table), oracle.fingerprint_v2(table)], name


# One list cell of about 4 MiB among short ones: its encoding is the one
# long value a fingerprint holds while it hashes it.
CELL = ["x" * 65_536 + str(j) for j in range(64)]
NESTED = pa.table({"k": list(range(2001)),
                   "l": pa.array([[f"v{i}"] for i in range(1000)] + [CELL] + [[f"w{i}"] for i in range(1000)])})
REFERENCES = json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": {"references": [
    {"name": "r", "columns": ["k"], "reference": "t2", "reference_columns": ["k"]}]}})
NO_RULES = json.dumps({"version": "corbelwick.contract.v2"})
# The part of a fingerprint's staging that is its fixed footprint, not
# charged: at a budget of 16 MiB its least window, 256 KiB and a quarter
# more, with 256 KiB of kept scratch.
FOOTPRINT = 576 * KIB


def test_a_long_value_staged_inside_a_call_is_charged_to_it():
    v1, v2 = oracle.fingerprint_v1(NESTED), oracle.fingerprint_v2(NESTED)
    calls = {
        "references": lambda m: cw.validate_arrow(NESTED.select(["k"]), REFERENCES, references=[("t2", NESTED)],
                                                  max_memory_bytes=m),
        "profile": lambda m: cw.profile_arrow(NESTED, max_memory_bytes=m),
        "suggest": lambda m: cw.suggest_arrow(NESTED, max_memory_bytes=m),
        "evidence": lambda m: cw.check_with_evidence_arrow(NESTED, NO_RULES, max_memory_bytes=m),
        # The first partition's fingerprint is made before the run, the
        # later ones by it: both are charged to the run.
        "first partition": lambda m: cw.check_partitions_with_evidence_arrow([NESTED, NESTED.slice(0, 10)], NO_RULES,
                                                                             max_memory_bytes=m),
        "second partition": lambda m: cw.check_partitions_with_evidence_arrow([NESTED.slice(0, 10), NESTED], NO_RULES,
                                                                              max_memory_bytes=m),
    }
    for name, call in calls.items():
        # A budget the value does not fit refuses the call ...
        with pytest.raises(cw.ResourceLimitError) as info:
            call(1 * MIB)
        assert info.value.resource == "memory", name
    # ... one it fits gives the fingerprints of the oracle, and the peak
    # the reports give counts the value.
    report = calls["references"](16 * MIB)
    assert report["references"][0]["reference_fingerprint"] == v2
    assert report["metrics"]["peak_memory_bytes"] >= 4 * MIB - FOOTPRINT
    assert calls["profile"](16 * MIB)["fingerprint"] == v1
    checked = calls["evidence"](16 * MIB)
    assert checked["report"]["metrics"]["peak_memory_bytes"] >= 4 * MIB - FOOTPRINT
    for name, at in (("first partition", 0), ("second partition", 1)):
        checked = calls[name](16 * MIB)
        assert checked["report"]["metrics"]["peak_memory_bytes"] >= 4 * MIB - FOOTPRINT, name
        digest = checked["manifest"]["partitions"][at]["fingerprint_digest"]
        assert "cw-fp-v2:" + bytes(digest).hex() == v2, name
    assert cw.fingerprint_arrow(NESTED, version="v2") == v2


def hidden_shapes(hidden):
    """Tables whose null slots span `hidden` bytes of child values that no
    cell writes (Arrow allows such slots; producers that null a row without
    clearing its children make them), beside a few short present rows."""
    big = "x" * hidden
    mask = pa.array([True, False, False])
    items = pa.StructArray.from_arrays([pa.array([big, "a", "b"])], names=["s"], mask=mask)
    # One list of null int64 items: each is written in 9 bytes, bounded at 17.
    nulls = hidden // 16
    return {
        "null list row": pa.ListArray.from_arrays(pa.array([0, 1, 2, 3], pa.int32()), pa.array([big, "a", "b"]),
                                                  mask=mask),
        "null struct row": pa.StructArray.from_arrays([pa.array([big, "a", "b"])], names=["s"], mask=mask),
        "null struct item in a list": pa.ListArray.from_arrays(pa.array([0, 2, 3], pa.int32()), items),
        "null items of a list": pa.ListArray.from_arrays(pa.array([0, nulls, nulls + 1], pa.int32()),
                                                         pa.array([None] * nulls + [7], pa.int64())),
    }


def test_null_slots_are_charged_at_what_their_rows_write():
    # At 8 MiB the 12 MiB that the null slots span (or the 12 MiB that the
    # null items' bound counts) were charged and refused, though the rows
    # write at most 6 MB.
    for name, column in hidden_shapes(12 * MIB).items():
        table = pa.table({"k": list(range(len(column))), "c": column})
        v1, v2 = cw.fingerprint_arrow(table), cw.fingerprint_arrow(table, version="v2")
        if name != "null items of a list":  # the oracle frames 786,433 items slowly
            assert [v1, v2] == [oracle.fingerprint_v1(table), oracle.fingerprint_v2(table)], name
        for batches in (table, pa.Table.from_batches(table.to_batches(max_chunksize=1), table.schema)):
            checked = cw.check_with_evidence_arrow(batches, NO_RULES, max_memory_bytes=8 * MIB)
            assert "cw-fp-v2:" + bytes(checked["evidence"]["dataset"]["fingerprint_digest"]).hex() == v2, name
            assert cw.profile_arrow(batches, max_memory_bytes=8 * MIB)["fingerprint"] == v1, name


def test_short_values_cost_a_small_budget_nothing():
    # The profile of short values at a budget of a few KB is what it was
    # before the staging was charged: its fingerprint stays within the fixed
    # footprint.
    table = pa.table({"s": [f"v{i}" for i in range(50_000)], "l": [[i] * (i % 3) for i in range(50_000)]})
    profile = cw.profile_arrow(table, max_memory_bytes=16 * KIB)
    assert profile["fingerprint"] == oracle.fingerprint_v1(table)
    assert cw.profile_arrow(table) == profile


# What staging holds whatever the batching and the shape of the cells: the
# batches it keeps until their rows are staged count toward its window,
# nested cells are written straight into the window, and a long nested
# value is charged at its length before it is written.
SHAPES_CHILD = r"""
import ctypes, json, sys
import numpy as np, pyarrow as pa, _corbelwick as cw
from memory_growth import growth_kib, reset_peak

case = sys.argv[1]
MIB = 1 << 20
REFERENCES = json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": {"references": [
    {"name": "r", "columns": ["c0"], "reference": "t2", "reference_columns": ["c0"]}]}})
NOT_NULL = json.dumps({"version": "corbelwick.contract.v2", "columns": {"k": {"not_null": True}}})


def one_row_batches():
    t = pa.table({f"c{j}": np.arange(5_000) + j for j in range(20)})
    return pa.Table.from_batches(t.to_batches(max_chunksize=1))


def long_list(strings, length, beside=0):
    # One list cell of `strings` x `length` bytes after 600 short ones, and
    # `beside` cells of 8 x 10 KB after it.
    rows = [["a"]] * 600 + [["L" * length + str(j) for j in range(strings)]]
    rows += [["e" * 10_000 + str(i * 8 + j) for j in range(8)] for i in range(beside)]
    return pa.table({"k": np.arange(len(rows)), "s": pa.array(rows, pa.list_(pa.string()))})


CASES = {
    # 5,000 one-row batches of 20 columns, 0.8 MB of data, grew 100 to 125
    # MB: each batch's arrays (and its bound columns, its pieces of tasks)
    # were held until the rows' few bytes filled a window.
    "one-row batches v1": (one_row_batches, lambda t: cw.fingerprint_arrow(t), "v1"),
    "one-row batches v2": (one_row_batches, lambda t: cw.fingerprint_arrow(t, version="v2"), "v2"),
    "one-row batches as a reference table": (
        one_row_batches,
        lambda t: cw.validate_arrow(t.select(["c0"]), REFERENCES, references=[("t2", t)]),
        "v2"),
    "one-row batches profiled": (one_row_batches, lambda t: cw.profile_arrow(t), "v1"),
    # Cells of about 80 KB grew 11 to 14 MB at 8 threads: each task built
    # its cells in a scratch of its own, grown by doubling.
    "maps of 10 x 8 KB v1": (
        lambda: pa.table({"m": pa.array([[(f"k{j}", "v" * 8_000 + str(i)) for j in range(10)] for i in range(600)],
                                        pa.map_(pa.string(), pa.string()))}),
        lambda t: cw.fingerprint_arrow(t), "v1"),
    "lists of 8 x 10 KB v2": (
        lambda: pa.table({"l": pa.array([["s" * 10_000 + str(i * 8 + j) for j in range(8)] for i in range(600)])}),
        lambda t: cw.fingerprint_arrow(t, version="v2"), "v2"),
    "large lists of 4 structs of 20 KB v1": (
        lambda: pa.table({"l": pa.array(
            [[{"s": "s" * 20_000 + str(i), "n": i}] * 4 for i in range(600)],
            pa.large_list(pa.struct([("s", pa.string()), ("n", pa.int64())])))}),
        lambda t: cw.fingerprint_arrow(t), "v1"),
    # A 16 MB list among short ones: at 4 MiB the process grew 38 MB before
    # the refusal, and 20 MiB, which holds it, refused it (31 MB asked for:
    # its scratch, charged after it was built and grown by doubling).
    "a long list refused": (lambda: long_list(1_600, 10_000), lambda t: cw.profile_arrow(t, max_memory_bytes=4 * MIB),
                            None),
    "a long list held": (lambda: long_list(1_600, 10_000), lambda t: cw.profile_arrow(t, max_memory_bytes=20 * MIB),
                         "v1"),
    "a long list refused as evidence": (lambda: long_list(200, 50_000),
                                        lambda t: cw.check_with_evidence_arrow(t, NOT_NULL, max_memory_bytes=MIB),
                                        None),
    # A 10 MB list: at 1 MiB it grew 20 MB before the refusal; at 16 MiB,
    # beside lists of 8 x 10 KB, 25 MB against a charged peak of 12.5 MB.
    "a long list held as evidence": (lambda: long_list(200, 50_000, beside=300),
                                     lambda t: cw.check_with_evidence_arrow(t, NOT_NULL, max_memory_bytes=16 * MIB),
                                     "v2"),
}

make, call, version = CASES[case]
table = make()
ctypes.CDLL("libc.so.6").malloc_trim(0)  # what building the table freed is not counted as the call's
before = reset_peak()
try:
    out, error = call(table), None
except cw.ResourceLimitError as e:
    out, error = None, [e.resource, e.requested_bytes]
growth = growth_kib(before)
fingerprint = peak = None
if isinstance(out, str):
    fingerprint = out
elif out is not None:
    report = out.get("report", out)
    peak = report.get("metrics", {}).get("peak_memory_bytes")
    if report.get("references"):
        fingerprint = report["references"][0]["reference_fingerprint"]
    elif "evidence" in out:
        fingerprint = "cw-fp-v2:" + bytes(out["evidence"]["dataset"]["fingerprint_digest"]).hex()
    else:
        fingerprint = out["fingerprint"]
expected = None
if version is not None:
    # The same rows in batches of 1,000: other tasks, other windows.
    rechunked = pa.Table.from_batches(table.to_batches(max_chunksize=1000), table.schema)
    expected = cw.fingerprint_arrow(rechunked, version=version)
print(json.dumps({"growth_kib": growth, "error": error, "peak": peak, "same": fingerprint == expected}))
"""


def shape_in_child(case, threads):
    """What SHAPES_CHILD reports of `case`, run at `threads` threads."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path), CORBELWICK_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", SHAPES_CHILD, case], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def list_bound(strings, length):
    """The bound of the encoding of the long list of `long_list`: its tag and
    count, then per string its length, tag, u64 length and bytes."""
    return 9 + sum(17 + length + len(str(j)) for j in range(strings))


LONG_LIST = list_bound(1_600, 10_000)
EVIDENCE_LIST = list_bound(200, 50_000)


@ASAN
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case", [
    "one-row batches v1",
    "one-row batches v2",
    "one-row batches as a reference table",
    "one-row batches profiled",
    "maps of 10 x 8 KB v1",
    "lists of 8 x 10 KB v2",
    "large lists of 4 structs of 20 KB v1",
    "a long list held",
    "a long list held as evidence",
])
def test_staging_stays_within_its_footprint_and_its_charge(case, threads):
    got = shape_in_child(case, threads)
    assert got["error"] is None and got["same"], got
    # What the call was charged for beyond the footprint: the long list.
    charged = {"a long list held": LONG_LIST, "a long list held as evidence": got["peak"]}.get(case, 0)
    assert got["growth_kib"] * KIB <= ALLOWANCE + charged, got


@ASAN
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("case,value", [
    ("a long list refused", LONG_LIST),
    ("a long list refused as evidence", EVIDENCE_LIST),
])
def test_a_long_list_is_refused_at_its_bound_before_it_is_built(case, value, threads):
    got = shape_in_child(case, threads)
    resource, requested = got["error"]
    # The list's bound less the uncharged footprint (576 KiB at most at
    # these budgets), not a multiple of it ...
    assert resource == "memory" and value - FOOTPRINT <= requested <= value, got
    # ... and refused before it was built.
    assert got["growth_kib"] * KIB <= ALLOWANCE, got


# The staging block inside a heap that keeps the pages of what is freed:
# its mmap threshold raised (as after a large block was freed, which reading
# data does) and a free hole of 4.6 MB, not resident after malloc_trim,
# fenced by a block after it. A staging block freed there for a larger one
# left its pages resident beside those of the next one.
HEAP_CHILD = r"""
import ctypes, gc, json, sys
import pyarrow as pa, _corbelwick as cw
from memory_growth import growth_kib, reset_peak

case = sys.argv[1]
table = pa.table({"m": pa.array([[(f"k{j}", "v" * 8_000 + str(i)) for j in range(5)] for i in range(1500)],
                                pa.map_(pa.string(), pa.string()))})
NO_RULES = json.dumps({"version": "corbelwick.contract.v2"})
CALLS = {
    "v1": (lambda: cw.fingerprint_arrow(table), "v1"),
    "v2": (lambda: cw.fingerprint_arrow(table, version="v2"), "v2"),
    "profile": (lambda: cw.profile_arrow(table)["fingerprint"], "v1"),
    "evidence": (lambda: "cw-fp-v2:" + bytes(cw.check_with_evidence_arrow(table, NO_RULES)["evidence"]["dataset"]
                                             ["fingerprint_digest"]).hex(), "v2"),
}
call, version = CALLS[case]
libc = ctypes.CDLL("libc.so.6")
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
libc.free(libc.malloc(24 << 20))
hole = libc.malloc(4600 << 10)
fence = libc.malloc(200 << 10)
libc.free(hole)
gc.collect()
libc.malloc_trim(0)
before = reset_peak()
fingerprint = call()
growth = growth_kib(before)
rechunked = pa.Table.from_batches(table.to_batches(max_chunksize=100), table.schema)
print(json.dumps({"growth_kib": growth, "same": fingerprint == cw.fingerprint_arrow(rechunked, version=version)}))
"""


@ASAN
@pytest.mark.parametrize("threads", [1, None])
@pytest.mark.parametrize("case", ["v1", "v2", "profile", "evidence"])
def test_staging_block_is_not_freed_for_a_larger_one(case, threads):
    # Before, each of these grew 9 to 11 MB: the 4.13 MB block of the first
    # windows was freed into the hole, and the 5.24 MB one that a larger
    # window took came from fresh pages.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
    env.pop("CORBELWICK_THREADS", None)
    if threads is not None:
        env["CORBELWICK_THREADS"] = str(threads)
    done = subprocess.run([sys.executable, "-c", HEAP_CHILD, case], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["same"], got
    # The 5 MiB window, and what the call holds beside it.
    assert got["growth_kib"] * KIB <= 5 * MIB + 2.5 * MIB, got
