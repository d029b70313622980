#!/usr/bin/env bash
# Builds a test variant (loopback defaults) and runs every test.
#   scripts/test.sh           the Linux program's tests
#   scripts/test.sh asan      the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/test.sh windows   the Windows program's tests, cross-built and run under Wine
# Further arguments go to ctest. The Linux tests, run whole (no arguments), end with ten seconds of
# each fuzzer (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache serves every clone of the repository on the machine, wherever it lies: paths
# below the clone are hashed relative to it.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
preset=test
case "${1:-}" in
  asan | windows)
    preset=$1
    shift
    ;;
esac

if [ "$preset" != windows ]; then
  scripts/deps.sh test
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # The house style is checked like a test: a file clang-format would change fails the run.
  cmake --build --preset "$preset" --target format
  if [ "$preset" = asan ] || [ $# -gt 0 ]; then
    exec ctest --preset "$preset" "$@"
  fi
  ctest --preset "$preset"
  exec scripts/fuzz.sh 10
fi

scripts/deps.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows

source cmake/wine-prefix.sh
trap 'wineserver -k 2>/dev/null || true' EXIT
ctest --preset windows "$@"
