#!/usr/bin/env bash
# Builds the test variant (loopback defaults) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake --preset test >/dev/null
cmake --build --preset test
ctest --preset test "$@"
