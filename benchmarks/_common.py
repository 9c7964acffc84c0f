"""Shared pieces of the benchmark scripts (not a benchmark itself).

Every script times the module against a baseline measured in the same run
and, when started with --records, prints one JSON record per measured case
instead of its own table, for run_all.py to collect:

    {"work": ..., "ours_s": ..., "base_s": ..., "base": ..., "rows": ..., "peak_bytes": ...}

peak_bytes is the growth of the process's peak resident memory during our
call (Linux resets the peak through /proc/self/clear_refs), so it covers
every allocation of the call, the ones the resource accounts do not see too.
"""

import json
import os
import sys
import time

RECORDS = "--records" in sys.argv
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]


def best_of(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def _status_kib(key):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def peak_growth(fn):
    """(result, bytes by which the peak resident memory rose above the
    resident memory before the call), or (result, None) where the peak
    cannot be reset."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return fn(), None
    before = _status_kib("VmRSS")
    out = fn()
    peak = _status_kib("VmHWM")
    if before is None or peak is None:
        return out, None
    return out, max(0, peak - before) * 1024


def emit(work, ours_s, base_s, base, rows, peak_bytes=None):
    """One measured case: printed as a JSON record under --records."""
    record = {"work": work, "ours_s": ours_s, "base_s": base_s, "base": base, "rows": rows,
              "peak_bytes": peak_bytes}
    if RECORDS:
        print(json.dumps(record), flush=True)
    return record


def dispatch_level(cw):
    """The instruction-set level the module's hot loops run at, as the test
    extension of the same build reports it (its copy of the engine picks the
    level by the same rule); None when that extension was not built."""
    folder = os.environ.get("CORBELWICK_TESTING_DIR") or os.path.join(os.path.dirname(cw.__file__), "testing")
    if os.path.isdir(folder) and folder not in sys.path:
        sys.path.insert(0, folder)
    try:
        import _corbelwick_testing
        return _corbelwick_testing.hook("simd_level")
    except Exception:
        return None


def cap_note():
    cap = os.environ.get("CORBELWICK_SIMD")
    return f" (capped by CORBELWICK_SIMD={cap})" if cap else ""
