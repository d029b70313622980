# Sourced by the scripts that run Windows programs: Wine in the build's own prefix, never the
# user's, with its server started and kept running. Its system processes are started by a client
# whose output goes nowhere: otherwise the first test would start them, they would inherit its
# output, and whoever reads that output (CTest) would wait for it to close until the server exits.
# The caller stops the server with `wineserver -k` when it is done.
export WINEPREFIX="$PWD/build/windows/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 wineboot -i </dev/null >/dev/null 2>&1
fi
wineserver -p 2>/dev/null || true  # already running is fine
timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
