#!/usr/bin/env bash
# Builds and installs the package, then runs the shipped example.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
bash scripts/setup.sh
ROOT=$PWD
source scripts/compiler_cache.sh
"$PYTHON" -m pip install -q --no-build-isolation .
cd examples && "$PYTHON" show_module_info.py
