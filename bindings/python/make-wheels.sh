#!/usr/bin/env bash
# Writes the gpusampler Python distribution into DIST_DIR:
#   gpusampler-<version>-py3-none-manylinux_2_17_x86_64.whl carrying LINUX_SO
#   gpusampler-<version>-py3-none-manylinux_2_17_aarch64.manylinux2014_aarch64.whl
#     carrying the arm64 library given with --linux-arm64 SO, if it is
#   gpusampler-<version>-py3-none-win_amd64.whl carrying WINDOWS_DLL
#   gpusampler-<version>.tar.gz, the sdist, which builds the library itself
# Give it the release's stripped libraries. The Python that builds them
# needs setuptools, wheel and build: $GPUSAMPLER_PYTHON if set, else the
# first python3 on PATH that has them, else Debian's /usr/bin/python3.
set -euo pipefail

arm64_so=""
if [[ "${1:-}" == "--linux-arm64" && $# -ge 2 ]]; then
  arm64_so=$2
  shift 2
fi
if [[ $# -lt 3 || $# -gt 4 ]]; then
  echo "usage: $0 [--linux-arm64 LINUX_ARM64_SO] DIST_DIR LINUX_SO WINDOWS_DLL [VERSION]" >&2
  exit 2
fi
dist=$1 linux_so=$2 windows_dll=$3
# The PEP 440 version that package.sh stamps; project(VERSION) without it.
version_args=()
if [[ $# -eq 4 ]]; then version_args=(--version "$4"); fi
here="$(cd "$(dirname "$0")" && pwd)"

has_tools() { "$1" -c "import setuptools, wheel, build" >/dev/null 2>&1; }
python=""
for candidate in ${GPUSAMPLER_PYTHON:-} python3 /usr/bin/python3; do
  if has_tools "$candidate"; then python=$candidate; break; fi
done
if [[ -z "$python" ]]; then
  echo "$0: no python3 with setuptools, wheel and build" \
    "(apt-get install python3-setuptools python3-wheel python3-build)" >&2
  exit 1
fi

"$python" "$here/build_wheel.py" --platform manylinux_2_17_x86_64 "${version_args[@]}" "$dist" "$linux_so"
if [[ -n "$arm64_so" ]]; then
  "$python" "$here/build_wheel.py" --platform manylinux_2_17_aarch64.manylinux2014_aarch64 \
    "${version_args[@]}" "$dist" "$arm64_so"
fi
"$python" "$here/build_wheel.py" --platform win_amd64 "${version_args[@]}" "$dist" "$windows_dll"
"$python" "$here/build_sdist.py" "${version_args[@]}" "$dist"
