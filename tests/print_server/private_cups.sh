#!/usr/bin/env bash
# Runs COMMAND with a private CUPS scheduler of its own: two raw queues, "caja" and "defecto" (the
# scheduler's default), on a socket in a temporary folder that CUPS_SERVER names. This is how the
# Windows program's tests meet printers under Wine, whose spooler reads them from CUPS.
# Usage: private_cups.sh COMMAND...   (the program, with the emulator that runs it if any)
set -euo pipefail
work=$(mktemp -d /tmp/quelm-cups-XXXXXX)
scheduler=""
wine_prefix=""
# Never fails: the program's status is the script's.
cleanup() {
  if [ -n "$wine_prefix" ]; then WINEPREFIX="$wine_prefix" wineserver -k 2>/dev/null || true; fi
  if [ -n "$scheduler" ]; then
    kill "$scheduler" 2>/dev/null || true
    wait "$scheduler" 2>/dev/null || true
  fi
  rm -rf "$work" ${wine_prefix:+"$wine_prefix"}
}
trap cleanup EXIT

mkdir -p "$work"/{conf/ppd,spool/tmp,cache,state,log,bin/backend}
ln -s /usr/lib/cups/daemon "$work/bin/daemon"
cat >"$work/conf/cups-files.conf" <<CONF
ServerRoot $work/conf
RequestRoot $work/spool
TempDir $work/spool/tmp
CacheDir $work/cache
StateDir $work/state
ServerBin $work/bin
ErrorLog $work/log/error_log
AccessLog $work/log/access_log
PageLog $work/log/page_log
Printcap $work/state/printcap
CONF
cat >"$work/conf/cupsd.conf" <<CONF
Listen $work/cups.sock
FatalErrors all
LogLevel warn
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
# The queues print nowhere: no test here sends them a job.
cat >"$work/conf/printers.conf" <<CONF
<Printer caja>
DeviceURI file:///dev/null
State Idle
Accepting Yes
</Printer>
<DefaultPrinter defecto>
DeviceURI file:///dev/null
State Idle
Accepting Yes
</DefaultPrinter>
CONF
chmod 755 "$work"

# cupsd will not run as root with its queues; under root it runs as nobody, over a folder it owns.
run_as=()
if [ "$(id -u)" = 0 ]; then
  chown -R nobody:nogroup "$work"
  run_as=(--reuid=nobody --regid=nogroup --clear-groups)
fi
setpriv --pdeathsig=KILL "${run_as[@]}" /usr/sbin/cupsd -f -c "$work/conf/cupsd.conf" \
  -s "$work/conf/cups-files.conf" &
scheduler=$!
for _ in $(seq 150); do
  curl -s -o /dev/null --unix-socket "$work/cups.sock" http://localhost/ && break
  kill -0 "$scheduler" 2>/dev/null || { cat "$work/log/error_log" 2>/dev/null; exit 1; }
  sleep 0.1
done
curl -s -o /dev/null --unix-socket "$work/cups.sock" http://localhost/ ||
  { echo "cupsd did not start"; cat "$work/log/error_log" 2>/dev/null; exit 1; }

export CUPS_SERVER="$work/cups.sock"
unset LPDEST PRINTER
# Wine's spooler reads the CUPS queues once a session, in the first program of its server that
# loads it, and keeps what it found in the prefix: what other tests did in the tests' shared prefix
# and server (asked for printers without this scheduler, say) would decide what this one finds.
# The program gets a new prefix and a server of its own, whose every program sees this scheduler,
# and both go at the end.
# The command is then `wine-run.sh PREFIX PROGRAM...`, whose PREFIX this replaces.
if [ "$(basename "$1")" = wine-run.sh ]; then
  wine_prefix=$(mktemp -d /tmp/quelm-cups-wine-XXXXXX)
  WINEPREFIX="$wine_prefix" timeout 300 wineboot -i </dev/null >/dev/null 2>&1
  set -- "$1" "$wine_prefix" "${@:3}"
fi
# Under Wine, the first program that loads the spooler starts Wine's desktop process, which
# inherits its output and outlives it: the output goes to a file, so that whoever reads this
# script's output (CTest) is not kept waiting for that process to end.
status=0
"$@" >"$work/output" 2>&1 || status=$?
cat "$work/output"
exit "$status"
