#!/usr/bin/env python3
"""Build the gpusampler sdist: the package and the library's sources.

    build_sdist.py OUT_DIR [--version VERSION]

The sdist is the tree that staging.py lays out: pip builds a wheel from it
with setuptools, whose build_ext makes the library with CMake, so it needs
no environment variable and no registry. The version is project(VERSION)
in the top CMakeLists.txt, or VERSION (package.sh's stamp, 1.0.0.devN),
whose stamp the sdist carries in version-stamp. Needs a Python with
setuptools, wheel and build. Prints the path of the sdist it wrote.

With SOURCE_DATE_EPOCH set, every entry of the archive has that time and
no owner, in name order, and the gzip header that time: the same sources
give the same bytes wherever they are built.
"""

from __future__ import annotations

import argparse
import gzip
import io
import os
import subprocess
import sys
import tarfile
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
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        normalise(sdist, int(epoch))
    return sdist


def normalise(sdist: str, epoch: int) -> None:
    """Rewrite `sdist` with the time `epoch` everywhere and no owner."""
    with tarfile.open(sdist, "r:gz") as archive:
        entries = [(entry, archive.extractfile(entry)
                    if entry.isfile() else None)
                   for entry in archive.getmembers()]
        contents = {entry.name: file.read() if file else None
                    for entry, file in entries}
    written = io.BytesIO()
    with tarfile.open(fileobj=written, mode="w",
                      format=tarfile.PAX_FORMAT) as archive:
        for entry, _ in sorted(entries, key=lambda pair: pair[0].name):
            entry.mtime = epoch
            entry.uid = entry.gid = 0
            entry.uname = entry.gname = ""
            entry.pax_headers = {}
            data = contents[entry.name]
            archive.addfile(entry, io.BytesIO(data) if data is not None
                            else None)
    with open(sdist, "wb") as file:
        with gzip.GzipFile(filename="", mode="wb", fileobj=file,
                           mtime=epoch) as compressed:
            compressed.write(written.getvalue())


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
