"""Every pooled entry under an address-space limit that leaves room for
none, some or all of the worker pool's threads (their stacks are mapped
when they start): the call gives the result of an unlimited run, or
MemoryError, or the module's resource error; it never ends the process,
and leaves nothing in TMPDIR.

Each case runs in a child process of its own, since the pool starts at the
first parallel step of a process: the child builds the data, caps its
address space a little above what it then uses and makes one call."""

import concurrent.futures
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw

ROWS = 100_000  # enough for every entry below to start the pool


def table(offset=0):
    n = np.arange(offset, offset + ROWS)
    return pa.table({"id": pa.array(n, pa.int64()), "s": pa.array(n % 5_003).cast(pa.string()),
                     "x": pa.array(n % 97, pa.int32())})


EXACT_SETS = json.dumps({
    "version": "corbelwick.contract.v2",
    "columns": {"id": {"unique": True}, "s": {}, "x": {}},
    "dataset_rules": {
        "distinct_count": {"s": {"min": 1}, "x": {"min": 1}},
        "composite_unique": [{"name": "id_s", "columns": ["id", "s"]}],
    },
})

COLUMN_RULES = json.dumps({
    "version": "corbelwick.contract.v2",
    "columns": {"id": {"not_null": True, "min": 0}, "s": {"pattern": "^[0-9]+$"}, "x": {"max": 90}},
})

# name -> (function, positional arguments, keyword arguments), built in the
# process that makes the call.
CASES = {
    "fingerprint v1": lambda: ("fingerprint_arrow", (table(), "v1"), {}),
    "fingerprint v2": lambda: ("fingerprint_arrow", (table(), "v2"), {}),
    "validate, exact sets": lambda: ("validate_arrow", (table(), EXACT_SETS), {"row_count_hint": ROWS}),
    "validate, exact sets in small runs": lambda: ("validate_arrow", (table(), EXACT_SETS), {}),
    "diff in memory": lambda: ("diff_arrow", (table(), table(10_000), ["id", "x"]), {"spill": "never"}),
    "diff spilled": lambda: ("diff_arrow", (table(), table(10_000), ["id", "x"]), {}),
    "leakage by key": lambda: ("detect_leakage_arrow", (table(), table(50_000), ["id"]), {}),
    "leakage by row": lambda: ("detect_leakage_arrow", (table(), table(50_000), []), {}),
    "profile, exact distinct": lambda: ("profile_arrow", (table(),), {"distinct": "exact"}),
    "suggest": lambda: ("suggest_arrow", (table(),), {}),
    # Not the pool: the partitioned check starts threads of its own.
    "partitions on threads": lambda: ("check_partitions_arrow", ([table(k * ROWS) for k in range(4)], COLUMN_RULES),
                                      {"threads": 4}),
}

# Above the process's address space once the data is built: room for the
# stacks of none, some or all of the threads of a pool of four (8 MiB
# each), and then for some or all of the call's buffers. With no room at
# all, Arrow's own stream export can abort before the module is reached.
HEADROOMS_MIB = (8, 16, 24, 40)

CHILD = """
import importlib.util, pickle, resource, sys
spec = importlib.util.spec_from_file_location("shortage_cases", sys.argv[1])
cases = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cases)
import _corbelwick as cw
name, args, kwargs = cases.CASES[sys.argv[2]]()
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm + (int(sys.argv[3]) << 20), hard))
try:
    out = ("ok", getattr(cw, name)(*args, **kwargs))
except MemoryError:
    out = ("MemoryError",)
except cw.ResourceLimitError:
    out = ("ResourceLimitError",)
finally:
    # Room again to report.
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
pickle.dump(out, sys.stdout.buffer)
"""


def run_child(case, headroom, tmpdir):
    tmpdir.mkdir()
    # A pool that wants several threads whatever the round's setting.
    env = dict(os.environ, TMPDIR=str(tmpdir), CORBELWICK_THREADS="4", PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", CHILD, __file__, case, str(headroom)], env=env,
                          capture_output=True, timeout=120)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's runtime cannot work under a tight address-space limit")
def test_a_thread_shortage_is_never_a_crash(tmp_path):
    expected = {}
    for case, build in CASES.items():
        name, args, kwargs = build()
        expected[case] = getattr(cw, name)(*args, **kwargs)
    runs = [(case, headroom, tmp_path / f"tmp-{i}-{headroom}")
            for i, case in enumerate(CASES) for headroom in HEADROOMS_MIB]
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as workers:
        done = list(workers.map(lambda run: run_child(*run), runs))
    for (case, headroom, tmpdir), child in zip(runs, done):
        where = f"{case}, {headroom} MiB"
        assert child.returncode == 0, f"{where}: exit {child.returncode}\n{child.stderr.decode()}"
        out = pickle.loads(child.stdout)
        assert out in (("ok", expected[case]), ("MemoryError",), ("ResourceLimitError",)), f"{where}: {out}"
        assert os.listdir(tmpdir) == [], where
