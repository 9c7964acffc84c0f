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
    assert cw.fingerprint_arrow(NESTED, version="v2") == v2


def test_short_values_cost_a_small_budget_nothing():
    # The profile of short values at a budget of a few KB is what it was
    # before the staging was charged: its fingerprint stays within the fixed
    # footprint.
    table = pa.table({"s": [f"v{i}" for i in range(50_000)], "l": [[i] * (i % 3) for i in range(50_000)]})
    profile = cw.profile_arrow(table, max_memory_bytes=16 * KIB)
    assert profile["fingerprint"] == oracle.fingerprint_v1(table)
    assert cw.profile_arrow(table) == profile
