#!/usr/bin/env bash
# Builds the program for the hosted application at QUELM_HOSTED_URL and runs it in the foreground:
# on the current display, or on a virtual one (Xvfb) when there is none. Without QUELM_HOSTED_URL
# there is no application to show: it runs the demo (scripts/demo.sh) instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QUELM_HOSTED_URL:-}" ]; then
  exec scripts/demo.sh
fi
scripts/deps.sh run
# The allowed origins follow the address (the cached ones of an earlier address would refuse the
# new page), unless QUELM_ALLOWED_ORIGINS names them (a CMake list).
if [ -n "${QUELM_ALLOWED_ORIGINS:-}" ]; then
  origins=(-DQUELM_ALLOWED_ORIGINS="$QUELM_ALLOWED_ORIGINS")
else
  origins=(-UQUELM_ALLOWED_ORIGINS)
fi
cmake --preset release -DQUELM_HOSTED_URL="$QUELM_HOSTED_URL" "${origins[@]}" >/dev/null
cmake --build --preset release

# Settings of the web engine for this machine, never read by the program itself: Chromium runs as
# root only without its sandbox, and a virtual display has no GPU.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --disable-gpu"
  exec xvfb-run -a -s "-screen 0 1600x1000x24" build/release/src/quelm-voraridaru
fi
exec build/release/src/quelm-voraridaru
