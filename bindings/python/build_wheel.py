#!/usr/bin/env python3
"""Build the gpusampler wheel that carries one build of the library.

    build_wheel.py OUT_DIR LIBRARY [--platform TAG] [--version VERSION]

LIBRARY is libgpusampler.so.1 (x86-64 or aarch64 Linux) or gpusampler.dll
(x86-64 Windows). The wheel's platform tag is read from the file itself,
never from the machine that builds the wheel: manylinux_2_17_x86_64 or
manylinux_2_17_aarch64.manylinux2014_aarch64, which a Linux library must
earn (manylinux.py checks what auditwheel would, and a breach stops the
build), or win_amd64. --platform refuses any other. The
version is project(VERSION) in the top CMakeLists.txt, or VERSION
(package.sh's stamp, 1.0.0.devN). The wheel is built from the tree that
staging.py lays out, with LIBRARY in place of the library's build. Needs a
Python with setuptools, wheel and build (Debian: python3-setuptools,
python3-wheel, python3-build). Prints the path of the wheel it wrote.
"""

from __future__ import annotations

import argparse
import os
import struct
import subprocess
import sys
import tempfile

import manylinux
import staging

# Platform tag: the library's name inside the package.
LIBRARY_NAMES = {manylinux.TAG: "libgpusampler.so.1",
                 manylinux.AARCH64_TAG: "libgpusampler.so.1",
                 "win_amd64": "gpusampler.dll"}
# Platform tag: the wheel's tags, as auditwheel writes them. The x86-64
# Linux wheel also names the legacy manylinux2014 alias, for pip before
# 20.3 (the aarch64 tag has both already).
WHEEL_TAGS = {manylinux.TAG: manylinux.TAG + ".manylinux2014_x86_64",
              manylinux.AARCH64_TAG: manylinux.AARCH64_TAG,
              "win_amd64": "win_amd64"}
PE_AMD64 = 0x8664


def platform_of(library: str) -> str:
    """The wheel platform tag of a shared library, from its own header."""
    with open(library, "rb") as file:
        head = file.read(4096)
    if head[:4] == b"\x7fELF" and len(head) >= 20:
        # 64-bit, little-endian, a shared object, for x86-64 or aarch64.
        elf_class, data = head[4], head[5]
        kind, machine = struct.unpack_from("<HH", head, 16)
        tag = manylinux.TAGS.get(machine)
        if (elf_class, data, kind) == (2, 1, 3) and tag:
            breaches = manylinux.breaches(library)
            if breaches:
                sys.exit(f"build_wheel.py: {library} is not fit for "
                         f"{tag}:\n  " + "\n  ".join(breaches))
            return tag
    elif head[:2] == b"MZ" and len(head) >= 64:
        (pe_offset,) = struct.unpack_from("<I", head, 0x3C)
        if head[pe_offset:pe_offset + 4] == b"PE\0\0":
            machine, = struct.unpack_from("<H", head, pe_offset + 4)
            (characteristics,) = struct.unpack_from("<H", head,
                                                    pe_offset + 22)
            if machine == PE_AMD64 and characteristics & 0x2000:  # a DLL
                return "win_amd64"
    sys.exit(f"build_wheel.py: {library} is neither an x86-64 or aarch64 "
             "Linux shared library nor an x86-64 Windows DLL")


def build(out_dir: str, library: str, platform: str, version: str) -> str:
    """Build the wheel in a staging copy of the tree; return its path."""
    with tempfile.TemporaryDirectory(prefix="gpusampler-wheel-") as stage:
        staging.lay_out(stage, version)
        environment = dict(
            os.environ, GPUSAMPLER_PREBUILT_LIBRARY=os.path.abspath(library),
            GPUSAMPLER_WHEEL_PLATFORM=WHEEL_TAGS[platform])
        done = subprocess.run(
            [sys.executable, "-m", "build", "--wheel", "--no-isolation",
             "--outdir", out_dir, stage],
            env=environment, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout)
            sys.exit(f"build_wheel.py: the wheel for {library} failed")
    wheel = os.path.join(
        out_dir, f"gpusampler-{version}-py3-none-{WHEEL_TAGS[platform]}.whl")
    if not os.path.isfile(wheel):
        sys.exit(f"build_wheel.py: the build wrote no {wheel}")
    return wheel


def main() -> None:
    """Parse the command line and build one wheel."""
    parser = argparse.ArgumentParser(
        description="Build the gpusampler wheel that carries LIBRARY.")
    parser.add_argument("out_dir", metavar="OUT_DIR")
    parser.add_argument("library", metavar="LIBRARY")
    parser.add_argument("--platform", choices=sorted(LIBRARY_NAMES),
                        help="refuse a library of another platform")
    parser.add_argument("--version",
                        help="the wheel's version (package.sh's stamp); "
                        "project(VERSION) by default")
    arguments = parser.parse_args()
    platform = platform_of(arguments.library)
    if arguments.platform and platform != arguments.platform:
        sys.exit(f"build_wheel.py: {arguments.library} is for {platform}, "
                 f"not {arguments.platform}")
    os.makedirs(arguments.out_dir, exist_ok=True)
    print(build(os.path.abspath(arguments.out_dir), arguments.library,
                platform, arguments.version or staging.project_version(
                    os.path.join(staging.TOP, "CMakeLists.txt"))))


if __name__ == "__main__":
    main()
