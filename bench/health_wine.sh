#!/usr/bin/env bash
# GET /health under wrk (10 connections, from Linux) against quelm-print-service built for Linux
# and against quelm-print-service.exe running under Wine, one after the other on 127.0.0.1:3001 in
# the same run, then the ratio. Wine's sockets go through its server and its I/O completion path,
# so the Windows build is expected to be slower here than on Windows itself.
# Usage: bench/health_wine.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
scripts/deps.sh bench
scripts/deps.sh windows
cmake --preset bench >/dev/null
cmake --build --preset bench --target quelm-print-service >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target quelm-print-service >/dev/null

source cmake/wine-prefix.sh

service=""
cleanup() {
  [ -n "$service" ] && kill "$service" 2>/dev/null || true
  wait 2>/dev/null || true
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# Starts the service, waits until it answers, measures, stops it.
measure() {
  "$@" 2>/dev/null &
  service=$!
  for _ in $(seq 300); do curl -sf http://127.0.0.1:3001/health >/dev/null && break; sleep 0.1; done
  wrk -t2 -c10 -d"${seconds}s" http://127.0.0.1:3001/health | awk '/Requests\/sec/ {print $2}'
  kill "$service"
  wait "$service" 2>/dev/null || true
  service=""
}
linux_rps=$(measure build/bench/tools/quelm-print-service)
wine_rps=$(measure timeout 600 wine build/windows/tools/quelm-print-service.exe)
echo "quelm-print-service (Linux)       GET /health: $linux_rps requests/s"
echo "quelm-print-service.exe (Wine)    GET /health: $wine_rps requests/s"
awk -v a="$wine_rps" -v b="$linux_rps" 'BEGIN { printf "ratio Wine/Linux: %.2f\n", a / b }'
