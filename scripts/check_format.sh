#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what clang-format
# (.clang-format at the root) makes of it. `--fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'src/*.inc' 'tests/cpp/*.cpp' 'tests/cpp/*.h' \
  'tests/cpp/*/*.h' | grep -v -e 'escape_ranges\.inc$' -e 'canonical_cases\.inc$')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
