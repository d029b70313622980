#!/usr/bin/env bash
# The whole flow in one command, without a receipt printer or the hosted application: builds the
# program with the demo's values (preset `demo`: its hosted page is demo/index.html, served by the
# demo over https on 127.0.0.1:43010 and trusted only in the demo's own browser profile; its
# default printer is the virtual printer on 127.0.0.1:9100) and runs it all (demo/start.sh).
# Receipts appear as PNG files in build/demo/receipts/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo --target quelm-voraridaru quelm-virtual-printer
exec demo/start.sh build/demo/src/quelm-voraridaru \
  build/demo/tools/virtual-printer/quelm-virtual-printer build/demo
