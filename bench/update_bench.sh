#!/usr/bin/env bash
# Verifying and downloading one large update package with the update client, next to the reference
# tools on the same file: `minisign -V` for verification, `curl -o /dev/null` for the download over
# loopback HTTPS (nginx, one process, a certificate from a CA made here). Prints the medians, the
# ratios and the download's peak resident size.
#
# The update client keeps the whole package in memory, as it must, while curl writes it nowhere: the
# download figure therefore includes filling that much fresh memory, which on a virtual machine can
# cost more than the transfer (the kernel zeroing pages the host has not backed yet).
#
# Usage: bench/update_bench.sh            (ROUNDS=5 SIZE_MIB=256 by default)
# Holds the machine's shared build lock for the whole run, so that nothing else competes for the
# processors while it measures.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-5}
size_mib=${SIZE_MIB:-256}

exec 9>/tmp/quelm-build.lock
flock 9

scripts/deps.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target quelm-update-bench >/dev/null
bench_tool=build/bench/bench/updater/quelm-update-bench

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "Preparing a ${size_mib} MiB package, its signature and a loopback HTTPS server..." >&2
mkdir -p "$work/www" "$work/tmp"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/package.exe"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/www/package.exe" -x "$work/package.minisig" >/dev/null

key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $key -keyout "$work/ca.key" -out "$work/ca.pem" -days 1 -subj "/CN=bench CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req $key -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=127.0.0.1" \
  2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

# A loopback port nothing answers on (a few random tries).
for _ in $(seq 20); do
  port=$((30000 + RANDOM % 30000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }
}
CONF
nginx -e "$work/error.log" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
url="https://127.0.0.1:$port/package.exe"
for _ in $(seq 50); do
  curl -s --cacert "$work/ca.pem" -o /dev/null -r 0-0 "$url" && break
  sleep 0.1
done

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
range() { sort -n | awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%.3f-%.3f", low, high }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/minisign.t" >"$work/verify.t" >"$work/read_verify.t" >"$work/curl.t" >"$work/transfer.t" >"$work/download.t" \
  >"$work/fill.t" >"$work/rss"
for round in $(seq "$rounds"); do
  echo "Round $round of $rounds" >&2
  start=$(now)
  minisign -V -q -p "$work/key.pub" -x "$work/package.minisig" -m "$work/www/package.exe"
  elapsed "$start" "$(now)" >>"$work/minisign.t"

  read -r read_and_verify verify < <("$bench_tool" verify "$work/www/package.exe" "$work/key.pub" \
    "$work/package.minisig" 1)
  echo "$verify" >>"$work/verify.t"
  echo "$read_and_verify" >>"$work/read_verify.t"

  "$bench_tool" fill $((size_mib * 1024 * 1024)) >>"$work/fill.t"

  start=$(now)
  curl -s --fail --cacert "$work/ca.pem" -o /dev/null "$url"
  elapsed "$start" "$(now)" >>"$work/curl.t"

  read -r transfer total rss < <("$bench_tool" download "$url" "$work/ca.pem" "$work/key.pub" \
    "$work/package.minisig")
  echo "$transfer" >>"$work/transfer.t"
  echo "$total" >>"$work/download.t"
  echo "$rss" >>"$work/rss"
done

minisign_s=$(median <"$work/minisign.t")
verify_s=$(median <"$work/verify.t")
read_verify_s=$(median <"$work/read_verify.t")
curl_s=$(median <"$work/curl.t")
transfer_s=$(median <"$work/transfer.t")
download_s=$(median <"$work/download.t")
rss_mib=$(sort -n "$work/rss" | tail -1 | awk '{ printf "%.1f", $1 / 1048576 }')

echo
echo "Package: ${size_mib} MiB; medians of $rounds rounds, in seconds"
printf 'verify   minisign -V        %s\n' "$minisign_s"
printf 'verify   update client      %s   ratio %s (goal <= 1.10; the package in memory)\n' \
  "$verify_s" "$(ratio "$verify_s" "$minisign_s")"
printf '         read file + verify %s   ratio %s (into a fresh buffer, small pages)\n' \
  "$read_verify_s" "$(ratio "$read_verify_s" "$minisign_s")"
printf 'download curl -o /dev/null  %s\n' "$curl_s"
printf 'download update client      %s   ratio %s (goal <= 1.20; until the last byte)\n' \
  "$transfer_s" "$(ratio "$transfer_s" "$curl_s")"
printf '         rounds ranged          curl %s, update client %s\n' \
  "$(range <"$work/curl.t")" "$(range <"$work/transfer.t")"
printf '         filling fresh memory   %s   (the same buffer filled without any network)\n' \
  "$(median <"$work/fill.t")"
printf 'download and verify         %s   (what download() returns after)\n' "$download_s"
printf 'peak RSS of the download    %s MiB (goal <= %d MiB)\n' "$rss_mib" $((size_mib + 64))
