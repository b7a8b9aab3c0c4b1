#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages and
# PyPI.  Idempotent: packages already present are not touched again.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libssl-dev zlib1g-dev libgmp-dev libtbb-dev libtomlplusplus-dev libfmt-dev
  libgtest-dev libgmock-dev
  binutils  # objdump: the JIT encoder tests read the bytes back with it
)
PYTHON_PACKAGES=(numpy pytest scikit-build-core)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PYTHON=${PYTHON:-python3}
need_pip=()
for p in "${PYTHON_PACKAGES[@]}"; do
  mod=${p//-/_}
  "$PYTHON" -c "import ${mod}" 2>/dev/null || need_pip+=("$p")
done
if ((${#need_pip[@]})); then
  "$PYTHON" -m pip install -q "${need_pip[@]}"
fi
