"""The single-thread result of a test's cases, for comparison with the
result of the full worker pool in the test's own process.

The pool's size is read once per process, so the single-thread run is a
child process with CORBELWICK_THREADS=1. It imports the test module by its
file and calls one of its functions, which builds its data itself (seeded)
and returns something JSON can carry; the child prints it as JSON."""

import json
import os
import subprocess
import sys

_CHILD = """
import importlib.util, json, sys
spec = importlib.util.spec_from_file_location("cases_under_test", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
print(json.dumps(getattr(module, sys.argv[2])(), sort_keys=True))
"""


def single_thread_result(module_file, function):
    env = {**os.environ, "CORBELWICK_THREADS": "1", "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", _CHILD, str(module_file), function], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def outcome(call):
    """call()'s result, or the error it raised as (type name, message)."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        return {"error": type(e).__name__, "message": str(e)}


def same_as_json(value):
    """value as the child's JSON gives it back (tuples become lists, ...)."""
    return json.loads(json.dumps(value, sort_keys=True))
