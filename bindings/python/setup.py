"""The part of the wheel's build that pyproject.toml cannot say.

The package is pure Python (ctypes) but carries a native library: its
wheel is for one platform, yet for any Python 3 and no Python ABI
(py3-none-PLATFORM). build_wheel.py runs this through `python3 -m build`
with GPUSAMPLER_VERSION and GPUSAMPLER_WHEEL_PLATFORM set.
"""

from __future__ import annotations

import os
import sys

from setuptools import setup
from setuptools.dist import Distribution

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 has it from wheel
    from wheel.bdist_wheel import bdist_wheel

try:
    VERSION = os.environ["GPUSAMPLER_VERSION"]
    PLATFORM = os.environ["GPUSAMPLER_WHEEL_PLATFORM"]
except KeyError as unset:
    sys.exit(f"setup.py: {unset} is not set; build the wheels with "
             "bindings/python/make-wheels.sh")


class BinaryDistribution(Distribution):
    """A distribution with a native file: its wheel is not pure, so that
    installers put it with the platform's files."""

    def has_ext_modules(self) -> bool:
        """Say that the package holds native code."""
        return True


class PlatformWheel(bdist_wheel):
    """bdist_wheel tagged for the library's platform only."""

    def get_tag(self) -> tuple[str, str, str]:
        """Any Python 3, no ABI of Python's, the library's platform."""
        return "py3", "none", PLATFORM


setup(version=VERSION, distclass=BinaryDistribution,
      cmdclass={"bdist_wheel": PlatformWheel})
