#!/usr/bin/env bash
# Builds the core, the C++ tests and the extension module once, runs the C++
# tests (ctest) and the Python tests (pytest, one worker a core) against that
# build, then runs the tests of the readers of untrusted bytes (containers,
# JSON, artifacts, physics, colour payloads) again under AddressSanitizer and
# UBSan, and the cross-built JIT back ends under qemu. Each phase uses every
# core in turn, so none waits on another and none competes with another.
#   scripts/test.sh             everything above
#   scripts/test.sh --sanitize  every C++ test under the sanitizers only
# CORVESTA_SKIP_SANITIZE=1 skips the sanitizer pass of the default run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PYTHON=${PYTHON:-python3}
# The cores this process may run on (taskset narrows them), not the machine's.
JOBS=$("$PYTHON" -c 'import os; print(len(os.sched_getaffinity(0)))' 2>/dev/null || nproc)

bash scripts/setup.sh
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

configure() {  # build-dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$(command -v "$PYTHON")" "$@" >/dev/null
}

# One name per line, so modules landing side by side do not collide here.
SANITIZED_READER_TESTS=(
  recurrence_process_binding_test
  recurrence_numerical_evidence_test
  recurrence_container_test
  recurrence_assembly_test
  recurrence_direct_arena_catalog_test
  recurrence_process_remap_test
  recurrence_helicity_dispatch_load_test
  recurrence_native_executor_test
  recurrence_lane_test
  qelbin_test
  eager_runtime_test
  eager_lowering_test
  json_test
  artifact_test
  recurrence_bootstrap_test
  physics_test
  color_contraction_test
  recurrence_color_work_test
  symmetric_group_fft_test
  lc_color_test
  foundations_test
  generic_plan_test
  evaluator_test
  kernel_pack_test
  jit_bytecode_test
  jit_model_test
  jit_symbolica_test
  direct_plan_test
  direct_helicity_dispatch_test
  direct_arena_test
  direct_runtime_test
  recurrence_input_checks_test
  recurrence_input_mutation_test
  recurrence_template_checks_test
  recurrence_manifest_test
  recurrence_bridge_json_test
  jit_amd_kernel_test
  jit_application_test
  jit_c_interface_test
  runtime_manifest_mutation_test
  runtime_load_test
  eager_v3_container_test
  eager_v3_decode_test
  eager_v3_plan_test
  eager_v3_replay_test
  native_runtime_test
  eager_lane_test
  eager_lane_entry_points_test
  eager_plan_test
  compiled_manifest_test
  row_road_test
  jit_row_leaf_test
  amplitude_reduction_test
  recurrence_direct_template_catalog_test
  compiled_direct_arena_test
  compiled_color_selectors_test
  compiled_lc_replay_lane_test
  tarnex_plane_application_test
  tarnex_plane_loaders_test
  eager_tarnex_call_test
  color_replay_routes_test
  compiled_current_liveness_test
  plane_arena_contract_test
  recurrence_tarnex_executor_test
  helicity_lane_test
  compiled_helicity_execution_test
)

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

BUILD=build/check
configure "$BUILD"
cmake --build "$BUILD" --parallel "$JOBS"
phase_done build
export CORVESTA_BUILD_DIR="$ROOT/$BUILD" CORVESTA_SOURCE_DIR="$ROOT"

ctest --test-dir "$BUILD" --output-on-failure --parallel "$JOBS" | tee "$BUILD/ctest.log" || status=1
counted ctest "$BUILD/ctest.log"
phase_done ctest

# Temporary files under the build folder: runs in other checkouts on the
# same machine never clear each other's. One worker a core, each test file
# on one worker (its module fixtures are built once).
CORVESTA_PYTHON_PATH="$ROOT/$BUILD/python" "$PYTHON" -m pytest -q -n "$JOBS" --dist loadfile \
  --basetemp="$ROOT/$BUILD/pytest-tmp" tests | tee "$BUILD/pytest.log" || status=1
counted pytest "$BUILD/pytest.log"
phase_done pytest

if [[ "${CORVESTA_SKIP_SANITIZE:-0}" != "1" ]]; then
  echo "== readers of untrusted bytes under AddressSanitizer and UBSan"
  configure build/sanitize -DCORVESTA_SANITIZE=ON -DCORVESTA_BUILD_PYTHON=OFF -DCORVESTA_BUILD_BENCHMARKS=OFF
  if ! cmake --build build/sanitize --parallel "$JOBS" --target "${SANITIZED_READER_TESTS[@]}"; then
    echo "== the sanitizer build failed"
    report
    exit 1
  fi
  phase_done sanitizer-build
  regex="^($(IFS='|'; echo "${SANITIZED_READER_TESTS[*]}"))\$"
  ctest --test-dir build/sanitize --output-on-failure --parallel "$JOBS" -R "$regex" |
    tee build/sanitize/ctest.log || status=1
  counted "sanitizer ctest" build/sanitize/ctest.log
  phase_done sanitizer-pass
fi

# The aarch64 and riscv64 JIT back ends, cross-built (only the JIT's IR,
# interpreter, built-ins and that back end, plus GoogleTest) and run under
# qemu with the target's libraries. Skipped, never failed, where the cross
# compiler or the emulator is missing.
for arch in aarch64 riscv64; do
  if command -v "$arch-linux-gnu-g++" >/dev/null && command -v "qemu-$arch" >/dev/null &&
    [[ -d /usr/src/googletest && -d /usr/$arch-linux-gnu ]]; then
    echo "== JIT back end for $arch under qemu-$arch"
    cross_dir=build/cross-$arch
    cmake -S tests/jit/cross -B "$cross_dir" -G Ninja \
      -Wno-author -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$arch-linux-gnu.cmake" >/dev/null || status=1
    cmake --build "$cross_dir" --parallel "$JOBS" || status=1
    ctest --test-dir "$cross_dir" --output-on-failure | tee "$cross_dir/ctest.log" || status=1
    counted "ctest $arch" "$cross_dir/ctest.log"
  else
    echo "== JIT back end for $arch: skipped ($arch-linux-gnu-g++, qemu-$arch or the GoogleTest sources missing)"
  fi
  phase_done "cross-$arch"
done
report
exit $status
