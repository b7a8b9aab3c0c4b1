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

# The cross toolchains and user-mode emulators that build and run the
# aarch64 and riscv64 JIT back ends' tests. Optional: where a package is not
# available the set-up goes on and the test command skips that step.
CROSS_PACKAGES=(
  gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  gcc-riscv64-linux-gnu g++-riscv64-linux-gnu binutils-riscv64-linux-gnu
  qemu-user
)
cross_missing=()
for p in "${CROSS_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || cross_missing+=("$p")
done
if ((${#cross_missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${cross_missing[@]}" 2>/dev/null; then
    echo "== cross toolchains not installed (${cross_missing[*]}): the cross JIT tests will be skipped" >&2
  fi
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
