"""The tuning variables of the environment, read when the module is loaded:
level names in any letter case with white space around them, and a value
that is still not understood said once, as a RuntimeWarning that names the
variable, the value, what it accepts and what is used instead."""
import json
import os
import subprocess
import sys

import pytest

CHILD = """
import json, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import _corbelwick
import _corbelwick_testing as testing
print(json.dumps({"warnings": [[w.category.__name__, str(w.message)] for w in caught],
                  "simd": testing.hook("simd_level"), "threads": testing.hook("pool_concurrency")}))
"""


def loaded_with(variable, value):
    """What a fresh interpreter that imports the module with only `variable`
    set says and uses."""
    env = {k: v for k, v in os.environ.items() if k not in ("CORBELWICK_SIMD", "CORBELWICK_THREADS")}
    env[variable] = value
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


PROCESSORS = len(os.sched_getaffinity(0))
ALL = "the 1 available processor" if PROCESSORS == 1 else f"all {PROCESSORS} available processors"

# (variable, value, the warning or None, the value it reads as or None)
CASES = [
    ("CORBELWICK_SIMD", "avx3",
     'CORBELWICK_SIMD="avx3" is not baseline, avx2 or avx512 (in any letter case); '
     "using baseline, the most cautious level", None),
    ("CORBELWICK_THREADS", "abc", f'CORBELWICK_THREADS="abc" is not a positive integer; using {ALL}', None),
    ("CORBELWICK_SIMD", " AVX2\t", None, "avx2"),
    ("CORBELWICK_THREADS", " 1\n", None, "1"),
]


@pytest.mark.parametrize("variable,value,warning,reads_as", CASES)
def test_environment_values(variable, value, warning, reads_as):
    got = loaded_with(variable, value)
    expected = [["RuntimeWarning", warning]] if warning else []
    assert got["warnings"] == expected
    if variable == "CORBELWICK_SIMD":
        assert got["simd"] == ("baseline" if warning else loaded_with(variable, reads_as)["simd"])
    else:
        assert got["threads"] == (PROCESSORS if warning else int(reads_as))
