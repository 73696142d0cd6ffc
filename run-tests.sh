#!/usr/bin/env bash
# Builds and tests every leg of gpusampler. CI=true makes warnings errors.
# Installs what the tests need and the machine lacks (as root, with apt-get);
# elsewhere it names the packages and runs what it can.
set -euo pipefail
cd "$(dirname "$0")"

ci=false
if [[ "${CI:-}" == "true" ]]; then ci=true; fi

# command:package, for every tool a test needs beyond the base toolchain;
# commands a|b: either will do (Debian names some by their LLVM version).
needed=(
  cmake:cmake ninja:ninja-build g++:g++
  x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64 wine:wine wineserver:wine
  llvm-dlltool:llvm "clang-cl|clang-cl-14:clang" lld-link:lld
  python3:python3
  promtool:prometheus prometheus-node-exporter:prometheus-node-exporter
  strace:strace systemd-analyze:systemd
)
have_command() {
  local command
  for command in ${1//|/ }; do
    if command -v "$command" >/dev/null 2>&1; then return 0; fi
  done
  return 1
}
missing_packages() {
  local entry packages=""
  for entry in "${needed[@]}"; do
    if ! have_command "${entry%%:*}" &&
       [[ " $packages " != *" ${entry#*:} "* ]]; then
      packages="$packages ${entry#*:}"
    fi
  done
  # GoogleTest has no command to look for.
  if [[ ! -d /usr/src/googletest ]]; then packages="$packages googletest libgtest-dev"; fi
  # Nor have Boost's headers (Beast and Asio serve the tool's --listen).
  if [[ ! -f /usr/include/boost/beast.hpp ]]; then packages="$packages libboost-dev"; fi
  # Nor has zlib, the tool's gzip, for either leg.
  if [[ ! -f /usr/include/zlib.h ]]; then packages="$packages zlib1g-dev"; fi
  if [[ ! -f /usr/x86_64-w64-mingw32/include/zlib.h ]]; then packages="$packages libz-mingw-w64-dev"; fi
  # Nor have the Python modules that build, install and check the wheels
  # and the sdist.
  if ! /usr/bin/python3 -c "import setuptools, wheel, build, venv, ensurepip, mypy, pycodestyle, twine" \
       >/dev/null 2>&1; then
    packages="$packages python3-setuptools python3-wheel python3-build python3-venv python3-mypy python3-pycodestyle twine"
  fi
  echo "${packages# }"
}

packages="$(missing_packages)"
if [[ -n "$packages" ]]; then
  if [[ "$(id -u)" == 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "== Installing: $packages"
    export DEBIAN_FRONTEND=noninteractive
    # shellcheck disable=SC2086
    apt-get update -q && apt-get install -y -q $packages ||
      echo "== apt-get could not install them"
    packages="$(missing_packages)"
  fi
fi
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

# CTEST_PARALLEL_LEVEL (and CMAKE_BUILD_PARALLEL_LEVEL for the builds) share
# a busy machine.
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

preset=linux
if $ci; then preset=linux-ci; fi

echo "== Linux leg ($preset)"
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$jobs"

# Windows leg: gpusampler.dll cross-built with mingw-w64, its tests run
# under wine with a wine prefix inside the build dir.
winpreset=windows winbuild=build-win
if $ci; then winpreset=windows-ci winbuild=build-win-ci; fi
missing=""
for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
  have_command "$tool" || missing="$missing $tool"
done
if [[ -n "$missing" ]]; then
  echo "== Windows leg skipped: missing$missing (the apt-get line above installs it)"
  exit 0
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
  { cat "$winbuild/wineboot.log" >&2; exit 1; }
# A wine process now and then dies as it starts, before the test runs:
# such a test gets one more try; a test that fails twice still fails.
ctest --preset "$winpreset" -j "$jobs" --repeat until-pass:2
