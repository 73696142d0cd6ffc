#!/usr/bin/env bash
# Builds every release artefact of gpusampler into dist/: the Linux tgz (x86-64
# and aarch64), the Windows zip, the NuGet package GpuSampler (.nupkg and
# .snupkg), the Python wheels for manylinux_2_17_x86_64,
# manylinux_2_17_aarch64 and win_amd64, and the Python sdist. Release
# builds of their own (build-release/, build-release-arm64/,
# build-release-win/), without the tests; run
# ./run-tests.sh for those. It installs nothing on the machine: a missing
# tool stops it at once with the package that brings it. Without the .NET
# SDK it builds the rest and says that the NuGet package was skipped;
# with --all (or CI=true) every artefact is required.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'USAGE'
usage: ./package.sh [--release] [--all] [--print-version]

Builds every release artefact into dist/, which is emptied first: keep
nothing else there. The Python wheels and sdist go to dist/python/, apart
from the native archives. Each build is stamped with a
version of its own, so that no package cache can take an older build for
it: 1.0.0-dev.<commits>.<hash> (NuGet) and 1.0.0.dev<commits>
(Python), from project(VERSION) and the commit checked out. A tree with
uncommitted changes (or files git does not ignore) says so, with a digest
of those changes: 1.0.0-dev.<commits>.<hash>.dirty.<digest> and
1.0.0.dev<commits>+dirty.<digest>.
Two runs over the same sources give the same bytes: the files' times are
the commit's (SOURCE_DATE_EPOCH, unless already set).
  --release        the plain version, 1.0.0, for a release
  --all            every artefact or none: without the .NET SDK it stops
                   before building, where it would otherwise skip the
                   NuGet package (CI=true implies --all)
  --print-version  print the two stamps (NuGet, then Python); build nothing
Outside a git clone (an unpacked source archive) the stamp is
1.0.0-dev.0.nogit and 1.0.0.dev0, the same for every such build: clear
NuGet's cache of GpuSampler before taking a new one, or use --release.
USAGE
}
release=false all=false print_version=false
if [[ "${CI:-}" == "true" ]]; then all=true; fi
for argument in "$@"; do
  case "$argument" in
    --release) release=true ;;
    --all) all=true ;;
    --print-version) print_version=true ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

# The version stamp: version (SemVer 2, for the NuGet package) and
# python_version (PEP 440, for the wheels and the sdist).
base_version="$(sed -n 's/^project(gpusampler VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
if [[ -z "$base_version" ]]; then
  echo "package.sh: no project(gpusampler VERSION ...) in CMakeLists.txt" >&2
  exit 1
fi
# A digest of what the tree holds beside its commit: the changes to
# tracked files and the untracked files that git does not ignore.
changes_digest() {
  local untracked
  untracked="$(git ls-files --others --exclude-standard)"
  if git diff --quiet HEAD -- && [[ -z "$untracked" ]]; then return 0; fi
  { git diff --binary HEAD --
    git ls-files -z --others --exclude-standard |
      xargs -0 -r sha256sum --
  } | sha256sum | cut -c1-10
}
in_git=false
if [[ "$(git rev-parse --show-toplevel 2>/dev/null)" == "$PWD" ]] &&
   commits="$(git rev-list --count HEAD 2>/dev/null)" &&
   hash="$(git rev-parse --short=10 HEAD 2>/dev/null)"; then
  # (Sources unpacked inside some other clone are not that clone's commit.)
  in_git=true
fi
if $release; then
  version=$base_version python_version=$base_version
elif $in_git; then
  # An all-digit identifier with a leading zero is no valid SemVer one.
  if [[ "$hash" =~ ^[0-9]+$ ]]; then hash="g$hash"; fi
  version="$base_version-dev.$commits.$hash" python_version="$base_version.dev$commits"
  digest="$(changes_digest)"
  if [[ -n "$digest" ]]; then
    if [[ "$digest" =~ ^[0-9]+$ ]]; then digest="g$digest"; fi
    version="$version.dirty.$digest" python_version="$python_version+dirty.$digest"
  fi
else
  if $print_version; then
    :
  elif command -v git >/dev/null 2>&1; then
    echo "package.sh: not a git clone; stamping $base_version-dev.0.nogit (see --help)" >&2
  else
    echo "package.sh: git is missing (apt-get install git); stamping $base_version-dev.0.nogit (see --help)" >&2
  fi
  version="$base_version-dev.0.nogit" python_version="$base_version.dev0"
fi
if $print_version; then
  printf '%s\n%s\n' "$version" "$python_version"
  exit 0
fi
# The time of every file in the artefacts: the commit's, else (outside
# git) the newest of the sources'.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  if $in_git; then
    SOURCE_DATE_EPOCH="$(git log -1 --format=%ct HEAD)"
  else
    SOURCE_DATE_EPOCH="$(find CMakeLists.txt src include bindings cmake -type f \
      -printf '%T@\n' | sort -n | tail -n 1 | cut -d. -f1)"
  fi
fi
export SOURCE_DATE_EPOCH
# FileVersion of the assemblies: project(VERSION) and the commit count.
file_version="$base_version.${commits:-0}"

# command:what brings it
needed=(
  cmake:cmake ninja:ninja-build g++:g++
  x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64 llvm-dlltool:llvm
  aarch64-linux-gnu-g++:g++-aarch64-linux-gnu
)
missing=()
for entry in "${needed[@]}"; do
  command -v "${entry%%:*}" >/dev/null 2>&1 || missing+=("${entry%%:*} (${entry#*:})")
done
# The NuGet package alone needs the .NET SDK, which is no Debian package:
# without it the rest is built, unless every artefact is asked for.
nuget=true
if ! command -v dotnet >/dev/null 2>&1; then
  if $all; then
    missing+=("dotnet (the .NET SDK), for the NuGet package")
  else
    nuget=false
  fi
fi
wheel_python=""
for candidate in ${GPUSAMPLER_PYTHON:-} python3 /usr/bin/python3; do
  if "$candidate" -c "import setuptools, wheel, build" >/dev/null 2>&1; then
    wheel_python=$candidate
    break
  fi
done
if [[ -z "$wheel_python" ]]; then
  missing+=("a python3 with setuptools, wheel and build (python3-setuptools python3-wheel python3-build)")
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "package.sh: missing, nothing was built:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi

dist="$PWD/dist"
linux=build-release arm64=build-release-arm64 windows=build-release-win
echo "== Emptying dist/"
rm -rf "$dist" "$linux/stage" "$arm64/stage" "$windows/stage"
mkdir -p "$dist"

# No path of this folder in the binaries (their debug information, and so
# the build id and the CRC of the separate debug file): the same bytes from
# any folder.
no_paths="-ffile-prefix-map=$PWD/="
echo "== Linux release build ($linux)"
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS=$no_paths" "-DCMAKE_CXX_FLAGS=$no_paths" \
  -DGPUSAMPLER_BUILD_TESTS=OFF -DGPUSAMPLER_BUILD_BENCH=OFF >/dev/null
cmake --build "$linux" --target package
echo "== Linux arm64 release build ($arm64)"
# zlib for arm64 (the tool's gzip), into a cache outside the clone.
scripts/fetch-arm64-libraries.sh >/dev/null
cmake -S . -B "$arm64" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  "-DCMAKE_C_FLAGS=$no_paths" "-DCMAKE_CXX_FLAGS=$no_paths" \
  -DGPUSAMPLER_BUILD_TESTS=OFF -DGPUSAMPLER_BUILD_BENCH=OFF >/dev/null
cmake --build "$arm64" --target package
echo "== Windows release build ($windows)"
cmake -S . -B "$windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  "-DCMAKE_C_FLAGS=$no_paths" "-DCMAKE_CXX_FLAGS=$no_paths" \
  -DGPUSAMPLER_BUILD_TESTS=OFF >/dev/null
cmake --build "$windows" --target package
# The archives keep project(VERSION): their top folder is named by it.
cp "$linux/gpusampler-$base_version-linux-x86_64.tar.gz" \
  "$arm64/gpusampler-$base_version-linux-aarch64.tar.gz" \
  "$windows/gpusampler-$base_version-win64.zip" "$dist/"

# The stripped libraries as the archives hold them, for the NuGet package
# and the wheels.
cmake --install "$linux" --prefix "$linux/stage" >/dev/null
cmake --install "$arm64" --prefix "$arm64/stage" >/dev/null
cmake --install "$windows" --prefix "$windows/stage" >/dev/null
linux_library="$PWD/$linux/stage/lib/libgpusampler.so.1"
arm64_library="$PWD/$arm64/stage/lib/libgpusampler.so.1"
windows_library="$PWD/$windows/stage/bin/gpusampler.dll"

if $nuget; then
  echo "== NuGet package (dotnet pack; its restore takes NETStandard.Library and"
  echo "   the net8.0 reference pack from your NuGet sources into NuGet's cache)"
  dotnet pack bindings/dotnet/GpuSampler.csproj -nologo -v:quiet -c Release \
    --artifacts-path "$linux/dotnet" -o "$dist" "-p:Version=$version" \
    "-p:FileVersion=$file_version" \
    "-p:GpuSamplerLinuxLibrary=$linux_library" "-p:GpuSamplerLinuxArm64Library=$arm64_library" \
    "-p:GpuSamplerWindowsLibrary=$windows_library"
fi

echo "== Python wheels ($wheel_python)"
GPUSAMPLER_PYTHON="$wheel_python" bindings/python/make-wheels.sh \
  --linux-arm64 "$arm64_library" "$dist/python" \
  "$linux_library" "$windows_library" "$python_version"

echo "== dist/"
ls -lR "$dist"
# Every artefact, as a pattern in dist/ (a wheel may carry more than one
# platform tag).
expected=("gpusampler-$base_version-linux-x86_64.tar.gz"
  "gpusampler-$base_version-linux-aarch64.tar.gz" "gpusampler-$base_version-win64.zip"
  "python/gpusampler-$python_version-py3-none-manylinux_2_17_x86_64*.whl"
  "python/gpusampler-$python_version-py3-none-manylinux_2_17_aarch64*.whl"
  "python/gpusampler-$python_version-py3-none-win_amd64.whl"
  "python/gpusampler-$python_version.tar.gz")
if $nuget; then expected+=("GpuSampler.$version.nupkg" "GpuSampler.$version.snupkg"); fi
absent=()
for artefact in "${expected[@]}"; do
  compgen -G "$dist/$artefact" >/dev/null || absent+=("$artefact")
done
if [[ ${#absent[@]} -gt 0 ]]; then
  echo "package.sh: not in dist/: ${absent[*]}" >&2
  exit 1
fi
if ! $nuget; then
  echo "== NuGet package skipped: it needs the .NET SDK (dotnet), which is no Debian package"
fi
