#!/usr/bin/env bash
# Usage: tests/nvidia/fetch-nvidia.sh [--print]
#
# Fetches NVIDIA's user-space driver (libnvidia-ml1, libcuda1), its headers
# (nvml.h from libnvidia-ml-dev, cuda.h alone from nvidia-cuda-dev) and its
# Python binding (python3-pynvml) from Debian 12's contrib and non-free
# components, and unpacks them, without installing anything, into
#   ${GPUSAMPLER_NVIDIA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gpusampler}/nvidia-<version>
# The last line on standard output is that folder; progress goes to standard
# error. A folder that is whole is used as it is, with nothing fetched.
# --print prints the folder without fetching, and fails if it is not whole.
#
# In the folder:
#   usr/lib/x86_64-linux-gnu/nvidia/current/  libnvidia-ml.so.1, libcuda.so.1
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

cache_root="${GPUSAMPLER_NVIDIA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gpusampler}"
folder="$cache_root/nvidia-${driver_version%%-*}"
stamp="$folder/.complete"

say() { echo "fetch-nvidia: $*" >&2; }

me="$(id -u)"
hashes=.sha256

# Fails, saying why, when `path` is owned by someone other than this user
# or root, or when another user can write to it (a folder with the sticky
# bit, as /tmp, only when `sticky_ok`).
owned_safely() {
  local path="$1" sticky_ok="${2:-false}" owner mode
  owner="$(stat -c %u -- "$path")" mode="$(stat -c %a -- "$path")"
  if [[ "$owner" != "$me" && "$owner" != 0 ]]; then
    say "refusing $path: it is owned by user $owner"
    return 1
  fi
  if [[ -L "$path" ]]; then return 0; fi
  if (( 8#$mode & 8#022 )) && ! { $sticky_ok && (( 8#$mode & 8#1000 )); }; then
    say "refusing $path: other users can write to it (mode $mode)"
    return 1
  fi
}

# Fails unless this user or root alone can change `folder`, everything in
# it and every folder above it.
trusted() {
  local folder="$1" above entry
  above="$(dirname -- "$folder")"
  while [[ ! -e "$above" ]]; do above="$(dirname -- "$above")"; done
  while :; do
    owned_safely "$above" true || return 1
    [[ "$above" != / ]] || break
    above="$(dirname -- "$above")"
  done
  [[ -e "$folder" ]] || return 0
  while IFS= read -r -d '' entry; do
    owned_safely "$entry" || return 1
  done < <(find "$folder" -print0)
}

# What the folder holds, a line for each file (its SHA-256) and link (its
# target), in a fixed order.
inventory() {
  (cd "$1" && find . ! -name "$hashes" \( -type f -exec sha256sum -- {} + \
     -o -type l -printf 'link:%l  %p\n' \) | LC_ALL=C sort -k 2)
}

# Fails, naming what changed, when the folder differs from its list.
unchanged() {
  local folder="$1" changes
  if [[ ! -f "$folder/$hashes" ]]; then
    inventory "$folder" >"$folder/$hashes"
    say "recorded the hashes of $folder, unpacked before hashes were kept"
    return 0
  fi
  if ! changes="$(diff <(cat "$folder/$hashes") <(inventory "$folder"))"; then
    say "refusing $folder: its files differ from the hashes recorded when it was unpacked:"
    echo "$changes" | sed -n 's|^[<>] [^ ]*  \./||p' | sort -u | sed 's/^/  /' >&2
    say "remove it and run $0 again to fetch it anew"
    return 1
  fi
}

whole() {
  [[ -f "$stamp" ]] || return 1
  local file
  for file in usr/lib/x86_64-linux-gnu/nvidia/current/libnvidia-ml.so.1 \
              usr/lib/x86_64-linux-gnu/nvidia/current/libcuda.so.1 \
              usr/include/nvml.h usr/include/cuda.h \
              usr/lib/python3/dist-packages/pynvml.py; do
    [[ -e "$folder/$file" ]] || return 1
  done
}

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
say "downloading ${wanted[*]} (nvidia-cuda-dev is about 780 MB)"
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
