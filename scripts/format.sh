#!/usr/bin/env bash
# Formats the tracked C and C++ sources of core, jit, python, tests and bench
# in place with clang-format (from PyPI: pip install clang-format) and the
# tree's .clang-format. Generated files, those that say "do not edit" in
# their first three lines (the tables under *.inc, jit/detail/cephes_tables.hpp),
# stay as their generators write them.
#   scripts/format.sh          formats them
#   scripts/format.sh --check  formats nothing; lists the files it would change and fails if any
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
JOBS=${JOBS:-$(nproc)}

sources() {  # NUL-separated paths of the sources to format
  local f
  git ls-files -z -- core jit python tests bench |
    while IFS= read -r -d '' f; do
      [[ $f =~ \.(c|cc|cpp|h|hpp|inc)$ ]] || continue
      head -n 3 -- "$f" | grep -qi 'do not edit' && continue
      printf '%s\0' "$f"
    done
}

if [[ "${1:-}" == "--check" ]]; then
  # Each batch names its files once, in one short write, so that parallel
  # batches never mix their output.
  changed=$(sources | xargs -0 -r -P "$JOBS" -n 32 sh -c '"$0" --dry-run "$@" 2>&1 |
    sed -nE "s/^([^ ]+):[0-9]+:[0-9]+: (warning|error): code should be clang-formatted.*/\\1/p" | sort -u' \
    "$CLANG_FORMAT" | sort -u)
  [[ -z $changed ]] && exit 0
  printf '%s\n' "$changed"
  exit 1
fi
sources | xargs -0 -r -P "$JOBS" -n 32 "$CLANG_FORMAT" -i
