# Sourced by the build and test commands.  Makes the compiler cache shared by
# every checkout of the same sources, wherever it lies: paths are hashed
# relative to the checkout's root and the working directory is not hashed
# (the build also maps the root out of debug information, see CMakeLists.txt,
# so a cached object never carries another checkout's paths).
# The root is the caller's ROOT, else the checkout holding this script.
export CCACHE_BASEDIR="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export CCACHE_NOHASHDIR=1

_ccache_counts() {  # prints "hits misses" of the cache's statistics so far
  command -v ccache >/dev/null || { echo "0 0"; return; }
  ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
    $1 == "cache_miss" { m += $2 }
    END { print h + 0, m + 0 }'
}
read -r _CCACHE_HITS0 _CCACHE_MISSES0 < <(_ccache_counts)

compiler_cache_report() {
  local hits misses
  read -r hits misses < <(_ccache_counts)
  hits=$((hits - _CCACHE_HITS0))
  misses=$((misses - _CCACHE_MISSES0))
  if ((hits + misses)); then
    echo "== compiler cache: $hits of $((hits + misses)) compilations hit ($((100 * hits / (hits + misses)))%)"
  else
    echo "== compiler cache: nothing compiled"
  fi
}
