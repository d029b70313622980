#!/usr/bin/env bash
# Builds the test variant (loopback defaults) and runs every test.
# `scripts/test.sh asan` runs them under AddressSanitizer and UndefinedBehaviorSanitizer instead;
# further arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=test
if [ "${1:-}" = asan ]; then
  preset=asan
  shift
fi
scripts/deps.sh test
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" "$@"
