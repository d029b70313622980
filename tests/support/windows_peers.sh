#!/usr/bin/env bash
# Starts and stops the Linux-side peer of the update tests that run under Wine
# (tests/support/windows_peers.py: test certificates, minisign, TLS in front of the tests' loopback
# servers).
#
#   windows_peers.sh start STATE_FOLDER [TRUST_COMMAND...]
#       Starts the peer unless one is already serving STATE_FOLDER, and waits until it accepts
#       connections. TRUST_COMMAND, when given, is run once with the test authority's certificate
#       (PEM) on its standard input: under Wine that is the helper that adds it to the prefix's
#       CurrentUser Root store, e.g.
#         cmake/wine-run.sh build/windows/wine-prefix build/windows/tests/updater/quelm-trust-test-ca.exe
#       Prints "QUELM_TEST_PEERS=STATE_FOLDER", the variable the Windows tests find the peer by.
#   windows_peers.sh stop STATE_FOLDER
#       Ends the peer that serves STATE_FOLDER, if any.
#
# The CTest fixture "update_peers" of the Windows build runs both, so a plain ctest run needs
# nothing else; the Wine server must already be running (see cmake/wine-run.sh). The peer listens
# on 127.0.0.1 only and ends by itself after three hours at the latest.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
action="${1:-}"
folder="${2:-}"
if [[ -z "$action" || -z "$folder" ]]; then
  echo "usage: $0 start|stop STATE_FOLDER [TRUST_COMMAND...]" >&2
  exit 2
fi
mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"
shift 2

running_pid() {
  local pid
  pid="$(cat "$folder/pid" 2>/dev/null)" || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && [[ -s "$folder/address" ]] &&
    grep -q windows_peers.py "/proc/$pid/cmdline" 2>/dev/null && echo "$pid"
}

case "$action" in
  start)
    if ! running_pid >/dev/null; then
      rm -f "$folder/address" "$folder/pid"
      # A session of its own and no inherited output streams: whoever started this script (CTest,
      # a command substitution) must not wait for the peer to close them.
      setsid python3 "$here/windows_peers.py" "$folder" </dev/null >>"$folder/peer.log" 2>&1 &
      for _ in $(seq 1 600); do
        [[ -s "$folder/address" ]] && break
        sleep 0.1
      done
      if ! running_pid >/dev/null; then
        echo "the update test peer did not start; see $folder/peer.log" >&2
        tail -n 20 "$folder/peer.log" >&2 || true
        exit 1
      fi
    fi
    if [[ $# -gt 0 ]]; then
      if ! "$@" <"$folder/certificates/ca.pem" >"$folder/trust.log" 2>&1; then
        echo "adding the test authority failed: $*" >&2
        cat "$folder/trust.log" >&2
        exit 1
      fi
    fi
    echo "QUELM_TEST_PEERS=$folder"
    ;;
  stop)
    if pid="$(running_pid)"; then
      kill "$pid"
      for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
    rm -f "$folder/address" "$folder/pid"
    ;;
  *)
    echo "usage: $0 start|stop STATE_FOLDER [TRUST_COMMAND...]" >&2
    exit 2
    ;;
esac
