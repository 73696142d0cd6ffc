#!/usr/bin/env bash
# Builds the library, the simulated driver and gpusampler-watch, then runs
# the tool against the simulated two-device machine. Arguments replace the
# default ones: ./run-watch.sh --simulate --format csv --count 3
# Standard output carries only the tool's report (the build talks on
# standard error), so it can be redirected or piped into its reader. The
# tool runs in the caller's folder: relative paths (--output, the
# simulator's GPUSAMPLER_SIM_RECORD) are the caller's.
# GPUSAMPLER_BUILD_DIR names a configured build folder to use instead of
# build-watch/ in the clone, which holds only what the tool needs (no tests).
# As root with apt-get it installs the packages the build needs; elsewhere
# it names them and exits 2.
set -euo pipefail
clone="$(cd "$(dirname "$0")" && pwd)"
source "$clone/scripts/packages.sh"
packages="$(install_missing_packages "${watch_packages[@]}")"
if [[ -n "$packages" ]]; then
  echo "run-watch.sh: the build needs: apt-get install $packages" >&2
  exit 2
fi

build_dir="${GPUSAMPLER_BUILD_DIR:-}"
configure=false
if [[ -z "$build_dir" ]]; then
  build_dir="$clone/build-watch"
  configure=true
fi
mkdir -p "$build_dir"
# One configure and build at a time in a build folder: a second run waits
# for the first instead of generating the same files beside it.
exec 9>"$build_dir/.run-watch.lock"
flock 9
if $configure; then
  (cd "$clone" && cmake --preset watch >/dev/null)
fi
cmake --build "$build_dir" --target gpusampler-watch >&2
exec 9>&-
if [[ $# -eq 0 ]]; then set -- --simulate --count 5; fi
exec "$build_dir/tools/gpusampler-watch" "$@"
