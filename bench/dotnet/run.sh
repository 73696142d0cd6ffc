#!/usr/bin/env bash
# Runs the .NET binding's benchmarks (BenchmarkDotNet, in process): the
# linux preset's library over the instant stand-in driver of bench/fake,
# each binding call beside the same export called bare. Extra arguments go
# to BenchmarkDotNet, e.g. --filter '*Memory*' or --job short. The table
# is printed at the end and written to BenchmarkDotNet.Artifacts/ under
# the build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset linux >/dev/null
cmake --build --preset linux --target gpusampler bench_fake_nvml bench_fake_cuda
artifacts="$PWD/build/bench/dotnet"
# Only the stand-in driver and this build's library are found.
export LD_LIBRARY_PATH="$PWD/build/bench/fake:$PWD/build/src"
export DOTNET_NOLOGO=1 DOTNET_CLI_TELEMETRY_OPTOUT=1
dotnet build bench/dotnet/GpuSampler.Bench.csproj -nologo -v:quiet -c Release \
  --artifacts-path "$artifacts"
cd "$artifacts"
if [[ $# -eq 0 ]]; then set -- --filter '*'; fi
exec dotnet bin/GpuSampler.Bench/release/GpuSampler.Bench.dll "$@"
