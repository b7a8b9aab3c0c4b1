#!/usr/bin/env bash
# Builds the core, the C++ tests and the extension module once, then runs the
# C++ tests (ctest) and the Python tests (pytest) against that build.
#   scripts/test.sh             optimised build with assertions on
#   scripts/test.sh --sanitize  the same under AddressSanitizer and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PYTHON=${PYTHON:-python3}

bash scripts/setup.sh

BUILD=build/check
CMAKE_EXTRA=()
PYTEST_ENV=()
if [[ "${1:-}" == "--sanitize" ]]; then
  BUILD=build/sanitize
  CMAKE_EXTRA+=(-DCORVESTA_SANITIZE=ON -DCORVESTA_BUILD_PYTHON=OFF)
fi

cmake -S . -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$(command -v "$PYTHON")" "${CMAKE_EXTRA[@]}" >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"
export CORVESTA_BUILD_DIR="$ROOT/$BUILD" CORVESTA_SOURCE_DIR="$ROOT"

status=0
ctest --test-dir "$BUILD" --output-on-failure --parallel "$(nproc)" || status=1

if [[ "${1:-}" != "--sanitize" ]]; then
  CORVESTA_PYTHON_PATH="$ROOT/$BUILD/python" "$PYTHON" -m pytest -q tests || status=1
fi
exit $status
