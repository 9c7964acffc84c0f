#!/usr/bin/env bash
# Sets up as scripts/setup.sh does, with what only the tests need, then
# runs the checks of the tree, the C++ unit tests (ctest) and the Python
# test suite against the module installed in .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --test

# The environment's interpreter, and its cmake and ninja, come first.
export PATH="$PWD/.venv/bin:$PATH"
PYTHON="$PWD/.venv/bin/python"

"$PYTHON" scripts/check_layers.py
bash scripts/check_format.sh

cmake -S . -B build/ctest -DCORBELWICK_TESTS=ON -DCORBELWICK_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build build/ctest -j "$(nproc)" >/dev/null

# The C++ tests again under the address and undefined-behaviour sanitizers.
cmake -S . -B build/asan -DCORBELWICK_TESTS=ON -DCORBELWICK_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$PYTHON" >/dev/null
cmake --build build/asan -j "$(nproc)" >/dev/null
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/asan --output-on-failure -j "$(nproc)"

# The hot loops exist once per instruction-set level and the level is picked
# when the module loads (CORBELWICK_SIMD caps it): the suites run at the best
# level this CPU has, then capped at AVX2 and at the portable baseline, so
# that every variant the machine can run is checked. (A cap above what the
# CPU has changes nothing, so on a smaller CPU some runs repeat.) The Python
# suite runs against the installed module; the test extension comes from the
# build above.
export CORBELWICK_TESTING_DIR="$PWD/build/ctest/testing"
for cap in "" avx2 baseline; do
  echo "== instruction-set level: ${cap:-best available}"
  CORBELWICK_SIMD="$cap" ctest --test-dir build/ctest --output-on-failure -j "$(nproc)"
  CORBELWICK_SIMD="$cap" "$PYTHON" -m pytest -q tests
done

# The installed module is stripped; the check that no code outside the
# dispatched variants uses wider instructions reads the build tree's copy.
PYTHONPATH="$PWD/build/ctest" "$PYTHON" -m pytest -q tests/python/test_simd_dispatch.py
