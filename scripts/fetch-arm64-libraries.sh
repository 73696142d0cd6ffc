#!/usr/bin/env bash
# Usage: scripts/fetch-arm64-libraries.sh [--print]
#
# Fetches the arm64 libraries that the arm64 cross build links and the build
# machine has no package for (zlib1g-dev:arm64, whose libz.a gives
# gpusampler-watch its gzip) from Debian 12's main component, and unpacks
# them, without installing anything, into
#   ${GPUSAMPLER_ARM64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gpusampler}/arm64-libraries
# (usr/include/, usr/lib/aarch64-linux-gnu/), which the toolchain file
# cmake/aarch64-linux-gnu.cmake adds to its search root. The last line on
# standard output is that folder; progress goes to standard error. A folder
# that is whole is used as it is, with nothing fetched. --print prints the
# folder without fetching, and fails if it is not whole.
#
# apt reads a sources file and lists of its own, in a scratch folder, with
# arm64 as its architecture, and checks the archive's signatures against the
# system's Debian keyring: the system's apt setup is neither read nor changed.
# What goes into the arm64 build is held as tests/nvidia/fetch-nvidia.sh
# holds its folder (scripts/cache_trust.sh): a folder that another user owns
# or can write to, or whose files differ from the hashes recorded when it
# was unpacked, is refused.
set -euo pipefail

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mirror="${GPUSAMPLER_DEBIAN_MIRROR:-http://deb.debian.org}"
packages=(zlib1g-dev)
wanted_files=(usr/include/zlib.h usr/lib/aarch64-linux-gnu/libz.a)

cache_root="${GPUSAMPLER_ARM64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gpusampler}"
folder="$cache_root/arm64-libraries"
stamp="$folder/.complete"

say() { echo "fetch-arm64-libraries: $*" >&2; }

source "$(dirname "$0")/cache_trust.sh"

whole() {
  [[ -f "$stamp" ]] || return 1
  local file
  for file in "${wanted_files[@]}"; do
    [[ -e "$folder/$file" ]] || return 1
  done
}

case "${1:-}" in
  ""|--print) ;;
  *) echo "usage: $0 [--print]" >&2; exit 2 ;;
esac
trusted "$folder" || exit 1
if whole; then
  unchanged "$folder" || exit 1
  echo "$folder"
  exit 0
fi
if [[ "${1:-}" == "--print" ]]; then
  say "$folder is not whole; run $0 to fetch it"
  exit 1
fi
for tool in apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || { say "needs $tool (Debian's apt)"; exit 1; }
done
[[ -r "$keyring" ]] || { say "needs Debian's keyring $keyring (debian-archive-keyring)"; exit 1; }

scratch="$(mktemp -d "${TMPDIR:-/tmp}/gpusampler-fetch.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/sources.list.d" "$scratch/lists/partial" \
         "$scratch/cache/archives/partial" "$scratch/debs"
# As root, apt downloads as its own unprivileged user (_apt): it must reach
# the scratch folder and write where the packages go.
chmod 755 "$scratch"
if [[ "$(id -u)" == 0 ]] && id _apt >/dev/null 2>&1; then
  chown _apt "$scratch/debs"
fi
for suite in bookworm bookworm-updates; do
  echo "deb [signed-by=$keyring] $mirror/debian $suite main"
done >"$scratch/sources.list"
echo "deb [signed-by=$keyring] $mirror/debian-security bookworm-security main" \
  >>"$scratch/sources.list"
apt_options=(
  -o "Dir::Etc::sourcelist=$scratch/sources.list"
  -o "Dir::Etc::sourceparts=$scratch/sources.list.d"
  -o "Dir::State::Lists=$scratch/lists"
  -o "Dir::Cache=$scratch/cache"
  -o APT::Architecture=arm64 -o APT::Architectures=arm64
)

say "reading Debian's main package lists for arm64"
apt-get -q "${apt_options[@]}" update >&2
say "downloading ${packages[*]} for arm64"
(cd "$scratch/debs" && apt-get -q "${apt_options[@]}" download "${packages[@]}" >&2)

# Unpacked beside the final folder and moved in whole, so that an
# interrupted run never leaves a folder that looks complete.
mkdir -p "$cache_root"
partial="$(mktemp -d "$cache_root/.arm64-partial.XXXXXX")"
trap 'rm -rf "$scratch" "$partial"' EXIT
for deb in "$scratch"/debs/*.deb; do
  dpkg-deb -x "$deb" "$partial"
  basename "$deb" >>"$partial/.complete"
done
inventory "$partial" >"$partial/$hashes"
rm -rf "$folder"
mv "$partial" "$folder"
trap 'rm -rf "$scratch"' EXIT
if ! whole; then
  say "the packages did not hold every file the build needs; see $folder"
  exit 1
fi
say "unpacked into $folder"
echo "$folder"
