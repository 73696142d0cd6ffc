#!/usr/bin/env bash
# Usage: tests/nvidia/fetch-nvidia.sh [--arm64] [--print]
#
# Fetches NVIDIA's user-space driver (libnvidia-ml1, libcuda1), its headers
# (nvml.h from libnvidia-ml-dev, cuda.h alone from nvidia-cuda-dev) and its
# Python binding (python3-pynvml) from Debian 12's contrib and non-free
# components, and unpacks them, without installing anything, into
#   ${GPUSAMPLER_NVIDIA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gpusampler}/nvidia-<version>
# The last line on standard output is that folder; progress goes to standard
# error. A folder that is whole is used as it is, with nothing fetched.
# --print prints the folder without fetching, and fails if it is not whole.
# --arm64 fetches the arm64 driver libraries alone (libnvidia-ml1:arm64,
# libcuda1:arm64, for the arm64 leg under qemu) into nvidia-<version>-arm64.
#
# In the folder:
#   usr/lib/x86_64-linux-gnu/nvidia/current/  libnvidia-ml.so.1, libcuda.so.1
#     (--arm64: usr/lib/aarch64-linux-gnu/nvidia/current/, and nothing else)
#   usr/include/nvml.h, usr/include/cuda.h
#   usr/lib/python3/dist-packages/pynvml.py (use it with PYTHONPATH)
#
# apt reads a sources file and lists of its own, in a scratch folder, and
# checks the archive's signatures against the system's Debian keyring: the
# system's apt setup is neither read nor changed.
#
# The tests load these files, as root too: a cache folder, or a folder
# above it, that another user owns or can write to is refused, and so is a
# folder whose files differ from the list of hashes (.sha256) recorded when
# it was unpacked. A folder unpacked before the lists existed gets its list
# the first time it is found trusted.
set -euo pipefail

# The driver the tests' observations were made on; Debian's archive keeps
# only its current one, so a newer one there needs this line moved on.
driver_version="${GPUSAMPLER_NVIDIA_VERSION:-535.309.01-0+deb12u1}"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mirror="${GPUSAMPLER_DEBIAN_MIRROR:-http://deb.debian.org}"
packages=(libnvidia-ml1 libcuda1 libnvidia-ml-dev nvidia-cuda-dev python3-pynvml)
# apt's view of the archive: the build machine's architecture, or arm64's.
architecture=()
suffix="" triple=x86_64-linux-gnu
print=false
for argument in "$@"; do
  case "$argument" in
    --print) print=true ;;
    --arm64)
      packages=(libnvidia-ml1 libcuda1)
      architecture=(-o APT::Architecture=arm64 -o APT::Architectures=arm64)
      suffix=-arm64 triple=aarch64-linux-gnu ;;
    *) echo "usage: $0 [--arm64] [--print]" >&2; exit 2 ;;
  esac
done
driver_dir="usr/lib/$triple/nvidia/current"

cache_root="${GPUSAMPLER_NVIDIA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gpusampler}"
folder="$cache_root/nvidia-${driver_version%%-*}$suffix"
stamp="$folder/.complete"

say() { echo "fetch-nvidia: $*" >&2; }

source "$(dirname "$0")/../../scripts/cache_trust.sh"

whole() {
  [[ -f "$stamp" ]] || return 1
  local file files=("$driver_dir/libnvidia-ml.so.1" "$driver_dir/libcuda.so.1")
  if [[ -z "$suffix" ]]; then
    files+=(usr/include/nvml.h usr/include/cuda.h
            usr/lib/python3/dist-packages/pynvml.py)
  fi
  for file in "${files[@]}"; do
    [[ -e "$folder/$file" ]] || return 1
  done
}

trusted "$folder" || exit 1
if whole; then
  unchanged "$folder" || exit 1
  echo "$folder"
  exit 0
fi
if $print; then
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
# contrib holds python3-pynvml (free, but it needs the non-free driver).
for suite in bookworm bookworm-updates; do
  echo "deb [signed-by=$keyring] $mirror/debian $suite contrib non-free"
done >"$scratch/sources.list"
echo "deb [signed-by=$keyring] $mirror/debian-security bookworm-security contrib non-free" \
  >>"$scratch/sources.list"
apt_options=(
  -o "Dir::Etc::sourcelist=$scratch/sources.list"
  -o "Dir::Etc::sourceparts=$scratch/sources.list.d"
  -o "Dir::State::Lists=$scratch/lists"
  -o "Dir::Cache=$scratch/cache"
  "${architecture[@]}"
)

say "reading Debian's contrib and non-free package lists"
apt-get -q "${apt_options[@]}" update >&2
wanted=()
for package in "${packages[@]}"; do
  case "$package" in
    libnvidia-ml1|libcuda1) wanted+=("$package=$driver_version") ;;
    *) wanted+=("$package") ;;
  esac
done
size="3.4 MB"
[[ -n "$suffix" ]] || size="nvidia-cuda-dev is about 780 MB"
say "downloading ${wanted[*]} ($size)"
(cd "$scratch/debs" && apt-get -q "${apt_options[@]}" download "${wanted[@]}" >&2)

# Unpacked beside the final folder and moved in whole, so that an
# interrupted run never leaves a folder that looks complete.
mkdir -p "$cache_root"
partial="$(mktemp -d "$cache_root/.nvidia-partial.XXXXXX")"
trap 'rm -rf "$scratch" "$partial"' EXIT
for deb in "$scratch"/debs/*.deb; do
  case "$(basename "$deb")" in
    nvidia-cuda-dev_*)
      # Only cuda.h is wanted of the whole toolkit.
      dpkg-deb --fsys-tarfile "$deb" |
        tar -x -C "$partial" --wildcards './usr/include/cuda.h' ;;
    *) dpkg-deb -x "$deb" "$partial" ;;
  esac
  basename "$deb" >>"$partial/.complete"
done
inventory "$partial" >"$partial/$hashes"
rm -rf "$folder"
mv "$partial" "$folder"
trap 'rm -rf "$scratch"' EXIT
if ! whole; then
  say "the packages did not hold every file the tests need; see $folder"
  exit 1
fi
say "unpacked into $folder"
echo "$folder"
