#!/usr/bin/env bash
# POST /status against the virtual printer, on loopback only, with wrk:
#  - one page asking again and again (1 connection), then four at once;
#  - one page asking while a print job is stuck on another printer that never reads.
# Each query opens a connection to the printer, sends the four real-time status requests, reads
# the answers and closes. The service listens on its fixed port 3001 and the printer on 9100, so
# the run happens in a network namespace of its own (loopback only), entered after the build.
# Usage: bench/status_load.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
if [ -z "${QUELM_STATUS_BENCH_NETNS:-}" ]; then
  scripts/deps.sh bench
  cmake --preset bench >/dev/null
  cmake --build --preset bench >/dev/null
  exec unshare -rn env QUELM_STATUS_BENCH_NETNS=1 "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

build/bench/tools/virtual-printer/quelm-virtual-printer --port 9100 --out "$work/receipts" 2>"$work/printer.err" &
pids+=($!)
build/bench/tools/quelm-print-service 2>"$work/service.err" &
pids+=($!)
for _ in $(seq 50); do curl -sf http://127.0.0.1:3001/health >/dev/null && break; sleep 0.1; done

cat >"$work/status.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"host":"127.0.0.1","port":9100}'
wrk.headers["Content-Type"] = "application/json"
LUA
echo "one reply: $(curl -s -H 'Content-Type: application/json' -d '{"host":"127.0.0.1","port":9100}' http://127.0.0.1:3001/status)"

measure() { # label connections
  wrk -t1 -c"$2" -d"${seconds}s" --latency -s "$work/status.lua" http://127.0.0.1:3001/status >"$work/wrk"
  echo "$1: $(awk '/Requests\/sec/ {print $2}' "$work/wrk") requests/s," \
    "p50 $(awk '$1 == "50%" {print $2}' "$work/wrk"), p99 $(awk '$1 == "99%" {print $2}' "$work/wrk")" \
    "(goal p99 < 5ms)$(awk '/Non-2xx/ {printf ", %s non-2xx replies", $NF}' "$work/wrk")"
}
measure "POST /status, 1 connection" 1
measure "POST /status, 4 connections" 4

# A job of 8 MiB to a printer that never reads holds the job loop until that printer goes away.
python3 bench/hostile_peers.py silent-printer "$work/silent.port" 60 &
silent=$!
pids+=("$silent")
for _ in $(seq 50); do [ -s "$work/silent.port" ] && break; sleep 0.1; done
python3 -c '
import sys
n = 8 << 20
sys.stdout.write("{\"host\":\"127.0.0.1\",\"port\":" + sys.argv[1] + ",\"data\":[" + "0," * (n - 1) + "0]}")
' "$(cat "$work/silent.port")" >"$work/stuck.json"
curl -s -o "$work/stuck.reply" -H 'Content-Type: application/json' --data-binary @"$work/stuck.json" \
  http://127.0.0.1:3001/print &
stuck=$!
pids+=("$stuck")
sleep 2
measure "POST /status while a job is stuck, 1 connection" 1
kill "$silent"
wait "$stuck" || true
echo "the stuck job's reply: $(cat "$work/stuck.reply")"
echo "receipts drawn by the printer meanwhile: $(find "$work/receipts" -name '*.png' | wc -l)"
