#!/usr/bin/env bash
# Instructions per steady-state call, library against the direct twin,
# counted by callgrind. Each case runs twice, with SHORT and LONG calls; the
# difference of the totals, divided by LONG - SHORT, is the cost of one call
# with start-up and teardown cancelled out. Exits 1 when a goal is missed.
#   bench/callgrind.sh [BUILD_DIR]   (default: build, configured and built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
short=1000
long=11000

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target gpusampler_callgrind_driver >/dev/null
driver="$build/bench/gpusampler_callgrind_driver"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Total instructions of one run.
total() {
  local out="$work/callgrind.out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$driver" "$@" \
    2>"$work/valgrind.log" || { cat "$work/valgrind.log" >&2; exit 1; }
  sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out"
}

# Instructions per call, to one decimal.
per_call() {
  local a b
  a=$(total "$@" "$short")
  b=$(total "$@" "$long")
  awk -v a="$a" -v b="$b" -v n=$((long - short)) 'BEGIN { printf "%.1f", (b - a) / n }'
}

failed=0
check() {  # name, library, direct, allowed overhead (- for none)
  local verdict=ok
  if [[ $4 != - ]]; then
    verdict=$(awk -v l="$2" -v d="$3" -v g="$4" \
      'BEGIN { print (l - d <= g) ? "ok" : "MISSED" }')
  fi
  printf '%-22s %10s %10s %10.1f %8s  %s\n' "$1" "$2" "$3" \
    "$(awk -v l="$2" -v d="$3" 'BEGIN { print l - d }')" "$4" "$verdict"
  [[ $verdict == ok ]] || failed=1
}

# Our own instructions per call over the direct twin's (samples per stream).
printf '%-22s %10s %10s %10s %8s\n' case library direct overhead goal
for c in idle:60 1:- 16:200 full:800; do
  check "GetMetrics ${c%%:*}" "$(per_call library "${c%%:*}" 1)" \
    "$(per_call direct "${c%%:*}" 1)" "${c#*:}"
done
check "GetUsedMemoryPercent" "$(per_call library memory 1)" \
  "$(per_call direct memory 1)" 50

# The device count must not matter: 64 devices within 5% of 1.
one=$(per_call library 1 1)
many=$(per_call library 1 64)
verdict=$(awk -v a="$one" -v b="$many" \
  'BEGIN { print (b <= a * 1.05 && b >= a * 0.95) ? "ok" : "MISSED" }')
printf '%-22s %10s %10s %10s %8s  %s\n' "GetMetrics 1, devices" "64: $many" \
  "1: $one" "" "5%" "$verdict"
[[ $verdict == ok ]] || failed=1

# No heap allocation in a steady-state call: the driver exits 2 (and this
# script with it) when one of its counted loops allocated.
printf '%-22s %10s %10s %10s %8s  %s\n' "allocations per call" 0 "" "" 0 ok
exit $failed
