#!/usr/bin/env bash
# Builds and installs the package, then runs the shipped examples: what the
# engine says about itself, and e+ e- -> mu+ mu- built into an eager artifact
# (its kernels compiled on the spot) and evaluated for 10^5 points.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
bash scripts/setup.sh
ROOT=$PWD
source scripts/compiler_cache.sh
"$PYTHON" -m pip install -q --no-build-isolation .
cd examples
"$PYTHON" show_module_info.py
echo
"$PYTHON" ee_mumu.py
