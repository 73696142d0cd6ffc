#!/usr/bin/env bash
# Builds the library, the simulated driver and gpusampler-watch, then runs
# the tool against the simulated two-device machine. Arguments replace the
# default ones: ./run-watch.sh --simulate --format csv --count 3
# Standard output carries only the tool's report (the build talks on
# standard error), so it can be redirected or piped into its reader.
# GPUSAMPLER_BUILD_DIR names a configured build folder to use instead of
# build/.
set -euo pipefail
cd "$(dirname "$0")"

build_dir="${GPUSAMPLER_BUILD_DIR:-}"
if [[ -z "$build_dir" ]]; then
  build_dir=build
  cmake --preset linux >/dev/null
fi
cmake --build "$build_dir" --target gpusampler-watch >&2
if [[ $# -eq 0 ]]; then set -- --simulate --count 5; fi
exec "$build_dir/tools/gpusampler-watch" "$@"
