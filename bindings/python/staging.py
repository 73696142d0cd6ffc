"""The source tree of the Python distribution, laid out in a folder.

build_wheel.py and build_sdist.py build from the same tree: the package
(gpusampler/), setup.py, pyproject.toml, the package's README.md, the
project's LICENSE, and under native/ the library's sources (the top
CMakeLists.txt, cmake/, include/, src/), from which the sdist's build makes
the library. The version is project(VERSION) of native/CMakeLists.txt and
the stamp in version-stamp: what package.sh's version adds to it (".dev42"),
or nothing for a release.
"""

from __future__ import annotations

import os
import re
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
# What the library's build needs, from the top of the repository.
NATIVE = ("CMakeLists.txt", "cmake", "include", "src")
PACKAGE_FILES = ("__init__.py", "_sampler.py", "_errors.py", "_diagnostics.py",
                 "_loading.py", "_fork.py", "_driver_status.py",
                 "_version.py", "py.typed")
STAMP = "version-stamp"


def project_version(cmakelists: str) -> str:
    """The version that project(VERSION) sets in `cmakelists`."""
    with open(cmakelists, encoding="utf-8") as file:
        found = re.search(r"project\(\s*gpusampler\s+VERSION\s+([0-9.]+)",
                          file.read())
    if not found:
        raise SystemExit(f"no project(gpusampler VERSION ...) in "
                         f"{cmakelists}")
    return found.group(1)


def stamp_of(version: str) -> str:
    """What `version` adds to project(VERSION); refuses another release."""
    release = project_version(os.path.join(TOP, "CMakeLists.txt"))
    stamp = version[len(release):]
    if not version.startswith(release) or not re.fullmatch(
            r"(\.dev[0-9]+)?", stamp):
        raise SystemExit(f"the version {version} is not {release} or "
                         f"{release}.devN (project(VERSION) is {release})")
    return stamp


def lay_out(stage: str, version: str) -> None:
    """Lay the distribution's source tree out in the empty folder `stage`,
    stamped with `version`."""
    for name in ("pyproject.toml", "setup.py", "README.md", "MANIFEST.in"):
        shutil.copy(os.path.join(HERE, name), stage)
    shutil.copy(os.path.join(TOP, "LICENSE"), stage)
    package = os.path.join(stage, "gpusampler")
    os.mkdir(package)
    for name in PACKAGE_FILES:
        shutil.copy(os.path.join(HERE, "gpusampler", name), package)
    native = os.path.join(stage, "native")
    os.mkdir(native)
    for name in NATIVE:
        source = os.path.join(TOP, name)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(native, name),
                            ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy(source, native)
    with open(os.path.join(stage, STAMP), "w", encoding="utf-8") as file:
        file.write(stamp_of(version) + "\n")
