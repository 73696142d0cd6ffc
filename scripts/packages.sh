# What the scripts need from Debian 12, and how they get it. Sourced by
# run-watch.sh, run-tests.sh and .ci/run, so that their lists cannot drift.
#
# An entry is "what:package": the package that brings `what`, which is a
# command (a|b: either will do), a file (an absolute path), or
# "import m1, m2" (modules of /usr/bin/python3).

# The main job's build: the library, the simulated driver, gpusampler-watch.
watch_packages=(
  cmake:cmake ninja:ninja-build gcc:gcc g++:g++
  # Beast and Asio serve the tool's --listen; zlib its gzip.
  /usr/include/boost/beast.hpp:libboost-dev /usr/include/zlib.h:zlib1g-dev
)
# The tests' three legs, beyond the main job's build.
test_packages=(
  "${watch_packages[@]}"
  /usr/src/googletest:googletest /usr/include/gtest/gtest.h:libgtest-dev
  x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64 wine:wine wineserver:wine
  /usr/x86_64-w64-mingw32/include/zlib.h:libz-mingw-w64-dev
  # Debian 12 names some of LLVM's commands by their version only.
  "llvm-dlltool|llvm-dlltool-14:llvm" "clang-cl|clang-cl-14:clang-tools-14"
  "lld-link|lld-link-14:lld"
  # The arm64 leg: the cross compiler and qemu's user-mode emulator.
  aarch64-linux-gnu-g++:g++-aarch64-linux-gnu qemu-aarch64:qemu-user
  python3:python3
  promtool:prometheus prometheus-node-exporter:prometheus-node-exporter
  strace:strace systemd-analyze:systemd
  # The Python modules that build, install and check the wheels and the sdist.
  "import setuptools:python3-setuptools" "import wheel:python3-wheel"
  "import build:python3-build" "import venv, ensurepip:python3-venv"
  "import mypy:python3-mypy" "import pycodestyle:python3-pycodestyle"
  twine:twine
)

# Whether the machine has `what` of one entry.
package_present() {
  local what="$1" command
  case "$what" in
    /*) [[ -e "$what" ]] ;;
    "import "*) /usr/bin/python3 -c "$what" >/dev/null 2>&1 ;;
    *)
      for command in ${what//|/ }; do
        if command -v "$command" >/dev/null 2>&1; then return 0; fi
      done
      return 1 ;;
  esac
}

# The packages that bring what the entries name and the machine lacks, on
# one line, each once.
missing_packages() {
  local entry packages=" "
  for entry in "$@"; do
    if ! package_present "${entry%:*}" && [[ "$packages" != *" ${entry##*:} "* ]]; then
      packages="$packages${entry##*:} "
    fi
  done
  packages="${packages# }"
  echo "${packages% }"
}

# As root with apt-get, installs the packages that the entries lack, with
# apt's output on standard error; the package lists are updated only when
# they cannot serve. Prints what is still missing (nothing when all is there).
install_missing_packages() {
  local packages
  packages="$(missing_packages "$@")"
  if [[ -n "$packages" && "$(id -u)" == 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "== Installing: $packages" >&2
    # shellcheck disable=SC2086
    {
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q $packages ||
        { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
          DEBIAN_FRONTEND=noninteractive apt-get install -y -q $packages; } ||
        echo "== apt-get could not install them"
    } >&2
    packages="$(missing_packages "$@")"
  fi
  echo "$packages"
}
