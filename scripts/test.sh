#!/usr/bin/env bash
# Sets up as scripts/setup.sh does, then runs the C++ unit tests (ctest) and
# the Python test suite against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"

bash scripts/setup.sh

"$PYTHON" scripts/check_layers.py

cmake -S . -B build/ctest -DCORBELWICK_TESTS=ON -DCORBELWICK_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/ctest -j "$(nproc)" >/dev/null
ctest --test-dir build/ctest --output-on-failure -j "$(nproc)"

# The C++ tests again under the address and undefined-behaviour sanitizers.
cmake -S . -B build/asan -DCORBELWICK_TESTS=ON -DCORBELWICK_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/asan -j "$(nproc)" >/dev/null
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build/asan --output-on-failure -j "$(nproc)"

# The suite runs against the installed module; the test extension comes from
# the build above.
CORBELWICK_TESTING_DIR="$PWD/build/ctest/testing" "$PYTHON" -m pytest -q tests
