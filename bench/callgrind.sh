#!/usr/bin/env bash
# Instructions per steady-state call, library against the direct twin,
# counted by callgrind. Each case runs twice, with SHORT and LONG calls; the
# difference of the totals, divided by LONG - SHORT, is the cost of one call
# with start-up and teardown cancelled out. Exits 1 when a goal is missed.
#   bench/callgrind.sh [BUILD_DIR]   (default: build, configured and built)
set -euo pipefail
# A driver that fails (a failed call, an allocation) fails the script, even
# from inside a command substitution.
shopt -s inherit_errexit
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
# One case, library against the twin: name, driver case, allowed overhead
# (- for none). The figures come first, so that a failing driver stops here.
check() {
  local library direct verdict=ok
  library=$(per_call library "$2" 1)
  direct=$(per_call direct "$2" 1)
  if [[ $3 != - ]]; then
    verdict=$(awk -v l="$library" -v d="$direct" -v g="$3" \
      'BEGIN { print (l - d <= g) ? "ok" : "MISSED" }')
  fi
  printf '%-22s %10s %10s %10.1f %8s  %s\n' "$1" "$library" "$direct" \
    "$(awk -v l="$library" -v d="$direct" 'BEGIN { print l - d }')" "$3" \
    "$verdict"
  [[ $verdict == ok ]] || failed=1
}

# Our own instructions per call over the direct twin's (samples per stream).
printf '%-22s %10s %10s %10s %8s\n' case library direct overhead goal
check "GetMetrics idle" idle 70
check "GetMetrics 1" 1 -
check "GetMetrics 16" 16 260
check "GetMetrics full" full 1200
check "GetUsedMemoryPercent" memory 60

# GetSamplesBounded writes timestamps too: at most 10% over GetMetricsBounded
# per call, both with room for the whole ring.
compare_samples() {
  local samples bounded verdict
  samples=$(per_call samples "$2" 1)
  bounded=$(per_call bounded "$2" 1)
  verdict=$(awk -v s="$samples" -v b="$bounded" \
    'BEGIN { print (s <= b * 1.10) ? "ok" : "MISSED" }')
  printf '%-22s %10s %10s %10.1f %8s  %s\n' "$1" "$samples" "$bounded" \
    "$(awk -v s="$samples" -v b="$bounded" 'BEGIN { print s - b }')" "10%" \
    "$verdict"
  [[ $verdict == ok ]] || failed=1
}
printf '%-22s %10s %10s %10s %8s\n' case samples bounded overhead goal
compare_samples "GetSamplesBounded idle" idle
compare_samples "GetSamplesBounded 16" 16
compare_samples "GetSamplesBounded full" full

# The device count must not matter: 64 devices within 5% of 1.
one=$(per_call library 1 1)
many=$(per_call library 1 64)
verdict=$(awk -v a="$one" -v b="$many" \
  'BEGIN { print (b <= a * 1.05 && b >= a * 0.95) ? "ok" : "MISSED" }')
printf '%-22s %10s %10s %10s %8s  %s\n' "GetMetrics 1, devices" "64: $many" \
  "1: $one" "" "5%" "$verdict"
[[ $verdict == ok ]] || failed=1

# No heap allocation in a steady-state call: every run above would have
# stopped the script (the driver exits 2 when a counted loop allocates).
printf '%-22s %10s %10s %10s %8s  %s\n' "allocations per call" 0 "" "" 0 ok
exit $failed
