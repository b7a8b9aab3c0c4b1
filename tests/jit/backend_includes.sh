#!/bin/sh
# The JIT's layering of includes: the neutral code of jit/ (the C interface
# included) includes no back end's header, and no back end includes another
# back end's; they meet only in jit/native_backend.hpp. Prints every include
# that breaks the rule and fails if there is one.
#   tests/jit/backend_includes.sh [jit folder]
set -eu
jit=${1:-"$(dirname "$0")/../../jit"}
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
exit $status
