#!/usr/bin/env bash
# Sets up as scripts/setup.sh does, then runs the C++ unit tests (ctest) and
# the Python test suite against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"

bash scripts/setup.sh

cmake -S . -B build/ctest -DCORBELWICK_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/ctest -j "$(nproc)" >/dev/null
ctest --test-dir build/ctest --output-on-failure -j "$(nproc)"

"$PYTHON" -m pytest -q tests
