"""A module function run once more in a child process whose worker pool is
capped at one thread (CORBELWICK_THREADS=1), to compare a call on the full
pool with the same call on one thread.

Arguments travel pickled: tables keep their batches, so a table built
from many small batches reaches the child as the same stream.
"""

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


def outcome(fn, *args, **kwargs):
    """The same shape for a call in this process."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:
        return ("error", type(e).__name__, str(e))
