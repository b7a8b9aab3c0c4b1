#!/usr/bin/env bash
# Formats the tracked C and C++ sources of core, jit, python, tests and bench
# in place with clang-format of the version below (from PyPI: pip install
# clang-format==that version) and the tree's .clang-format. Generated files, those that say "do not edit" in
# their first three lines (the tables under *.inc, jit/detail/cephes_tables.hpp),
# stay as their generators write them.
#   scripts/format.sh          formats them
#   scripts/format.sh --check  formats nothing; lists the files it would change and fails if any
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
# The version the tree is formatted with. Another version breaks some lines
# differently and would reformat files nobody touched, so any other is
# refused rather than run.
CLANG_FORMAT_VERSION=23.1.5
found=$("$CLANG_FORMAT" --version 2>/dev/null | sed -nE 's/.*clang-format version ([0-9][0-9.]*).*/\1/p' || true)
if [[ $found != "$CLANG_FORMAT_VERSION" ]]; then
  echo "format.sh: needs clang-format $CLANG_FORMAT_VERSION, found ${found:-none} ($CLANG_FORMAT);" \
    "pip install clang-format==$CLANG_FORMAT_VERSION" >&2
  exit 2
fi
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
