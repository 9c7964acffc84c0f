"""How far a process's peak resident memory rises over a call. A test runs
the call in a child process of its own, so that the peak is the call's, and
resets the peak (through Linux's /proc/self/clear_refs) just before it; the
child imports this module from the tests' folder."""

import ast
import json
import os
import subprocess
import sys


def status_kib(key):
    """A figure of /proc/self/status ("VmRSS", "VmHWM"), in KiB."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def reset_peak():
    """Resets the peak to the resident memory now, and gives that, in KiB."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_kib("VmRSS")


def growth_kib(start):
    """How far the peak rose above `start` (what reset_peak gave), in KiB."""
    return status_kib("VmHWM") - start


def peak_can_be_reset():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measures_growth(test):
    """Skips `test` where a child's growth is not what its call holds: under
    the address sanitizer, whose redzones, quarantine and shadow add to every
    allocation, or where the peak cannot be reset."""
    import pytest
    test = pytest.mark.skipif(not peak_can_be_reset(), reason="the peak resident memory cannot be reset here")(test)
    return pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                              reason="the address sanitizer's redzones, quarantine and shadow add to every allocation")(test)


def child_output(code, *args, threads=None, env=None, timeout=600):
    """Runs `code` with `args` in a child interpreter that finds what this
    one does (the module, this folder), on `threads` worker threads where
    given and with `env` added to its environment, and gives what it
    printed."""
    child_env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child_env.update(env or {})
    if threads is not None:
        child_env["CORBELWICK_THREADS"] = str(threads)
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=child_env, capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def child_json(code, *args, **how):
    """What the child (see child_output) printed, read as JSON."""
    return json.loads(child_output(code, *args, **how))


def child_repr(code, *args, **how):
    """What the child (see child_output) printed, read as a Python literal."""
    return ast.literal_eval(child_output(code, *args, **how))
