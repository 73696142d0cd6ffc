#!/usr/bin/env bash
# Builds and runs the benchmarks (Release-like build, the library's own
# RelWithDebInfo), then prints each library figure as a ratio to its direct
# twin. Extra arguments go to Google Benchmark, e.g. --benchmark_filter=Memory.
# With --callgrind, counts instructions per call instead (bench/callgrind.sh);
# with --dotnet, runs the .NET binding's benchmarks (bench/dotnet/run.sh,
# later arguments going to BenchmarkDotNet).
set -euo pipefail
cd "$(dirname "$0")"

if [[ "${1:-}" == "--dotnet" ]]; then
  shift
  exec bench/dotnet/run.sh "$@"
fi
cmake --preset linux >/dev/null
if [[ "${1:-}" == "--callgrind" ]]; then
  exec bench/callgrind.sh build
fi
cmake --build --preset linux --target gpusampler_bench
# Five repetitions each, the ratios taken from the medians; later
# arguments override these.
exec build/bench/gpusampler_bench --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_min_warmup_time=0.1 "$@"
