"""The part of the build that pyproject.toml cannot say.

The package is pure Python (ctypes) but carries the native library: its
wheel is for one platform, yet for any Python 3 and no Python ABI
(py3-none-PLATFORM). This file runs in the tree that staging.py lays out
(the sdist is that tree): build_ext makes the library from native/ with
CMake, or takes the one named by GPUSAMPLER_PREBUILT_LIBRARY (what
build_wheel.py does for the release's wheels, with the wheel's platform tag
in GPUSAMPLER_WHEEL_PLATFORM). The version is project(VERSION) in
native/CMakeLists.txt and the stamp in version-stamp.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 has it from wheel
    from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))
NATIVE = os.path.join(HERE, "native")
PLATFORM = os.environ.get("GPUSAMPLER_WHEEL_PLATFORM")
PREBUILT = os.environ.get("GPUSAMPLER_PREBUILT_LIBRARY")


def read_version() -> str:
    """project(VERSION) and the stamp written when the tree was laid out."""
    cmakelists = os.path.join(NATIVE, "CMakeLists.txt")
    if not os.path.isfile(cmakelists):
        sys.exit("setup.py: this folder has no native/ sources; build the "
                 "wheels and the sdist with bindings/python/make-wheels.sh")
    with open(cmakelists, encoding="utf-8") as file:
        found = re.search(r"project\(\s*gpusampler\s+VERSION\s+([0-9.]+)",
                          file.read())
    if not found:
        sys.exit(f"setup.py: no project(gpusampler VERSION ...) in "
                 f"{cmakelists}")
    with open(os.path.join(HERE, "version-stamp"), encoding="utf-8") as file:
        return found.group(1) + file.read().strip()


VERSION = read_version()


def library_name() -> str:
    """The library's file name inside the package, for the wheel's
    platform."""
    windows = (PLATFORM or ("win" if sys.platform == "win32" else "")
               ).startswith("win")
    return "gpusampler.dll" if windows else "libgpusampler.so.1"


class BuildLibrary(build_ext):
    """Puts the native library into the package: built from native/ with
    CMake (the library alone, no tests or tools), or the prebuilt one."""

    def get_ext_filename(self, fullname: str) -> str:
        """The library's own name, not a Python extension's."""
        return library_name()

    def build_extension(self, ext: Extension) -> None:
        """Make or take the library and put it where the package is."""
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if PREBUILT:
            shutil.copyfile(PREBUILT, target)
            return
        build = os.path.join(os.path.abspath(self.build_temp), "native")
        configure = ["cmake", "-S", NATIVE, "-B", build,
                     "-DCMAKE_BUILD_TYPE=Release",
                     "-DGPUSAMPLER_BUILD_TESTS=OFF",
                     "-DGPUSAMPLER_BUILD_TOOLS=OFF",
                     "-DGPUSAMPLER_BUILD_BENCH=OFF",
                     "-DGPUSAMPLER_INSTALL=OFF"]
        if shutil.which("ninja") and sys.platform != "win32":
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build, "--config", "Release",
                        "--target", "gpusampler"], check=True)
        built = [path for path in glob.glob(
            os.path.join(build, "src", "**", library_name()), recursive=True)
            if os.path.isfile(path)]
        if not built:
            sys.exit(f"setup.py: the build made no {library_name()} "
                     f"under {build}")
        shutil.copyfile(built[0], target)


class StampVersion(build_py):
    """The package's __version__ is the distribution's."""

    def run(self) -> None:
        """Copy the package, then stamp its _version.py."""
        super().run()
        stamped = os.path.join(self.build_lib, "gpusampler", "_version.py")
        with open(stamped, "w", encoding="utf-8") as file:
            file.write('"""The package\'s version, stamped when it was '
                       'built."""\n\n'
                       f'__version__ = "{VERSION}"\n')


class PlatformWheel(bdist_wheel):
    """bdist_wheel tagged for the library's platform only."""

    def get_tag(self) -> tuple[str, str, str]:
        """Any Python 3, no ABI of Python's, the library's platform: the
        one given, else the building machine's (a wheel built here, from
        the sdist, claims no manylinux policy)."""
        platform = PLATFORM or super().get_tag()[2]
        return "py3", "none", platform


setup(version=VERSION,
      ext_modules=[Extension("gpusampler._library", sources=[])],
      cmdclass={"build_ext": BuildLibrary, "build_py": StampVersion,
                "bdist_wheel": PlatformWheel})
