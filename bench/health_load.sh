#!/usr/bin/env bash
# The print service under load, on loopback only:
#  - its peak memory while 4 clients at once each post a 512 MiB body from a disallowed origin;
#  - GET /health latency under wrk while a print job is stuck on a printer that never reads;
#  - GET /health under wrk (10 connections) against nginx (one worker) serving the same reply,
#    then the ratio;
#  - its peak memory while it handles a request whose `data` holds 16 MiB.
# Usage: bench/health_load.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
scripts/deps.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

build/bench/tools/quelm-print-service 2>"$work/service.err" &
service=$!
pids+=("$service")

nginx_port=3081
body='{"status":"ok","version":"desktop-1.0.0"}'
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type application/json;
      add_header Access-Control-Allow-Origin "*";
      add_header Access-Control-Allow-Methods "POST, GET, OPTIONS";
      add_header Access-Control-Allow-Headers "Content-Type";
      add_header Access-Control-Allow-Private-Network "true";
      return 200 '$body';
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
sleep 1
curl -sf http://127.0.0.1:3001/health >/dev/null
curl -sf "http://127.0.0.1:$nginx_port/health" >/dev/null

status_kib() { awk -v key="$1:" '$1 == key {print $2}' /proc/$service/status; }

idle=$(status_kib VmRSS)
echo "4 clients post 512 MiB each from a disallowed origin:"
python3 bench/hostile_peers.py refused-bodies 3001 4 512
peak=$(status_kib VmHWM)
awk -v peak="$peak" -v idle="$idle" 'BEGIN {
  printf "peak RSS %.1f MiB, idle %.1f MiB: %.1f MiB above idle (goal < 16)\n",
         peak / 1024, idle / 1024, (peak - idle) / 1024 }'

# A job of 8 MiB to a printer that never reads, with 5 retries: it holds the printer worker for
# half a minute unless the printer goes away first.
python3 bench/hostile_peers.py silent-printer "$work/printer.port" 60 &
printer=$!
pids+=("$printer")
for _ in $(seq 50); do [ -s "$work/printer.port" ] && break; sleep 0.1; done
python3 -c '
import sys
n = 8 << 20
sys.stdout.write("{\"host\":\"127.0.0.1\",\"port\":" + sys.argv[1] + ",\"retries\":5,\"data\":[" + "0," * (n - 1) + "0]}")
' "$(cat "$work/printer.port")" >"$work/stuck.json"
curl -s -o "$work/stuck.reply" -H 'Content-Type: application/json' --data-binary @"$work/stuck.json" \
  http://127.0.0.1:3001/print &
stuck=$!
pids+=("$stuck")
sleep 2
wrk -t2 -c10 -d"${seconds}s" --latency http://127.0.0.1:3001/health >"$work/stuck.wrk"
echo "GET /health while a job is stuck: $(awk '/Requests\/sec/ {print $2}' "$work/stuck.wrk") requests/s," \
  "p99 $(awk '$1 == "99%" {print $2}' "$work/stuck.wrk") (goal < 5ms)"
kill "$printer"
wait "$stuck" || true
echo "the stuck job's reply: $(cat "$work/stuck.reply")"

rps() { wrk -t2 -c10 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
service_rps=$(rps http://127.0.0.1:3001/health)
nginx_rps=$(rps "http://127.0.0.1:$nginx_port/health")
echo "quelm-print-service GET /health: $service_rps requests/s"
echo "nginx (1 worker)    GET /health: $nginx_rps requests/s"
awk -v a="$service_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio service/nginx: %.2f (goal >= 0.7)\n", a / b }'

# Peak memory with a 16 MiB `data` array, sent to a port where nothing listens so that the job
# decodes, builds and fails fast.
python3 - "$work/big.json" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.write('{"port":1,"data":[')
    out.write(",".join(str(i % 256) for i in range(16 << 20)))
    out.write("]}")
PY
size=$(stat -c %s "$work/big.json")
before=$(awk '/VmHWM/ {print $2}' /proc/$service/status)
curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary @"$work/big.json" \
  http://127.0.0.1:3001/print
peak=$(awk '/VmHWM/ {print $2}' /proc/$service/status)
awk -v peak="$peak" -v before="$before" -v size="$size" 'BEGIN {
  printf "body %.1f MiB; peak RSS %.1f MiB before, %.1f MiB after (%.2fx the body; goal < 4x)\n",
         size / 1048576, before / 1024, peak / 1024, peak * 1024 / size }'
