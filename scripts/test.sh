#!/usr/bin/env bash
# Builds a test variant (loopback defaults) and runs every test.
#   scripts/test.sh           the Linux program's tests
#   scripts/test.sh asan      the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/test.sh windows   the Windows program's tests, cross-built and run under Wine
# Further arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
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
  exec ctest --preset "$preset" "$@"
fi

scripts/deps.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows

# Wine in the build's own prefix, never the user's. Its server is started first and kept running,
# with its system processes started by a client whose output goes nowhere: otherwise the first
# test would start them, they would inherit its output, and CTest would wait for that output to
# close until the server exits.
export WINEPREFIX="$PWD/build/windows/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 wineboot -i </dev/null >/dev/null 2>&1
fi
wineserver -p 2>/dev/null || true  # already running is fine
trap 'wineserver -k 2>/dev/null || true' EXIT
timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
ctest --preset windows "$@"
