"""Finding and loading the library, and the NVIDIA driver's modules that it
needs, once per process."""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Any, NamedTuple, Optional

from ._errors import (_LIBRARY_NEEDED, DriverNotFoundError, LibraryLoadError,
                      LibraryTooOldError, MissingExportError)

LIBRARY_NAME: str
"""The library's runtime file name on this platform."""
DRIVER_MODULES: tuple[str, ...]
"""The NVIDIA driver's modules that the library needs, NVML's first."""
if sys.platform == "win32":
    LIBRARY_NAME = "gpusampler.dll"
    DRIVER_MODULES = ("nvml.dll", "nvcuda.dll")
else:
    LIBRARY_NAME = "libgpusampler.so.1"
    DRIVER_MODULES = ("libnvidia-ml.so.1", "libcuda.so.1")


class LibraryVersion(NamedTuple):
    """The loaded library's version."""

    major: int
    minor: int
    patch: int


# Where the library itself would find the driver's DLLs on Windows, then
# where older drivers put nvml.dll: by full path, since Python 3.8 and
# later load no DLL through PATH.
_NVSMI = ("NVIDIA Corporation", "NVSMI")


def _driver_candidates(module: str, library_dir: str, system_dir: str,
                       program_files: str) -> list[str]:
    import ntpath
    candidates = []
    if library_dir:
        candidates.append(ntpath.join(library_dir, module))
    candidates.append(ntpath.join(system_dir, module))
    if module == "nvml.dll":
        candidates.append(ntpath.join(program_files, *_NVSMI, module))
    return candidates


def _library_path() -> str:
    named = os.environ.get("GPUSAMPLER_LIBRARY")
    if named:
        return named
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          LIBRARY_NAME)
    if os.path.exists(beside):
        return beside
    return LIBRARY_NAME


def _require_driver(library_dir: str) -> None:
    # The library binds the driver as it loads; without the driver that load
    # fails as if gpusampler were missing. Loading the driver first names
    # the module that is missing. On Windows the library then binds the DLL
    # already loaded, wherever it was found.
    for module in DRIVER_MODULES:
        if sys.platform == "win32":
            _load_windows_driver(module, library_dir)
            continue
        try:
            ctypes.CDLL(module)
        except OSError as error:
            raise DriverNotFoundError(module, error) from None


if sys.platform == "win32":
    def _load_windows_driver(module: str, library_dir: str) -> None:
        room = 32768
        system_dir = ctypes.create_unicode_buffer(room)
        ctypes.windll.kernel32.GetSystemDirectoryW(system_dir, room)
        program_files = ctypes.create_unicode_buffer(room)
        csidl_program_files = 0x26
        if ctypes.windll.shell32.SHGetFolderPathW(
                None, csidl_program_files, None, 0, program_files) != 0:
            program_files.value = os.environ.get("ProgramW6432", "")
        reasons = []
        for path in _driver_candidates(module, library_dir,
                                       system_dir.value, program_files.value):
            if not os.path.isfile(path):
                reasons.append(f"no {path}")
                continue
            try:
                ctypes.CDLL(path)
                return
            except OSError as error:
                reasons.append(f"{path}: {error}")
        # Last, the folders that os.add_dll_directory() named.
        try:
            ctypes.CDLL(module)
        except OSError as error:
            reasons.append(f"{module}: {error}")
            raise DriverNotFoundError(module, "; ".join(reasons)) from None


_u32 = ctypes.c_uint32
_u32p = ctypes.POINTER(ctypes.c_uint32)
# Each export the module calls, with its argument and result types. The two
# polls are also called through untyped twins (_polls): with every argument
# an object of ctypes' own or an int checked beforehand, a call then skips
# the conversions that cost more than the library's own work.
_EXPORTS: dict[str, tuple[list[Any], Any]] = {
    "CreateSampler": ([], ctypes.c_void_p),
    "DisposeSampler": ([ctypes.c_void_p], None),
    "GetMetricsBounded": ([ctypes.c_void_p, ctypes.c_int32,
                           _u32p, _u32, _u32p, _u32p, _u32, _u32p],
                          ctypes.c_int32),
    "GetUsedMemoryPercent": ([ctypes.c_void_p, ctypes.c_int32,
                              ctypes.POINTER(ctypes.c_float)],
                             ctypes.c_int32),
    "GetLibraryVersion": ([], _u32),
    "GetSamplesBounded": ([ctypes.c_void_p, ctypes.c_int32,
                           ctypes.c_void_p, ctypes.c_void_p], ctypes.c_int32),
    "SetDiagnosticHandler": ([ctypes.c_void_p, ctypes.c_void_p,
                              ctypes.c_void_p], ctypes.c_int32),
    "GetDeviceCount": ([ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32)],
                       ctypes.c_int32),
    "GetDeviceBusId": ([ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p,
                        _u32], ctypes.c_int32),
    "GetDeviceUuid": ([ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p,
                       _u32], ctypes.c_int32),
    "GetMemoryBytes": ([ctypes.c_void_p, ctypes.c_int32,
                        ctypes.POINTER(ctypes.c_uint64),
                        ctypes.POINTER(ctypes.c_uint64)], ctypes.c_int32),
}
_EXPORTS_1_0 = ("CreateSampler", "DisposeSampler", "GetMetricsBounded",
                "GetUsedMemoryPercent")


_library: Optional[ctypes.CDLL] = None
_polls: tuple[Any, Any] = (None, None)
_library_lock = threading.Lock()


def _load() -> ctypes.CDLL:
    global _library, _polls
    with _library_lock:
        if _library is None:
            path = _library_path()
            _require_driver(os.path.dirname(path))
            try:
                library = ctypes.CDLL(path)
            except OSError as error:
                raise LibraryLoadError(path, error) from error
            missing = [name for name in _EXPORTS
                       if not hasattr(library, name)]
            if "GetLibraryVersion" in missing and not any(
                    name in missing for name in _EXPORTS_1_0):
                raise LibraryTooOldError(path, None)  # a 1.0 library
            if missing:
                raise MissingExportError(path, missing)
            library.GetLibraryVersion.restype = _u32
            version = library.GetLibraryVersion()
            if version < _LIBRARY_NEEDED:
                raise LibraryTooOldError(path, version)
            for name, (argtypes, restype) in _EXPORTS.items():
                function = getattr(library, name)
                function.argtypes = argtypes
                function.restype = restype
            # restype stays C int, the SamplerResult's type.
            _polls = (library["GetMetricsBounded"],
                      library["GetUsedMemoryPercent"])
            _library = library
        return _library


def library_version() -> LibraryVersion:
    """The version of the gpusampler library in use, (1, 1, 0) or later.

    Raises what Sampler() raises when the library or the driver cannot be
    loaded.
    """
    version = int(_load().GetLibraryVersion())
    return LibraryVersion(version // 10000, version // 100 % 100,
                          version % 100)
