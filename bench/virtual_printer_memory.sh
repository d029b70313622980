#!/usr/bin/env bash
# Peak memory of the virtual printer while it takes one job of random bytes (10 MiB unless given,
# the same bytes at every run), as /usr/bin/time -v reports it, and the receipts it made of them.
# Random bytes soon hold a command whose length field passes over much of the rest; `text` sends
# random printable characters in lines of 40 instead, all of which are drawn until each receipt
# reaches its length limit. The printer listens on a free loopback port and writes to a temporary
# folder; the job goes to 127.0.0.1 only.
#   bench/virtual_printer_memory.sh [MiB] [bytes|text]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-10}
kind=${2:-bytes}
printer=build/bench/tools/virtual-printer/quelm-virtual-printer
[ -x "$printer" ] || { echo "build the bench preset first (see bench/README.md)" >&2; exit 1; }
work=$(mktemp -d)
timer=
cleanup() {
  if [ -n "$timer" ]; then
    # The printer is the only child of /usr/bin/time; ending it makes time report.
    child=$(ps -o pid= --ppid "$timer" | tr -d ' ')
    [ -n "$child" ] && kill "$child" 2>/dev/null || true
    wait "$timer" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/time -v -o "$work/time" "$printer" --port 0 --out "$work/receipts" \
  >"$work/out" 2>"$work/err" &
timer=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/err" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/err")
[ -n "$port" ] || { cat "$work/err" >&2; exit 1; }

python3 - "$port" "$mib" "$kind" <<'PY'
import random, socket, sys, time
port, mib, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
random_bytes = random.Random(20261217).randbytes(mib << 20)
if kind == "text":
    job = bytes(0x20 + b % 0xE0 if i % 41 != 40 else 0x0A for i, b in enumerate(random_bytes))
else:
    job = random_bytes
started = time.monotonic()
with socket.create_connection(("127.0.0.1", port), timeout=600) as client:
    client.sendall(job)
    client.shutdown(socket.SHUT_WR)
    while client.recv(65536):  # answers to status requests in the noise, then the end
        pass
# The printer serves one thing at a time: once it answers a status request, the job is done.
with socket.create_connection(("127.0.0.1", port), timeout=600) as client:
    client.sendall(b"\x10\x04\x01")
    client.recv(1)
print(f"{mib} MiB job of random {kind} taken and drawn in {time.monotonic() - started:.1f} s")
PY
echo "receipts saved: $(wc -l <"$work/out")"
child=$(ps -o pid= --ppid "$timer" | tr -d ' ')
kill "$child"
wait "$timer" 2>/dev/null || true
timer=
grep -E 'Maximum resident set size|Elapsed \(wall clock\)|User time|System time' "$work/time"
