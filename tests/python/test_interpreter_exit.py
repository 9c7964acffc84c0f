"""The interpreter exits while a daemon thread is inside a call: at
finalization the interpreter ends such a thread when it wants the GIL back,
by a forced unwind (pthread_exit) that must pass through every frame of the
module, wherever it starts: where the call takes the GIL back after the
engine's work, in a stream that calls into Python for its next batch (on
the calling thread, or on a partition worker), or in a stream's release
callback that runs Python code. The process must exit normally.

Each case runs in a child of its own: a daemon thread calls the entry in a
loop, and the main thread returns once a first call has finished, so that
the interpreter finalizes while the thread is in a later one. Run with the
pool at its size and with one worker thread."""

import base64
import concurrent.futures
import ctypes
import json
import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw

ROWS = 100_000
KEY_TEXT = base64.urlsafe_b64encode(bytes(range(32))).rstrip(b"=").decode()

EXACT_SETS = json.dumps({
    "version": "corbelwick.contract.v2",
    "columns": {"id": {"unique": True}, "s": {}, "x": {}},
    "dataset_rules": {"distinct_count": {"s": {"min": 1}}},
})
ROW_RULES = json.dumps({
    "version": "corbelwick.contract.v2",
    "columns": {"id": {"not_null": True, "min": 0}, "s": {"pattern": "^[0-9]+$"}, "x": {"max": 90}},
})


def table(offset=0, rows=ROWS):
    n = np.arange(offset, offset + rows)
    return pa.table({"id": pa.array(n, pa.int64()), "s": pa.array(n % 5_003).cast(pa.string()),
                     "x": pa.array(n % 97, pa.int32())})


class ArrowArrayStream(ctypes.Structure):
    _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p),
                ("get_last_error", ctypes.c_void_p), ("release", ctypes.c_void_p),
                ("private_data", ctypes.c_void_p)]


RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype, _get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
_callbacks = []


def released_in_python(capsule):
    """The exported stream, with a release callback that runs Python code
    before it hands on to pyarrow's own."""
    stream = ArrowArrayStream.from_address(_get_pointer(capsule, b"arrow_array_stream"))
    original = RELEASE(stream.release)

    def release(s):
        sum(range(100))
        original(s)

    callback = RELEASE(release)
    _callbacks.extend([callback, original])
    stream.release = ctypes.cast(callback, ctypes.c_void_p).value
    return capsule


class Exported:
    """One stream per call, exported beforehand: the daemon thread runs no
    pyarrow code of its own, since pyarrow lets the GIL go in places whose
    frames do not let the interpreter's forced unwind pass. Exported streams
    are kept once used, so that none is dropped on that thread either."""

    def __init__(self, export, calls=64):
        self.ready = [export() for _ in range(calls)]
        self.used = []

    def __arrow_c_stream__(self, requested_schema=None):
        capsule = self.ready.pop()
        self.used.append(capsule)
        return capsule


def of(t):
    return Exported(t.__arrow_c_stream__)


def batches_from_python(t):
    """A stream whose every batch comes from a Python generator: each read
    takes the GIL."""
    items = t.to_batches(max_chunksize=8_192)
    return Exported(lambda: pa.RecordBatchReader.from_batches(t.schema, iter(items)).__arrow_c_stream__())


def with_release_in_python(t):
    return Exported(lambda: released_in_python(t.__arrow_c_stream__()))


def parts(make):
    return [make(table(k * ROWS, ROWS // 4)) for k in range(4)]


# name -> a function that builds the data and returns the call the daemon
# thread repeats.
CASES = {
    "fingerprint": lambda: (lambda s: lambda: cw.fingerprint_arrow(s, "v2"))(of(table())),
    "fingerprint, batches from Python": lambda: (lambda s: lambda: cw.fingerprint_arrow(s, "v1"))(
        batches_from_python(table())),
    "fingerprint, release callback in Python": lambda: (lambda s: lambda: cw.fingerprint_arrow(s, "v2"))(
        with_release_in_python(table())),
    "profile": lambda: (lambda s: lambda: cw.profile_arrow(s, distinct="exact"))(of(table())),
    "suggest": lambda: (lambda s: lambda: cw.suggest_arrow(s))(of(table())),
    "diff in memory": lambda: (lambda a, b: lambda: cw.diff_arrow(a, b, ["id"], spill="never"))(
        of(table()), of(table(10_000))),
    "diff spilled": lambda: (lambda a, b: lambda: cw.diff_arrow(a, b, ["id"], spill="auto"))(
        of(table()), of(table(10_000))),
    "validate": lambda: (lambda s: lambda: cw.validate_arrow(s, EXACT_SETS))(of(table())),
    "leakage": lambda: (lambda a, b: lambda: cw.detect_leakage_arrow(a, b, ["id"]))(of(table()), of(table(50_000))),
    "PII scan": lambda: (lambda s: lambda: cw.scan_pii_arrow(
        s, fingerprint_mode="stable", fingerprint_key=KEY_TEXT, key_id="k"))(of(table())),
    "partitions": lambda: (lambda ps: lambda: cw.check_partitions_arrow(ps, ROW_RULES, threads=4))(parts(of)),
    "partitions, batches from Python on the workers": lambda: (
        lambda ps: lambda: cw.check_partitions_arrow(ps, ROW_RULES, threads=4))(parts(batches_from_python)),
}

CHILD = """
import gc, importlib.util, sys, threading, time
spec = importlib.util.spec_from_file_location("exit_cases", sys.argv[1])
cases = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cases)
call = cases.CASES[sys.argv[2]]()
one_done, next_started = threading.Event(), threading.Event()
first_call = []

def repeat():
    start = time.monotonic()
    try:
        call()
    finally:
        first_call.append(time.monotonic() - start)
        one_done.set()
    while True:
        next_started.set()
        call()

class Linger:
    # Garbage in a cycle, collected when the interpreter finalizes, after
    # it began to end the threads that want the GIL: the sleep lets the GIL
    # go, so that the call in progress ends meanwhile and wants it back.
    def __init__(self, seconds):
        self.sleep, self.seconds, self.cycle = time.sleep, seconds, self

    def __del__(self):
        self.sleep(self.seconds)

threading.Thread(target=repeat, daemon=True).start()
one_done.wait()
gc.disable()
Linger(0.2 + 3 * first_call[0])
next_started.wait()
"""


def run_child(case, threads):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("CORBELWICK_THREADS", None)
    if threads is not None:
        env["CORBELWICK_THREADS"] = threads
    return subprocess.run([sys.executable, "-c", CHILD, __file__, case], env=env, capture_output=True, text=True,
                          timeout=300)


@pytest.mark.parametrize("threads", [None, "1"], ids=["pool", "one thread"])
def test_the_interpreter_exits_while_a_daemon_thread_is_inside_a_call(threads):
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as workers:
        done = dict(zip(CASES, workers.map(lambda case: run_child(case, threads), CASES)))
    # A call that failed, or a supply of streams used up, would show as a
    # traceback of the daemon thread.
    failed = {case: f"exit {child.returncode}: {child.stderr[-2000:]}"
              for case, child in done.items() if child.returncode != 0 or "Traceback" in child.stderr}
    assert not failed, failed
