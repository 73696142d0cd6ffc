#!/usr/bin/env bash
# Builds and tests every leg of gpusampler: ./run-tests.sh [LEG...] runs the
# legs named (default: all of them, in order). CI=true makes warnings errors
# and lets nothing be skipped. Installs what the tests need and the machine
# lacks (as root, with apt-get); elsewhere it names the packages and runs
# what it can. Every leg runs even when one before it failed; the script
# then fails, naming the legs that failed.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh

ci=false
if [[ "${CI:-}" == "true" ]]; then ci=true; fi

# A leg is a function leg_<name>, run in a subshell of its own with errexit
# on (its first failing command fails it); it skips itself with `skip_leg
# reason`. A new leg is a function and a name here.
legs=(linux windows arm64)

# CTEST_PARALLEL_LEVEL (and CMAKE_BUILD_PARALLEL_LEVEL for the builds) share
# a busy machine.
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

skip_leg() {
  echo "== $leg leg skipped: $*"
  exit 77
}

leg_linux() {
  local preset=linux
  if $ci; then preset=linux-ci; fi
  echo "== Linux leg ($preset)"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$jobs"
}

# gpusampler.dll cross-built with mingw-w64, its tests run under wine with a
# wine prefix inside the build folder.
leg_windows() {
  local winpreset=windows winbuild=build-win tool missing=""
  if $ci; then winpreset=windows-ci winbuild=build-win-ci; fi
  for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
    package_present "$tool" || missing="$missing $tool"
  done
  if [[ -n "$missing" ]]; then
    skip_leg "missing$missing (the apt-get line above installs it)"
  fi
  echo "== Windows leg ($winpreset)"
  cmake --preset "$winpreset"
  cmake --build --preset "$winpreset"
  # The prefix the test launchers use by default.
  export WINEPREFIX="$PWD/$winbuild/wineprefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  # One persistent wine server for all test programs: each then starts in
  # milliseconds instead of seconds.
  wineserver -p
  trap 'wineserver -k || true' EXIT
  wine wineboot -i >"$winbuild/wineboot.log" 2>&1 ||
    { cat "$winbuild/wineboot.log" >&2; return 1; }
  # A wine process now and then dies as it starts, before the test runs:
  # such a test gets one more try; a test that fails twice still fails.
  ctest --preset "$winpreset" -j "$jobs" --repeat until-pass:2
}

# Linux on arm64, cross-built with aarch64-linux-gnu; ctest runs every arm64
# program under qemu's user-mode emulator, which the toolchain file names.
leg_arm64() {
  local preset=linux-arm64 tool missing=""
  if $ci; then preset=linux-arm64-ci; fi
  for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
    package_present "$tool" || missing="$missing $tool"
  done
  if [[ -n "$missing" ]]; then
    skip_leg "missing$missing (the apt-get line above installs it)"
  fi
  # zlib for arm64, which Debian has no cross package of, into a cache.
  scripts/fetch-arm64-libraries.sh >/dev/null ||
    skip_leg "scripts/fetch-arm64-libraries.sh could not fetch zlib for arm64"
  echo "== Linux arm64 leg ($preset, under qemu)"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$jobs"
}

if [[ $# -gt 0 ]]; then
  for leg in "$@"; do
    if [[ " ${legs[*]} " != *" $leg "* ]]; then
      echo "run-tests.sh: no leg '$leg'; the legs: ${legs[*]}" >&2
      exit 2
    fi
  done
  legs=("$@")
fi

packages="$(install_missing_packages "${test_packages[@]}")"
if [[ -n "$packages" ]]; then
  if $ci; then
    echo "== Cannot run every leg, missing packages: $packages (CI never skips)" >&2
    exit 1
  fi
  echo "== Some tests will be skipped; to run them: apt-get install $packages"
fi

# The .NET SDK is no Debian package: the machine brings it, or the .NET
# tests cannot run.
if ! command -v dotnet >/dev/null 2>&1; then
  if $ci; then
    echo "== Cannot run every leg: the .NET SDK (dotnet) is missing (CI never skips)" >&2
    exit 1
  fi
  echo "== The .NET tests will be skipped: install the .NET SDK (dotnet)"
fi

# NVIDIA's own user-space (driver libraries, headers, pynvml) for the tests
# labelled nvidia, from Debian's non-free and contrib components into a
# cache outside the clone; nothing is fetched when the cache is whole, and
# nothing is installed.
if nvidia="$(tests/nvidia/fetch-nvidia.sh)"; then
  export GPUSAMPLER_NVIDIA_DIR="$nvidia"
elif $ci; then
  echo "== Cannot run every leg: NVIDIA's user-space could not be fetched (CI never skips)" >&2
  exit 1
else
  echo "== The tests labelled nvidia will be skipped: tests/nvidia/fetch-nvidia.sh failed"
fi
# The arm64 leg's: NVIDIA's arm64 driver libraries alone, beside them.
if nvidia="$(tests/nvidia/fetch-nvidia.sh --arm64)"; then
  export GPUSAMPLER_NVIDIA_ARM64_DIR="$nvidia"
elif $ci; then
  echo "== Cannot run every leg: NVIDIA's arm64 libraries could not be fetched (CI never skips)" >&2
  exit 1
else
  echo "== The arm64 leg's tests labelled nvidia will be skipped: tests/nvidia/fetch-nvidia.sh --arm64 failed"
fi

passed=() failed=() skipped=()
for leg in "${legs[@]}"; do
  # set +e around the subshell, not `if (...)`: errexit would be off inside.
  set +e
  (set -e; "leg_$leg")
  status=$?
  set -e
  case $status in
    0) passed+=("$leg") ;;
    77) skipped+=("$leg") ;;
    *) echo "== $leg leg FAILED (exit $status)"; failed+=("$leg") ;;
  esac
done
if [[ ${#skipped[@]} -gt 0 ]] && $ci; then
  echo "== Legs skipped: ${skipped[*]} (CI never skips)" >&2
  failed+=("${skipped[@]}")
fi
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "== Legs failed: ${failed[*]}" >&2
  exit 1
fi
echo "== Legs passed: ${passed[*]:-none}${skipped[*]:+; skipped: ${skipped[*]}}"
