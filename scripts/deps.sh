#!/usr/bin/env bash
# Installs the Debian packages that a build needs, and nothing when they are all present.
# Usage: scripts/deps.sh build|run|test|bench
set -euo pipefail

build=(cmake ninja-build ccache g++ pkg-config libfmt-dev libboost1.81-dev nlohmann-json3-dev
       libcurl4-openssl-dev libsodium-dev libarchive-dev qt6-base-dev qt6-webengine-dev)
run=(xvfb xauth)
test=(libgtest-dev libssl-dev minisign openssl xvfb xauth x11-utils libnss3-tools python3
      python3-xlib)
bench=(libbenchmark-dev wrk nginx-light python3 minisign openssl curl)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  run) wanted=("${build[@]}" "${run[@]}") ;;
  test) wanted=("${build[@]}" "${test[@]}") ;;
  bench) wanted=("${build[@]}" "${bench[@]}") ;;
  *) echo "usage: $0 build|run|test|bench" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
