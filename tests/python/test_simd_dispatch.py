"""The instruction-set level of the hot loops: chosen once at import from
the CPU, capped by CORBELWICK_SIMD, and no code outside the dispatched
variants uses instructions above the platform's baseline. (The level is
read through the test extension, whose copy of the engine chooses its level
by the same rule as the module's.)"""

import os
import platform
import re
import shutil
import subprocess
import sys

import pytest

import _corbelwick as cw
import _corbelwick_testing as testing

LEVELS = ["baseline", "avx2", "avx512"]


def level_under(cap):
    env = dict(os.environ)
    if cap is None:
        env.pop("CORBELWICK_SIMD", None)
    else:
        env["CORBELWICK_SIMD"] = cap
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    code = "import _corbelwick_testing as testing; print(testing.hook('simd_level'))"
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          check=True).stdout.strip()


def test_level_is_named_and_follows_the_environment_of_this_run():
    level = testing.hook("simd_level")
    assert level in LEVELS
    cap = os.environ.get("CORBELWICK_SIMD")
    if cap in LEVELS:
        assert LEVELS.index(level) <= LEVELS.index(cap)


def test_cap_never_raises_the_level():
    best = level_under(None)
    assert best in LEVELS
    if platform.machine() not in ("x86_64", "AMD64"):
        assert best == "baseline"
    for cap in LEVELS:
        assert level_under(cap) == LEVELS[min(LEVELS.index(cap), LEVELS.index(best))]
    # An unknown cap is read as the most cautious one.
    assert level_under("sse9") == "baseline"
    # The level is fixed when the module is loaded: changing the variable
    # afterwards changes nothing.
    before = testing.hook("simd_level")
    saved = os.environ.get("CORBELWICK_SIMD")
    os.environ["CORBELWICK_SIMD"] = "baseline"
    try:
        assert testing.hook("simd_level") == before
    finally:
        if saved is None:
            os.environ.pop("CORBELWICK_SIMD", None)
        else:
            os.environ["CORBELWICK_SIMD"] = saved


# Registers and instructions of AVX, AVX2, AVX-512, BMI and FMA. (tzcnt is
# left out: GCC emits it for the baseline as `rep bsf`, which older CPUs run
# as bsf.)
ABOVE_BASELINE = re.compile(
    r"%[yz]mm\d|%k[0-7]\b|\{%k|\bv(?:pbroadcast|zeroupper|fmadd|perm|pcmp|movdq)|\b(?:shlx|sarx|shrx|bzhi|"
    r"pdep|pext|andn|popcnt|lzcnt|movbe)\b")


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="x86-64 levels only")
@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump (binutils) not installed")
def test_only_the_dispatched_variants_use_wider_instructions():
    # A helper of a shared header compiled into a wider variant could be
    # the copy the linker keeps for every caller; the module would then
    # fault on a CPU without that instruction set.
    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", cw.__file__], capture_output=True,
                          text=True, check=True).stdout
    if "simd_baseline::" not in text:
        # An installed module is stripped: no function names to tell the
        # variants by. scripts/test.sh runs this test on the build tree too.
        pytest.skip("module without a symbol table")
    head = re.compile(r"^[0-9a-f]+ <(.*)>:$")
    func, leaks, wide_variants = None, {}, 0
    for line in text.splitlines():
        m = head.match(line)
        if m:
            func = m.group(1)
            continue
        if func is None or not ABOVE_BASELINE.search(line):
            continue
        # BLAKE3 dispatches its own assembly by the CPU.
        if "simd_avx2::" in func or "simd_avx512::" in func:
            wide_variants += 1
            continue
        if "blake3" in func:
            continue
        leaks.setdefault(func, line.strip())
    assert not leaks, "\n".join(f"{f}: {l}" for f, l in list(leaks.items())[:20])
    assert wide_variants > 0  # the check sees what it looks for
