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

# Windows leg: gpusampler.dll cross-built with mingw-w64, its tests run
# under wine with a wine prefix inside the build dir.
winpreset=windows winbuild=build-win
if [[ "${CI:-}" == "true" ]]; then winpreset=windows-ci winbuild=build-win-ci; fi
missing=""
for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [[ -n "$missing" ]]; then
  if [[ "${CI:-}" == "true" ]]; then
    echo "== Windows leg cannot run, missing:$missing (CI never skips it)" >&2
    exit 1
  fi
  echo "== Windows leg skipped: missing$missing (install g++-mingw-w64-x86-64 and wine)"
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
ctest --preset "$winpreset" -j "$(nproc)" --repeat until-pass:2
