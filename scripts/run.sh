#!/usr/bin/env bash
# Builds the shipped program and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/tools/quelm-print-service
