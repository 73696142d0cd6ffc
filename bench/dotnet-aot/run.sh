#!/usr/bin/env bash
# The binding's cost per call under NativeAOT beside the JIT's: builds the
# linux preset's library and the instant stand-in driver (bench/fake),
# publishes bench/dotnet-aot as a NativeAOT program and builds it for the
# JIT, and runs each three times. Needs the .NET SDK and the ILCompiler
# package from the NuGet sources.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset linux >/dev/null
cmake --build --preset linux --target gpusampler bench_fake_nvml bench_fake_cuda
out="$PWD/build/bench/dotnet-aot"
export DOTNET_NOLOGO=1 DOTNET_CLI_TELEMETRY_OPTOUT=1
dotnet publish bench/dotnet-aot/AotBench.csproj -nologo -v:quiet -c Release -r linux-x64 \
  -p:Aot=true --artifacts-path "$out/artifacts" -o "$out/aot"
dotnet build bench/dotnet-aot/AotBench.csproj -nologo -v:quiet -c Release \
  --artifacts-path "$out/artifacts" -o "$out/jit"
# The library under the name the runtime probes, beside each program; the
# stand-in driver is the only one found.
cp "$PWD/build/src/libgpusampler.so.1" "$out/aot/libgpusampler.so"
cp "$PWD/build/src/libgpusampler.so.1" "$out/jit/libgpusampler.so"
export LD_LIBRARY_PATH="$PWD/build/bench/fake"
for run in 1 2 3; do
  "$out/aot/AotBench"
  # The JIT on the newest runtime installed.
  DOTNET_ROLL_FORWARD=Major dotnet "$out/jit/AotBench.dll"
done
