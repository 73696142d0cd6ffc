#!/usr/bin/env bash
# The reliability legs of CI: the whole suite under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, the driver-answers
# fuzzer for a bounded time from its committed corpus, and the whole suite
# under valgrind memcheck (any error or definite leak fails the test).
# The sanitizer legs leave out the package tests and the host tests
# (gpusampler_host.*: dotnet, python3, the README's examples): their hosts
# are not instrumented, and load the instrumented library.
# Each leg is bounded; together they take a few minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
fuzz_seconds="${GPUSAMPLER_FUZZ_SECONDS:-60}"

leg() {
  local preset="$1"
  echo "== $preset leg"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
}

leg asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset asan -j "$jobs"

leg tsan
ctest --preset tsan -j "$jobs"

leg fuzz
# New inputs go to a scratch folder; the committed corpus is only read.
# The sanitizer runtime is shared, so it is preloaded for the fuzzer alone.
work=build-fuzz/corpus-work
rm -rf "$work" build-fuzz/artifacts
mkdir -p "$work" build-fuzz/artifacts
runtime="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)"
LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=1 \
  build-fuzz/tests/fuzz/gpusampler_driver_fuzzer \
  -max_total_time="$fuzz_seconds" -print_final_stats=1 -timeout=10 \
  -artifact_prefix=build-fuzz/artifacts/ \
  "$work" tests/fuzz/corpus tests/fuzz/regressions 2>build-fuzz/fuzz.log ||
  { tail -n 60 build-fuzz/fuzz.log; echo "fuzzer found a fault"; exit 1; }
grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' \
  build-fuzz/fuzz.log

leg valgrind
ctest --preset valgrind -j "$jobs"
