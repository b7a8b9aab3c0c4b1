#!/bin/sh
# The JIT's layering of includes: the neutral code of jit/ (the C interface
# included) includes no back end's header, and no back end includes another
# back end's; they meet only in jit/native_backend.hpp. The engine (core/)
# reaches the JIT through its neutral headers alone. Prints every include
# that breaks the rule and fails if there is one.
#   tests/jit/backend_includes.sh [jit folder [core folder]]
set -eu
jit=${1:-"$(dirname "$0")/../../jit"}
core=${2:-"$jit/../core"}
backends="amd arm riscv64"
status=0
for file in $(cd "$jit" && find . -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) | sed 's|^\./||' | sort); do
  folder=${file%%/*}
  [ "$folder" = "$file" ] && folder=.
  for backend in $backends; do
    [ "$folder" = "$backend" ] && continue
    if grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]jit/$backend/" "$jit/$file" >/dev/null; then
      grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]jit/$backend/" "$jit/$file" |
        sed "s|^|jit/$file:|; s|\$|  (a header of jit/$backend/ outside it)|"
      status=1
    fi
  done
done
for file in $(cd "$core" && find . -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) | sed 's|^\./||' | sort); do
  for backend in $backends; do
    if grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]jit/$backend/" "$core/$file" >/dev/null; then
      grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]jit/$backend/" "$core/$file" |
        sed "s|^|core/$file:|; s|\$|  (a header of jit/$backend/ in the engine)|"
      status=1
    fi
  done
done
exit $status
