#!/usr/bin/env bash
# A newcomer's machine: a fresh Debian 12 minbase root, made with
# debootstrap from this machine's own apt mirror, a clone of this one in its
# /root (mode 0700, as on any Debian), and the README's commands run inside
# it as root, as a newcomer runs them: ./run-watch.sh --simulate --count 2,
# ./run-tests.sh, ./package.sh and the README's pip block.
#
# They run without CI=true: there it would demand the .NET SDK, which no
# Debian root has (it is no Debian package), so every run would stop; the
# main run of .ci/run covers .NET and warnings as errors.
#
# The minbase tree is kept as a tarball, and the packages apt downloads
# inside the root in a folder beside it, outside the clone:
#   ${GPUSAMPLER_CI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gpusampler-ci}
# so that later runs skip debootstrap and the downloads. Every mount is
# undone at the end, also on failure, and the root is then removed.
set -euo pipefail
clone="$(cd "$(dirname "$0")/.." && pwd)"
cache="${GPUSAMPLER_CI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/gpusampler-ci}"
tarball="$cache/bookworm-minbase.tar"
debs="$cache/debs"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-6}"

say() { echo "== fresh root: $*"; }

if [[ "$(id -u)" != 0 ]]; then
  echo "$0: needs root (debootstrap, chroot and mounts)" >&2
  exit 1
fi
for tool in debootstrap chroot mount git; do
  command -v "$tool" >/dev/null || { echo "$0: needs $tool" >&2; exit 1; }
done

# The machine's own mirror, read from its apt sources each run.
mirror_of_this_machine() {
  local sources=/etc/apt/sources.list.d/debian.sources
  if [[ -r "$sources" ]]; then
    awk '/^URIs:/ { print $2; exit }' "$sources"
  elif [[ -r /etc/apt/sources.list ]]; then
    awk '$1 == "deb" && $2 !~ /^\[/ { print $2; exit }
         $1 == "deb" && $2 ~ /^\[/ { for (i = 3; i <= NF; i++) if ($i !~ /\]$/ && $i ~ /:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list
  fi
}

mkdir -p "$cache" "$debs"
root="$(mktemp -d "${TMPDIR:-/var/tmp}/gpusampler-fresh-root.XXXXXX")"
mounted=()

# Processes still inside the root (a test's leftover server) are ours:
# stopped by their ids, so that the mounts can go.
stop_processes_inside() {
  local link pid
  for link in /proc/[0-9]*/root; do
    pid="${link#/proc/}" pid="${pid%/root}"
    if [[ "$(readlink "$link" 2>/dev/null)" == "$root" ]]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

undo() {
  local status=$? index
  stop_processes_inside
  # The downloads, for the next run.
  cp -u "$root"/var/cache/apt/archives/*.deb "$debs/" 2>/dev/null || true
  for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
    umount "${mounted[index]}" 2>/dev/null || umount -l "${mounted[index]}" ||
      echo "$0: could not unmount ${mounted[index]}" >&2
  done
  # Never remove a tree that still has anything mounted in it.
  if grep -q " $root/" /proc/self/mounts; then
    echo "$0: mounts are left under $root; it is kept" >&2
  elif [[ -n "${GPUSAMPLER_CI_KEEP_ROOT:-}" ]]; then
    say "kept in $root"
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap undo EXIT
trap 'exit 130' INT TERM

if [[ -f "$tarball" ]]; then
  say "unpacking $tarball"
  tar -C "$root" -xf "$tarball"
else
  mirror="$(mirror_of_this_machine)"
  if [[ -z "$mirror" ]]; then
    echo "$0: no Debian mirror in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list" >&2
    exit 1
  fi
  say "debootstrap --variant=minbase bookworm from $mirror"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log" >&2; exit 1; }
  tar -C "$root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
fi

# A root folder as any machine's, which every user can enter (mktemp made
# it 0700, and the tarball keeps that).
chmod 755 "$root"
# What minbase lacks for the network: a resolver and localhost.
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
# The downloads of earlier runs.
find "$debs" -name '*.deb' -exec cp -t "$root/var/cache/apt/archives/" {} +

mount_in() {
  local target="$root/$1"
  shift
  mount "$@" "$target"
  mounted+=("$target")
}
mount_in proc -t proc proc
mount_in sys -t sysfs sysfs
# /dev alone, not its submounts, and as a slave: nothing mounted or
# unmounted inside reaches the machine's own /dev.
mount_in dev --bind /dev
mount --make-slave "$root/dev"
mount_in dev/pts -t devpts -o newinstance,ptmxmode=0666 devpts
mount_in dev/ptmx --bind "$root/dev/pts/ptmx"
mount_in dev/shm -t tmpfs -o mode=1777 tmpfs

git clone --quiet "$clone" "$root/root/gpusampler"
say "clone of $(git -C "$clone" rev-parse --short HEAD) in /root/gpusampler; /root is $(stat -c %a "$root/root")"

# A login shell of root's with nothing of this machine's environment.
inside() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CMAKE_BUILD_PARALLEL_LEVEL="$jobs" CTEST_PARALLEL_LEVEL="$jobs" \
    /bin/bash -lc "cd /root/gpusampler && $1"
}
timed() {
  local name="$1" start=$SECONDS status=0
  shift
  say "$name"
  "$@" || status=$?
  say "$name: exit $status after $((SECONDS - start)) s"
  return "$status"
}

failed=()
# The report: its header, and a row per device and interval.
check_watch() {
  inside './run-watch.sh --simulate --count 2' >"$root/watch.out" || return 1
  cat "$root/watch.out"
  grep -q '^time_utc  *device' "$root/watch.out" &&
    [[ "$(grep -c '^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' "$root/watch.out")" == 4 ]]
}
check_package() {
  inside './package.sh' || return 1
  local artefact
  for artefact in 'gpusampler-*-linux-x86_64.tar.gz' 'gpusampler-*-win64.zip' \
                  'python/gpusampler-*-manylinux_2_17_x86_64*.whl' \
                  'python/gpusampler-*-win_amd64.whl'; do
    compgen -G "$root/root/gpusampler/dist/$artefact" >/dev/null ||
      { echo "dist/ holds no $artefact" >&2; return 1; }
  done
}
# The README's pip block, as written, in the clone, whose dist/ holds the wheels.
check_pip_block() {
  local block
  block="$(awk '/^<!-- install: pip -->$/ { getline; on = 1; next }
                on && /^```$/ { exit } on' "$clone/README.md")"
  [[ -n "$block" ]] || { echo "the README has no pip block" >&2; return 1; }
  inside "set -e; $block"
}
for step in check_watch "inside ./run-tests.sh" check_package check_pip_block; do
  if ! timed "$step" $step; then
    say "$step FAILED"
    failed+=("$step")
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  say "failed: ${failed[*]}"
  exit 1
fi
say "passed"
