#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix: wine-run.sh PREFIX PROGRAM [ARGUMENT...].
# The prefix's server must already be running with its system processes started (scripts/test.sh
# windows does that): otherwise those processes inherit this program's output streams and whoever
# reads them (CTest) waits for them to close until the server exits.
set -uo pipefail
export WINEPREFIX="$1"
shift
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=d}"
# A bound for a program that never ends, well above any test's own time limit.
exec timeout -k 10 "${QUELM_WINE_TIMEOUT:-900}" wine "$@"
