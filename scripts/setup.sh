#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages and
# PyPI.  Idempotent: packages already present are not touched again, and a
# machine that has them all installs nothing (one query per package manager).
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libssl-dev zlib1g-dev libgmp-dev libtbb-dev libtomlplusplus-dev libfmt-dev
  libgtest-dev libgmock-dev
  binutils  # objdump: the JIT encoder tests read the bytes back with it
  mold      # links the test executables in a fraction of the default linker's time
)
# PyPI name:import name (pytest-xdist runs pytest on every core).
PYTHON_PACKAGES=(numpy:numpy pytest:pytest pytest-xdist:xdist scikit-build-core:scikit_build_core)

not_installed() {  # Debian packages...: prints those not installed
  local installed p
  # dpkg-query fails when any of them is unknown, yet lists the others.
  installed=$({ dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true; } |
    awk '/install ok installed/ { print $1 }')
  for p in "$@"; do
    grep -qx "$p" <<<"$installed" || echo "$p"
  done
}

mapfile -t missing < <(not_installed "${DEBIAN_PACKAGES[@]}")
if ((${#missing[@]})); then
  echo "== installing Debian packages: ${missing[*]}"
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
mapfile -t cross_missing < <(not_installed "${CROSS_PACKAGES[@]}")
if ((${#cross_missing[@]})); then
  echo "== installing the cross toolchains: ${cross_missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${cross_missing[@]}" 2>/dev/null; then
    echo "== cross toolchains not installed (${cross_missing[*]}): the cross JIT tests will be skipped" >&2
  fi
fi

PYTHON=${PYTHON:-python3}
# Looked up without importing them, all in one interpreter.
mapfile -t need_pip < <("$PYTHON" -c '
import importlib.util, sys
for entry in sys.argv[1:]:
    package, module = entry.split(":")
    if importlib.util.find_spec(module) is None:
        print(package)' "${PYTHON_PACKAGES[@]}")
if ((${#need_pip[@]})); then
  echo "== installing Python packages: ${need_pip[*]}"
  "$PYTHON" -m pip install -q "${need_pip[@]}"
fi
