#!/usr/bin/env bash
# Builds and tests every leg of gpusampler. CI=true makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")"

preset=linux
if [[ "${CI:-}" == "true" ]]; then preset=linux-ci; fi

echo "== Linux leg ($preset)"
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
