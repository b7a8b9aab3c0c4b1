# Sourced by the build and test commands.  Makes the compiler cache shared by
# every checkout of the same sources, wherever it lies: paths are hashed
# relative to the checkout's root and the working directory is not hashed
# (the build also maps the root out of debug information, see CMakeLists.txt,
# so a cached object never carries another checkout's paths).
# The root is the caller's ROOT, else the checkout holding this script.
export CCACHE_BASEDIR="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export CCACHE_NOHASHDIR=1
# The tests compile against a precompiled header (cmake/CorvestaModules.cmake),
# which the cache serves only when told to trust it: it hashes the header's
# bytes but cannot see into it for macros (the project uses no __DATE__ or
# __TIME__), and the header is written moments before the sources that use
# it, which the cache would otherwise refuse as a file perhaps still being
# written.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# A hit still hashes every header the source includes, the large
# precompiled header among them, which is most of a warm build's compile
# time. The inode cache keeps each file's hash by device, inode, size and
# timestamps, so each header is hashed once a build, not once a compilation.
export CCACHE_INODECACHE=true
# Not the depend mode (CCACHE_DEPEND), which skips the preprocessor run of
# each miss: without that run a direct-mode miss compiles where the
# preprocessed mode finds the object, so after a comment changed in a
# header a fresh checkout would compile test sources another checkout has
# already cached.

# The cache's own statistics count every build that uses it, and several
# builds may share one cache at once; the report counts the compilations
# since compiler_cache_count alone, from a log of their own (removed by the
# report).
compiler_cache_count() {
  _CCACHE_STATS_LOG=$(mktemp "${TMPDIR:-/tmp}/corvesta-ccache-stats.XXXXXX")
  export CCACHE_STATSLOG="$_CCACHE_STATS_LOG"
}

compiler_cache_report() {
  local hits misses
  read -r hits misses < <(awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h++ }
    $1 == "cache_miss" { m++ }
    END { print h + 0, m + 0 }' "$_CCACHE_STATS_LOG" 2>/dev/null || echo "0 0")
  rm -f "$_CCACHE_STATS_LOG"
  if ((hits + misses)); then
    echo "== compiler cache: $hits of $((hits + misses)) compilations hit ($((100 * hits / (hits + misses)))%)"
  else
    echo "== compiler cache: nothing compiled"
  fi
}
