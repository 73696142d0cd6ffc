#!/usr/bin/env bash
# Builds the library, the simulated driver and gpusampler-watch, then runs
# the tool against the simulated two-device machine. Arguments replace the
# default ones: ./run-watch.sh --simulate --format csv --count 3
set -euo pipefail
cd "$(dirname "$0")"

cmake --preset linux >/dev/null
cmake --build --preset linux --target gpusampler-watch
if [[ $# -eq 0 ]]; then set -- --simulate --count 5; fi
exec build/tools/gpusampler-watch "$@"
