#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang 16, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each in turn for the given time.
#   scripts/fuzz.sh [seconds] [target...]    default: 60 seconds, every target
# Each run is inside a new network namespace that has only loopback (`unshare -rn`), so that no
# target, whatever a later change makes it do with a generated host or port, can reach anything
# but this machine. The seeds in fuzz/corpus/<target>/ are only read;
# inputs the fuzzer finds go to build/fuzz/corpus/<target>/, crash files to
# build/fuzz/crashes/<target>/, the output to build/fuzz/logs/<target>.log. Fails when a target
# finds a crash, a leak, a timeout or an undefined operation.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
all=(print_request routes url semver manifest minisign rfc3339 utf8 escpos_decoder
     virtual_printer_render)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

scripts/deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$out/corpus/$target" "$out/crashes/$target" "$out/logs"
  log="$out/logs/$target.log"
  status=0
  unshare -rn sh -c 'ip link set lo up && exec "$@"' sh \
    "$out/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$out/crashes/$target/" "$out/corpus/$target" "fuzz/corpus/$target" \
    >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz_$target: ${runs:-?} inputs in ${seconds} s, no finding"
  else
    echo "fuzz_$target: FAILED (exit $status) after ${runs:-?} inputs; see $log:" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*invariant broken|artifact_prefix|Test unit written)' \
      "$log" | head -20 >&2 || tail -20 "$log" >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers with findings: ${failed[*]} (crash files in $out/crashes/)" >&2
  exit 1
fi
