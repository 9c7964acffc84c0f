"""A module function run once more in a child process whose worker pool is
capped at one thread (CORBELWICK_THREADS=1), to compare a call on the full
pool with the same call on one thread.

Arguments travel pickled: tables keep their batches, so a table built
from many small batches reaches the child as the same stream.

single_thread_result runs a whole function of a test module instead (it
builds its data itself, seeded, and returns what JSON can carry), for a
table of cases compared at once.
"""

import json
import os
import pickle
import subprocess
import sys

_CHILD = """
import pickle, sys
import _corbelwick as cw
name, args, kwargs = pickle.load(sys.stdin.buffer)
try:
    out = ("ok", getattr(cw, name)(*args, **kwargs))
except Exception as e:
    out = ("error", type(e).__name__, str(e))
pickle.dump(out, sys.stdout.buffer)
"""


def single_threaded(name, *args, **kwargs):
    """("ok", result) or ("error", class name, message) of cw.<name>(*args,
    **kwargs) on one thread."""
    env = dict(os.environ, CORBELWICK_THREADS="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _CHILD], input=pickle.dumps((name, args, kwargs)),
                          capture_output=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    return pickle.loads(done.stdout)


_MODULE_CHILD = """
import importlib.util, json, sys
spec = importlib.util.spec_from_file_location("cases_under_test", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
print(json.dumps(getattr(module, sys.argv[2])(), sort_keys=True))
"""


def own_batches(table, rows):
    """`table` in batches of `rows` rows, each holding only its own rows.
    A batch cut from a larger one pickles the larger one's whole buffers,
    so a table of many small slices would reach the child many times its
    size (gigabytes for a few thousand rows)."""
    import pyarrow as pa

    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        for batch in table.to_batches(max_chunksize=rows):
            writer.write_batch(batch)
    return pa.ipc.open_stream(sink.getvalue()).read_all()


def single_thread_result(module_file, function):
    """What `function` of the test module at `module_file` returns on one
    thread, through JSON."""
    env = dict(os.environ, CORBELWICK_THREADS="1", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _MODULE_CHILD, str(module_file), function], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def same_as_json(value):
    """value as the child's JSON gives it back (tuples become lists, ...)."""
    return json.loads(json.dumps(value, sort_keys=True))


def outcome(fn, *args, **kwargs):
    """The same shape for a call in this process."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:
        return ("error", type(e).__name__, str(e))
