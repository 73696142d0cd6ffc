#!/usr/bin/env python3
"""Build the gpusampler sdist: the package and the library's sources.

    build_sdist.py OUT_DIR [--version VERSION]

The sdist is the tree that staging.py lays out: pip builds a wheel from it
with setuptools, whose build_ext makes the library with CMake, so it needs
no environment variable and no registry. The version is project(VERSION)
in the top CMakeLists.txt, or VERSION (package.sh's stamp, 1.0.0.devN),
whose stamp the sdist carries in version-stamp. Needs a Python with
setuptools, wheel and build. Prints the path of the sdist it wrote.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile

import staging


def build(out_dir: str, version: str) -> str:
    """Build the sdist from a staging copy of the tree; return its path."""
    with tempfile.TemporaryDirectory(prefix="gpusampler-sdist-") as stage:
        staging.lay_out(stage, version)
        done = subprocess.run(
            [sys.executable, "-m", "build", "--sdist", "--no-isolation",
             "--outdir", out_dir, stage],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout)
            sys.exit("build_sdist.py: the sdist failed")
    sdist = os.path.join(out_dir, f"gpusampler-{version}.tar.gz")
    if not os.path.isfile(sdist):
        sys.exit(f"build_sdist.py: the build wrote no {sdist}")
    return sdist


def main() -> None:
    """Parse the command line and build the sdist."""
    parser = argparse.ArgumentParser(
        description="Build the gpusampler sdist.")
    parser.add_argument("out_dir", metavar="OUT_DIR")
    parser.add_argument("--version",
                        help="the sdist's version (package.sh's stamp); "
                        "project(VERSION) by default")
    arguments = parser.parse_args()
    os.makedirs(arguments.out_dir, exist_ok=True)
    print(build(os.path.abspath(arguments.out_dir),
                arguments.version or staging.project_version(
                    os.path.join(staging.TOP, "CMakeLists.txt"))))


if __name__ == "__main__":
    main()
