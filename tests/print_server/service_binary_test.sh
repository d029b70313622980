#!/usr/bin/env bash
# quelm-print-service on 127.0.0.1:3001: the listening line, a working /health, and the
# listen-failure line from a second copy, which then exits while the first keeps serving.
# Usage: service_binary_test.sh FAILURE_PATTERN COMMAND...
#   FAILURE_PATTERN: an extended regular expression for the system's error text in the failure
#   line (the text differs between systems, and between Windows and Wine, but not its code);
#   COMMAND: the program, with the emulator that runs it if any.
set -euo pipefail
failure_pattern=$1
shift
binary=("$@")
work=$(mktemp -d)
first=""
cleanup() { [ -n "$first" ] && kill "$first" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"${binary[@]}" >"$work/out1" 2>"$work/err1" &
first=$!
for _ in $(seq 300); do [ -s "$work/err1" ] && break; sleep 0.1; done
expected='[print_server] escuchando en http://127.0.0.1:3001 (desktop-1.0.0)'
[ "$(cat "$work/err1")" = "$expected" ] || { echo "listening line: $(cat "$work/err1")"; exit 1; }

body=$(exec 3<>/dev/tcp/127.0.0.1/3001
       printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nConnection: close\r\n\r\n' >&3
       cat <&3 | tail -n 1)
[ "$body" = '{"status":"ok","version":"desktop-1.0.0"}' ] || { echo "health: $body"; exit 1; }

status=0
timeout 60 "${binary[@]}" >"$work/out2" 2>"$work/err2" || status=$?
expected="^\\[print_server\\] no pudo escuchar en 3001: ${failure_pattern}\$"
[ "$(wc -l <"$work/err2")" -eq 1 ] && grep -Eq "$expected" "$work/err2" ||
  { echo "failure line: $(cat "$work/err2")"; exit 1; }
[ "$status" -ne 124 ] || { echo "second copy did not end"; exit 1; }
kill -0 "$first" || { echo "first copy died"; exit 1; }
[ ! -s "$work/out1" ] && [ ! -s "$work/out2" ] || { echo "wrote to standard output"; exit 1; }
echo "1 passed, 0 failed"
