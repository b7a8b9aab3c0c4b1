#!/usr/bin/env bash
# Checks the layering of the code (scripts/check_layers.py over the table
# scripts/layers.txt), builds the core, the C++ tests and the extension
# module once, runs the C++ tests (ctest) and the Python tests (pytest, one
# worker a core) against that build, then runs the tests of the readers of
# untrusted bytes (containers, JSON, artifacts, physics, colour payloads:
# ctest label "reader", marked READER where each test is declared) under
# AddressSanitizer and UBSan (there only: the default build leaves them
# out), and the cross-built JIT back ends under
# qemu. Each phase uses every core; the sanitizer build (from the start)
# and the cross steps (after the default build) run in the background at
# the lowest priority, so they take only the cores the default build,
# ctest and pytest leave idle.
#   scripts/test.sh             everything above
#   scripts/test.sh --sanitize  every C++ test under the sanitizers only
# CORVESTA_SKIP_SANITIZE=1 skips the sanitizer pass of the default run (the
# reader tests then run uninstrumented in the default build);
# CORVESTA_TEST_BENCHMARKS=1 builds the benchmarks on fewer than 8 cores too.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PYTHON=${PYTHON:-python3}
# The cores this process may run on (taskset narrows them), not the machine's.
JOBS=$("$PYTHON" -c 'import os; print(len(os.sched_getaffinity(0)))' 2>/dev/null || nproc)

bash scripts/setup.sh
# Each test process (pytest's workers, the fixture writers ctest starts)
# works on small arrays; NumPy's BLAS threads would only spin beside them.
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
# The sanitizer build records the call stack of every allocation for its
# reports, and the mutation tests allocate millions of small values: five
# frames keep the allocating caller in view (the faulting access's own stack
# is unwound whole). ASAN_OPTIONS from the caller take precedence.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=5}
source scripts/compiler_cache.sh
compiler_cache_count

START=$SECONDS
phase_start=$START
declare -a PHASES=()
phase_done() {  # name: records how long the phase since the previous call took
  PHASES+=("$1 $((SECONDS - phase_start)) s")
  phase_start=$SECONDS
}
declare -a COUNTS=()
counted() {  # name, log: records the closing count line of a ctest or pytest run
  local line
  line=$({ grep -E '^[0-9]+% tests passed|^=*[ ]*[0-9]+ (passed|failed|error)' "$2" 2>/dev/null || true; } |
    tail -n 1 | sed -E 's/^=+ | =+$//g')
  COUNTS+=("$1: ${line:-no count}")
}
report() {
  local c
  for c in "${COUNTS[@]}"; do echo "== $c"; done
  echo "== timings: ${PHASES[*]}; total $((SECONDS - START)) s on $JOBS cores"
  compiler_cache_report
}

# The interpreter itself, not the launcher it may be named by: CMake runs
# it many times while configuring, and a version manager's shim (pyenv's)
# spends a noticeable time on every call choosing it.
PYTHON_EXE=$("$PYTHON" -c 'import sys; print(sys.executable)')
configure() {  # build-dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$PYTHON_EXE" "$@" >/dev/null
}

status=0
if [[ "${1:-}" == "--sanitize" ]]; then
  configure build/sanitize -DCORVESTA_SANITIZE=ON -DCORVESTA_BUILD_PYTHON=OFF -DCORVESTA_BUILD_BENCHMARKS=OFF
  cmake --build build/sanitize --parallel "$JOBS"
  phase_done build
  ctest --test-dir build/sanitize --output-on-failure --parallel "$JOBS" || status=1
  phase_done tests
  report
  exit $status
fi

# Before the build: a dependency against the layers fails the run (the
# build and the tests still run, so one run shows every fault).
if ! "$PYTHON" scripts/check_layers.py; then
  echo "== the layering check failed: see scripts/layers.txt"
  status=1
fi
phase_done layers

BUILD=build/check
# No test runs a benchmark: they are built (to keep them compiling) where
# they cost seconds, on 8 cores or more, and on fewer only when
# CORVESTA_TEST_BENCHMARKS=1 asks.
benchmarks=OFF
if [[ "${CORVESTA_TEST_BENCHMARKS:-}" == "1" ]] || ((JOBS >= 8)); then
  benchmarks=ON
fi
echo "== benchmarks: $([[ $benchmarks == ON ]] && echo built || echo "not built on $JOBS cores (CORVESTA_TEST_BENCHMARKS=1 builds them)")"
mkdir -p build
lowest_priority() {  # the calling (sub)shell and all it starts run at the lowest priority
  renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
}

# The sanitizer build starts with the default build, at the lowest
# priority: it takes only the cores the default build, ctest and pytest
# leave idle (their tails, the links that end a build, configuring). It
# needs nothing the default build makes until its tests run: the restores
# of saved on-the-fly caches read artifacts only the extension module
# writes, which the default build has written by then.
sanitize=0
[[ "${CORVESTA_SKIP_SANITIZE:-0}" != "1" ]] && sanitize=1
if ((sanitize)); then
  (
    lowest_priority
    configure build/sanitize -DCORVESTA_SANITIZE=ON -DCORVESTA_BUILD_PYTHON=OFF -DCORVESTA_BUILD_BENCHMARKS=OFF \
      -DCORVESTA_OTF_FIXTURES="$ROOT/$BUILD/tests/core/engine/on_the_fly_cache/fixtures" &&
      cmake --build build/sanitize --parallel "$JOBS" --target corvesta_reader_tests
  ) >build/sanitize-build.log 2>&1 &
  sanitize_build=$!
fi

# With the sanitizer pass, the reader tests run there only (instrumented,
# a stricter run of the same assertions) and the default build leaves them
# out; without it they run here.
reader_tests=ON
default_ctest_filter=()
if ((sanitize)); then
  reader_tests=OFF
  default_ctest_filter=(-LE '^reader$')
fi
echo "== reader tests: $([[ $reader_tests == OFF ]] && echo "under the sanitizers only" || echo "in the default build")"
configure "$BUILD" -DCORVESTA_BUILD_BENCHMARKS=$benchmarks -DCORVESTA_BUILD_READER_TESTS=$reader_tests
cmake --build "$BUILD" --parallel "$JOBS"
phase_done build
export CORVESTA_BUILD_DIR="$ROOT/$BUILD" CORVESTA_SOURCE_DIR="$ROOT"

# The aarch64 and riscv64 JIT back ends, cross-built (the JIT's libraries
# over the foundations and the JSON reader, the C interface, GoogleTest) and run under
# qemu with the target's libraries, in the background at the lowest
# priority beside the tests and the sanitizer pass (their runs under qemu
# take one core each); their output is shown at the end. Skipped, never
# failed, where the cross compiler or the emulator is missing.
cross_steps() {
  local arch cross_dir start failed=0
  for arch in aarch64 riscv64; do
    start=$SECONDS
    if command -v "$arch-linux-gnu-g++" >/dev/null && command -v "qemu-$arch" >/dev/null &&
      [[ -d /usr/src/googletest && -d /usr/$arch-linux-gnu ]]; then
      echo "== JIT back end for $arch under qemu-$arch"
      cross_dir=build/cross-$arch
      cmake -S tests/jit/cross -B "$cross_dir" -G Ninja \
        -Wno-author -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$arch-linux-gnu.cmake" \
        -DPython_EXECUTABLE="$PYTHON_EXE" >/dev/null || failed=1
      cmake --build "$cross_dir" --parallel "$JOBS" || failed=1
      ctest --test-dir "$cross_dir" --output-on-failure >"$cross_dir/ctest.log" 2>&1 || failed=1
      cat "$cross_dir/ctest.log"
    else
      echo "== JIT back end for $arch: skipped ($arch-linux-gnu-g++, qemu-$arch or the GoogleTest sources missing)"
    fi
    echo "== cross-$arch $((SECONDS - start)) s"
  done
  return $failed
}
cross_steps_done() {  # waits for the cross steps, shows their output and records their counts
  local arch
  wait "$cross_build" || status=1
  cat build/cross.log
  for arch in aarch64 riscv64; do
    [[ -f build/cross-$arch/ctest.log ]] && counted "ctest $arch" "build/cross-$arch/ctest.log"
    PHASES+=("$({ grep -E "^== cross-$arch [0-9]+ s$" build/cross.log || echo "== cross-$arch ?"; } | sed 's/^== //') (in the background)")
  done
}
rm -f build/cross-*/ctest.log
(
  lowest_priority
  cross_steps
) >build/cross.log 2>&1 &
cross_build=$!

ctest --test-dir "$BUILD" --output-on-failure --parallel "$JOBS" "${default_ctest_filter[@]}" |
  tee "$BUILD/ctest.log" || status=1
counted ctest "$BUILD/ctest.log"
phase_done ctest

# Temporary files under the build folder: runs in other checkouts on the
# same machine never clear each other's. One worker a core; the tests of a
# file share a worker, one group per parameter of a parametrized module
# fixture (tests/conftest.py), so every module fixture is built once.
# Bytecode (pytest's rewritten test modules) goes under the build folder,
# even where the environment asks for none to be written: otherwise every
# worker rewrites every test module again.
# pytest would empty the base temporary folder, full of the previous run's
# files, with the cores idle: it is renamed aside instead (at once) and
# removed, with any a stopped run left, in the background at the lowest
# priority while the tests run.
if [[ -d "$BUILD/pytest-tmp" ]]; then
  mv "$BUILD/pytest-tmp" "$(mktemp -d "$BUILD/pytest-tmp.old.XXXXXX")/"
fi
(
  lowest_priority
  ionice -c 2 -n 7 -p "$BASHPID" >/dev/null 2>&1 || true
  rm -rf "$BUILD"/pytest-tmp.old.*
) &
pytest_tmp_removal=$!
PYTHONDONTWRITEBYTECODE= PYTHONPYCACHEPREFIX="$ROOT/$BUILD/pycache" \
  CORVESTA_PYTHON_PATH="$ROOT/$BUILD/python" "$PYTHON" -m pytest -q -n "$JOBS" --dist loadgroup \
  --basetemp="$ROOT/$BUILD/pytest-tmp" tests | tee "$BUILD/pytest.log" || status=1
counted pytest "$BUILD/pytest.log"
phase_done pytest

if ((sanitize)); then
  echo "== readers of untrusted bytes under AddressSanitizer and UBSan"
  if ! wait "$sanitize_build"; then
    tail -n 60 build/sanitize-build.log
    echo "== the sanitizer build failed (build/sanitize-build.log)"
    cross_steps_done
    report
    exit 1
  fi
  phase_done sanitizer-build-wait
  # The test-side C libraries the default build's tests compiled (the same
  # compiler and text give the same bytes) are taken from their folder, and
  # the libraries compiled here join them for the next run.
  CORVESTA_C_LIBRARY_CACHE="$ROOT/$BUILD/test-tmp/c-libraries" \
    ctest --test-dir build/sanitize --output-on-failure --parallel "$JOBS" -L '^reader$' |
    tee build/sanitize/ctest.log || status=1
  counted "sanitizer ctest" build/sanitize/ctest.log
  # The part lists of the reader tests' executables (tests/scripts/
  # test_test_parts.py checks the executables its build folder holds), which
  # only this build has.
  PYTHONDONTWRITEBYTECODE= PYTHONPYCACHEPREFIX="$ROOT/$BUILD/pycache" CORVESTA_BUILD_DIR="$ROOT/build/sanitize" \
    CORVESTA_PYTHON_PATH="$ROOT/$BUILD/python" "$PYTHON" -m pytest -q -p no:cacheprovider \
    tests/scripts/test_test_parts.py | tee build/sanitize/test-parts.log || status=1
  counted "sanitizer build's test parts (pytest)" build/sanitize/test-parts.log
  phase_done sanitizer-pass
fi

cross_steps_done
phase_done cross-steps-wait
wait "$pytest_tmp_removal" || true
report
exit $status
