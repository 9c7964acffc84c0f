#!/usr/bin/env bash
# Sets up as scripts/setup.sh does, with what only the tests need, then
# runs the checks of the tree, the C++ unit tests (ctest) and the Python
# test suite against the module installed in .venv, both again against a
# build with the address and undefined-behaviour sanitizers, and the C++
# tests against one with the thread sanitizer. Says how long each stage
# took.
set -euo pipefail
cd "$(dirname "$0")/.."

# The rounds below set these themselves; a value from the caller's
# environment would change what every round checks.
unset CORBELWICK_SIMD CORBELWICK_THREADS

# Each stage's time is said at the end, also when one fails.
stage_name=""
stage_start=$SECONDS
timings=()
stage() {
  if [ -n "$stage_name" ]; then
    timings+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
  fi
  stage_name=$1
  stage_start=$SECONDS
  if [ -n "$1" ]; then echo "== $1"; fi
}
say_timings() {
  stage ""
  echo "== $1"
  printf '%s\n' "${timings[@]}"
}

# The thread sanitizer's build: the C++ tests only (nothing else), at -O1
# with line tables like the other sanitizer build, and its tests. It runs
# beside the sanitizers' Python suite. Left out: the test of a forked
# child's pool, since the thread sanitizer cannot start threads in a child
# forked from a process that had some. Its runtime sleeps a second at every
# exit by default, to catch races at exit (the pool's threads only wait
# then): once per test here, so not at all. The commands are chained, not
# stopped by set -e, so that after a failure the caller still waits for
# the rounds it started beside this one.
thread_sanitizer_round() {
  local start=$SECONDS
  echo "== thread sanitizer build: C++ tests"
  cmake -S . -B build/tsan "${cmake_args[@]}" -DCORBELWICK_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null &&
    cmake --build build/tsan -j "$JOBS" --target cw_cpp_tests >/dev/null &&
    printf '%5d s  thread sanitizer build: C++ tests\n' $((SECONDS - start)) &&
    start=$SECONDS &&
    echo "== thread sanitizer: C++ tests" &&
    TSAN_OPTIONS=atexit_sleep_ms=0 ctest --test-dir build/tsan --output-on-failure -j "$JOBS" \
      -E '^WorkerPool\.AForkedChildStartsItsOwnPool$' &&
    printf '%5d s  thread sanitizer: C++ tests\n' $((SECONDS - start))
}

# The Python suite in four shards of about the same time, for rounds that
# run it as processes side by side: the two slowest folders each alone,
# the next two with two small ones, every other folder together (the last
# two are word lists). Sets `shards`.
python_shards() {
  local rest=() folder
  local paired="tests/encoding tests/execution tests/contract tests/references"
  for folder in tests/*/; do
    case " tests/cpp tests/diff tests/distinct $paired " in
      *" ${folder%/} "*) ;;
      *) rest+=("$folder") ;;
    esac
  done
  shards=("tests/diff" "tests/distinct" "$paired" "${rest[*]}")
}

# Runs each shard's pytest in the background, into its own log, with the
# environment given before the call: `run_shards NAME ARGS...` runs
# pytest on each of `shards` with ARGS after it. Adds the processes to
# `side_by_side` (which finish() stops) and their names to `side_names`.
run_shards() {
  local name=$1 i
  shift
  for i in "${!shards[@]}"; do
    # exec: the process is pytest itself, which finish() can stop.
    # shellcheck disable=SC2086  # a shard may be a word list
    (exec "$PYTHON" -m pytest -q -p no:cacheprovider ${shards[$i]} "$@" >"build/$name-$i.log" 2>&1) &
    side_by_side+=($!)
    side_names+=("$name-$i: ${shards[$i]}")
  done
}

# Waits for every run in `side_by_side`, prints each log in turn, and
# fails once all are over if one of them failed.
wait_side_by_side() {
  local i failed=0
  for i in "${!side_by_side[@]}"; do
    wait "${side_by_side[$i]}" || failed=1
    echo "-- ${side_names[$i]}"
    cat "build/${side_names[$i]%%:*}.log"
  done
  side_by_side=() side_names=()
  if [ "$failed" != 0 ]; then
    echo "test: a round run side by side failed" >&2
    return 1
  fi
}

sanitizers=""
side_by_side=()
side_names=()
finish() {
  # A failed release round leaves no sanitizer round or shard running
  # behind it.
  if [ -n "$sanitizers" ]; then kill -- "-$sanitizers" 2>/dev/null || true; fi
  if [ "${#side_by_side[@]}" != 0 ]; then kill "${side_by_side[@]}" 2>/dev/null || true; fi
  say_timings "time per stage"
  printf '%5d s  in all\n' "$SECONDS"
}
trap finish EXIT

stage "setup"
bash scripts/setup.sh --test

# The environment's interpreter, and its cmake and ninja, come first.
export PATH="$PWD/.venv/bin:$PATH"
PYTHON="$PWD/.venv/bin/python"
JOBS=$(nproc)

stage "checks of the tree"
"$PYTHON" scripts/check_layers.py
bash scripts/check_format.sh

# Ninja for new build trees (a tree made with another generator keeps it).
export CMAKE_GENERATOR=Ninja
cmake_args=(-DCORBELWICK_TESTS=ON -DPython_EXECUTABLE="$PYTHON")
# ccache when the machine has it. Its cache lives outside the checkout, so
# paths are hashed relative to the checkout and a later clone elsewhere
# still finds what an earlier one compiled.
if command -v ccache >/dev/null; then
  cmake_args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

stage "release build: C++ tests, module, test extension"
cmake -S . -B build/ctest "${cmake_args[@]}" -DCORBELWICK_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ctest -j "$JOBS" >/dev/null

# The sanitizer build: the C++ tests, the module and the test extension
# (nothing else), at -O1 with line tables only, which compiles about twice
# as fast as -O2 -g and still names file and line in a report. Its tests
# follow it. All of it runs beside the release rounds below, and says what
# it did when they are over.
sanitizer_rounds() {
  trap 'say_timings "time per stage of the sanitizer build and rounds"' EXIT
  stage "sanitizer build: C++ tests, module, test extension"
  cmake -S . -B build/asan "${cmake_args[@]}" -DCORBELWICK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
  cmake --build build/asan -j "$JOBS" >/dev/null

  # Leaks are not reported: CPython, pyarrow and the process-wide pools
  # keep memory to the end by design. Every undefined-behaviour report
  # stops the run (the build also makes them unrecoverable).
  export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

  stage "sanitizers: C++ tests"
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"

  # The interpreter is not instrumented, so the sanitizers' runtimes are
  # preloaded ahead of everything it loads. Python's objects and Arrow's
  # buffers come from malloc here (not from pymalloc's arenas and
  # mimalloc's pages), so that a write or read past one of them is caught.
  # Left out: two tests whose time goes to a Python oracle that copies a
  # whole buffer per cell (over two minutes each under the sanitizers'
  # memcpy), and the instruction check, which is about the release build.
  # The suite runs as four processes side by side, one per shard
  # (python_shards); the thread sanitizer's build and C++ tests beside
  # them.
  stage "sanitizers: Python suite; beside it, the thread sanitizer's round"
  local asan ubsan
  asan=$(gcc -print-file-name=libasan.so)
  ubsan=$(gcc -print-file-name=libubsan.so)
  if [ ! -e "$asan" ] || [ ! -e "$ubsan" ]; then
    echo "test: gcc's libasan.so or libubsan.so not found" >&2
    return 1
  fi
  local shards failed=0
  python_shards
  LD_PRELOAD="$asan $ubsan" PYTHONMALLOC=malloc ARROW_DEFAULT_MEMORY_POOL=system \
    PYTHONPATH="$PWD/build/asan" CORBELWICK_TESTING_DIR="$PWD/build/asan/testing" \
    run_shards sanitizers \
    --deselect tests/analysis/test_leakage.py::test_spilled_sets_give_the_same_answer \
    --deselect tests/encoding/test_fingerprint_oracle.py::test_large_columns_cross_the_staging_buffers \
    --deselect tests/python/test_simd_dispatch.py::test_only_the_dispatched_variants_use_wider_instructions
  thread_sanitizer_round >build/tsan.log 2>&1 || failed=1
  wait_side_by_side || failed=1
  echo "-- thread sanitizer"
  cat build/tsan.log
  return "$failed"
}
# Its own process group, so that everything it started can be stopped.
set -m
(
  stage_name="" timings=()
  sanitizer_rounds
) >build/sanitizers.log 2>&1 &
sanitizers=$!
set +m

# The Python suite runs against the installed module; the test extension
# comes from the release build.
export CORBELWICK_TESTING_DIR="$PWD/build/ctest/testing"

# The hot loops exist once per instruction-set level and the level is
# picked when the module loads (CORBELWICK_SIMD caps it). Everything runs
# at the best level this CPU has with the worker pool at its full size,
# and again capped at AVX2 with the pool capped at one thread
# (CORBELWICK_THREADS), so that every parallel step also runs in the order
# of a plain loop and must give the same bytes. Capped at the portable
# baseline, the C++ tests and the Python folders whose calls reach the
# dispatched loops (column and row kernels, validity counts, fingerprint
# staging, the exact-state sort, short-message BLAKE3 lanes) run once more.
# A cap above what the CPU has changes nothing, so on a smaller CPU some
# rounds repeat. Each round's Python suite runs in its shards side by side
# (their time is mostly the interpreter's, on one processor each), each
# into its own log, printed once all are over.
stage "best level, full pool: C++ tests, whole Python suite in its shards side by side"
ctest --test-dir build/ctest --output-on-failure -j "$JOBS"
python_shards
run_shards best
wait_side_by_side

dispatched=(tests/contract tests/dataset_rules tests/distinct tests/encoding tests/execution tests/partitions
  tests/references tests/python/test_simd_dispatch.py)
# Each capped round's Python runs use one processor each (one worker
# thread): the whole suite at AVX2 in its four shards and the baseline's
# folders run side by side, each into its own log, printed once all are
# over.
stage "capped at avx2 and at baseline, one thread: C++ tests; the whole Python suite at avx2 and the folders of the dispatched loops at baseline, side by side"
CORBELWICK_SIMD=avx2 CORBELWICK_THREADS=1 ctest --test-dir build/ctest --output-on-failure -j "$JOBS"
CORBELWICK_SIMD=baseline CORBELWICK_THREADS=1 ctest --test-dir build/ctest --output-on-failure -j "$JOBS"
python_shards
CORBELWICK_SIMD=avx2 CORBELWICK_THREADS=1 run_shards avx2
shards=("${dispatched[*]}")
CORBELWICK_SIMD=baseline CORBELWICK_THREADS=1 run_shards baseline
wait_side_by_side

# The installed module is stripped; the check that no code outside the
# dispatched variants uses wider instructions reads the build tree's copy.
stage "instructions outside the dispatched variants"
PYTHONPATH="$PWD/build/ctest" "$PYTHON" -m pytest -q tests/python/test_simd_dispatch.py

stage "waiting for the sanitizer build and rounds"
status=0
wait "$sanitizers" || status=$?
sanitizers=""
echo "== the sanitizer build and rounds (beside the release rounds)"
cat build/sanitizers.log
if [ "$status" != 0 ]; then
  echo "test: the sanitizer build or one of its rounds failed" >&2
  exit "$status"
fi
