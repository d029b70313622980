#!/usr/bin/env bash
# The whole flow in one command, without a receipt printer or the hosted application: builds the
# program with a demo configuration (its hosted page is demo/index.html, served here over https on
# 127.0.0.1:43010 and trusted only in the demo's own browser profile; its default printer is the
# virtual printer on 127.0.0.1:9100), starts the virtual printer and shows the window. Each
# receipt the page prints appears as a PNG in build/demo/receipts/ (index.html lists them).
# With no display the window runs on a virtual one and a sample receipt is printed at once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo --target quelm-voraridaru quelm-virtual-printer

state="$PWD/build/demo/state"
receipts="$PWD/build/demo/receipts"
tls="$state/tls"
home="$state/home"
mkdir -p "$tls" "$home" "$receipts"

# The demo's own certificate authority and a certificate for 127.0.0.1, made once.
if [ ! -s "$tls/server.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -keyout "$tls/ca.key" -out "$tls/ca.pem" \
    -subj "/CN=QUELM Voraridaru demo authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$tls/server.key" -out "$tls/server.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 825 -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
fi
# Trusted in the demo's browser profile only: the web engine reads the NSS database of its HOME.
if [ ! -f "$home/.pki/nssdb/cert9.db" ]; then
  mkdir -p "$home/.pki/nssdb"
  certutil -d "sql:$home/.pki/nssdb" -N --empty-password
  certutil -d "sql:$home/.pki/nssdb" -A -t "C,," -n quelm-demo -i "$tls/ca.pem"
fi

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT
python3 demo/serve.py 43010 "$tls/server.pem" "$tls/server.key" &
pids+=($!)
build/demo/tools/virtual-printer/quelm-virtual-printer --port 9100 --out "$receipts" &
pids+=($!)

echo "Receipts: $receipts (open index.html there)" >&2
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache"
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  build/demo/src/quelm-voraridaru
  exit 0
fi

# No display: the window on a virtual one, and a sample receipt printed through the service.
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --disable-gpu"
xvfb-run -a -s "-screen 0 1600x1000x24" build/demo/src/quelm-voraridaru &
pids+=($!)
for _ in $(seq 1 600); do
  curl -s -o /dev/null http://127.0.0.1:3001/health && break
  sleep 0.1
done
node demo/print_sample.mjs
echo "The program runs on a virtual display; the sample receipt is in $receipts. Ctrl-C ends it." >&2
wait "${pids[2]}"
