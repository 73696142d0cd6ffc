#!/usr/bin/env bash
# The Python module beside a bare ctypes call and NVIDIA's pynvml, in one
# process, on the benchmarks' instant fake driver (bench/python/bench.py).
#   bench/python/run.sh [BUILD_DIR] [-- bench.py's options]
# Builds the library and the fake in BUILD_DIR (build/, the linux preset's
# tree, by default), takes pynvml from Debian's python3-pynvml through
# tests/nvidia/fetch-nvidia.sh (a cache outside the clone, nothing
# installed) and prints the table.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build
if [[ $# -gt 0 && "$1" != "--" ]]; then build=$1; shift; fi
if [[ "${1:-}" == "--" ]]; then shift; fi

if [[ "$build" == build ]]; then
  cmake --preset linux >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target gpusampler bench_fake_nvml bench_fake_cuda
nvidia="$(tests/nvidia/fetch-nvidia.sh | tail -n 1)"

# The fake is the only driver the process finds; the module is the source
# tree's, with the library it was just built with.
env -u PYTHONPATH -u GPUSAMPLER_LIBRARY \
  LD_LIBRARY_PATH="$build/bench/fake" \
  GPUSAMPLER_LIBRARY="$PWD/$build/src/libgpusampler.so.1" \
  PYTHONPATH="$PWD/bindings/python:$nvidia/usr/lib/python3/dist-packages" \
  "${GPUSAMPLER_PYTHON:-python3}" bench/python/bench.py "$@"
