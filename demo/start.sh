#!/usr/bin/env bash
# Runs the demo from built programs: the demo page's https server on 127.0.0.1:43010, the virtual
# printer on 127.0.0.1:9100 (its control on a free port) and the program's window, until the window
# is closed (or Ctrl-C).
#
#     demo/start.sh PROGRAM VIRTUAL_PRINTER FOLDER
#
# PROGRAM is built with the demo's values (preset `demo`). FOLDER keeps the demo's certificates and
# browser profile (state/) and the receipts (receipts/, newest first in receipts/index.html). With
# no display the window runs on a virtual one and a sample receipt is printed at once.
set -euo pipefail
demo="$(cd "$(dirname "$0")" && pwd)"
program="$(realpath "$1")"
printer="$(realpath "$2")"
folder="$(mkdir -p "$3" && realpath "$3")"
state="$folder/state"
receipts="$folder/receipts"
tls="$state/tls"
nssdb="sql:$state/home/.pki/nssdb"
home="$state/home"
umask 077
mkdir -p "$tls" "$home/.pki/nssdb" "$receipts"

# The demo's own certificate authority and a certificate for 127.0.0.1, made again when missing or
# about to expire, and then trusted again in the demo's browser profile only (the web engine reads
# the NSS database of its HOME). The authority's key is deleted: nothing else is ever signed by it.
if [ ! -s "$tls/server.pem" ] || ! openssl x509 -checkend 86400 -noout -in "$tls/server.pem" \
    >/dev/null 2>&1; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -keyout "$tls/ca.key" -out "$tls/ca.pem" \
    -subj "/CN=QUELM Voraridaru demo authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$tls/server.key" -out "$tls/server.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 825 -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
  rm -f "$tls/ca.key" "$tls/server.csr"
  certutil -d "$nssdb" -D -n quelm-demo >/dev/null 2>&1 || true
fi
if [ ! -f "$home/.pki/nssdb/cert9.db" ]; then
  certutil -d "$nssdb" -N --empty-password
fi
if ! certutil -d "$nssdb" -L -n quelm-demo >/dev/null 2>&1; then
  certutil -d "$nssdb" -A -t "C,," -n quelm-demo -i "$tls/ca.pem"
fi

# Every helper runs in a process group of its own, which the demo ends whole however it ends
# (xvfb-run is a shell script that leaves its Xvfb behind when it is killed alone).
groups=()
cleanup() {
  trap - EXIT INT TERM HUP
  for group in "${groups[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Starts `command…` in the background in a group of its own; its id is the group's.
start_group() {
  setsid "$@" &
  groups+=($!)
}

# Starts a helper and waits for the line that says it is ready; a helper that ends first (its port
# is taken, say) ends the demo with what it said.
start_helper() {
  local ready="$1" log="$state/$2.log"
  shift 2
  start_group "$@" >"$log" 2>&1
  for _ in $(seq 1 100); do
    grep -q "$ready" "$log" && return 0
    if ! kill -0 "${groups[-1]}" 2>/dev/null; then
      echo "demo: $2 did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "demo: $2 did not start within 10 s" >&2
  exit 1
}
# The printer's control takes a free port, which the page's server is given: the page takes the
# paper out of the printer and puts it back through it.
start_helper "control on" virtual-printer "$printer" --port 9100 --out "$receipts" --control-port 0
control_port="$(sed -n 's/.*control on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$state/virtual-printer.log")"
start_helper "serving on" page-server python3 "$demo/serve.py" 43010 "$tls/server.pem" \
  "$tls/server.key" "$receipts" "$control_port"

echo "demo: receipts appear in $receipts (newest first in index.html)" >&2
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache"
# Settings of the web engine for this machine, never read by the program itself: Chromium runs as
# root only without its sandbox, and a virtual display has no GPU.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
# The program runs in the background so that a signal to the demo is handled at once.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  start_group "$program"
  wait "${groups[-1]}"
  exit
fi

# No display: the window on a virtual one, and a sample receipt printed through the service.
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --disable-gpu"
start_group xvfb-run -a -s "-screen 0 1600x1000x24" "$program"
window="${groups[-1]}"
start_group node "$demo/print_sample.mjs"
status=0
wait -n -p ended "$window" "${groups[-1]}" || status=$?
if [ "$ended" = "$window" ]; then
  echo "demo: the program ended before the sample receipt was printed" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  exit "$status"
fi
echo "demo: the program runs on a virtual display; the sample receipt is in $receipts." \
  "Ctrl-C ends it." >&2
wait "$window"
