#!/usr/bin/env bash
# GET /health under wrk (10 connections) against quelm-print-service and against nginx (one
# worker) serving the same reply on loopback, then the ratio; and the service's peak memory while
# it handles a request whose `data` holds 16 MiB.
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

rps() { wrk -t2 -c10 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
service_rps=$(rps http://127.0.0.1:3001/health)
nginx_rps=$(rps "http://127.0.0.1:$nginx_port/health")
echo "quelm-print-service GET /health: $service_rps requests/s"
echo "nginx (1 worker)    GET /health: $nginx_rps requests/s"
awk -v a="$service_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio service/nginx: %.2f (goal >= 0.5)\n", a / b }'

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
