"""GPU and video-decoder utilization samples and memory use of NVIDIA GPUs.

A binding of the gpusampler library through ctypes, with no dependencies.
Devices are named by their CUDA ordinal::

    with Sampler() as sampler:
        gpu, decoder = sampler.metrics(0)   # new samples, oldest first
        memory = sampler.memory_percent(0)  # share of memory in use, percent

The library is the file named by GPUSAMPLER_LIBRARY (a path), else the one
beside this module (where a wheel puts it), else whatever the loader finds
under its runtime name (gpusampler.dll, libgpusampler.so.1).

Errors:

- A call that fails raises SamplerError at once, with the library's result
  code. The samples that the call had already delivered (the GPU values when
  only the decoder read failed, and those of earlier reads while draining)
  are its ``gpu`` and ``decoder`` attributes: the library moved past them,
  so they never come again.
- An ordinal outside the library's signed 32-bit range is never passed to
  it: it raises SamplerError with UNKNOWN_CUDA_DEVICE, as any ordinal
  without a device does.
- An ordinal that is not an integer raises TypeError naming ``cuda``.
- A library that breaks its own contract (a count above the room it was
  given, full arrays without end) raises SamplerError with FAILURE; no
  value past the arrays is read, and no call loops for ever.
- Loading raises OSError subclasses: DriverNotFoundError without the NVIDIA
  driver, MissingExportError for a file that is not a gpusampler library.
"""

from __future__ import annotations

import ctypes
import enum
import operator
import os
import sys
import threading
from types import TracebackType
from typing import Any, Iterable, Optional, Type

__all__ = [
    "DRIVER_MODULES",
    "LIBRARY_NAME",
    "DriverNotFoundError",
    "MissingExportError",
    "Sampler",
    "SamplerError",
    "SamplerResult",
]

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

# Room for a whole ring of the driver's (about 100 samples); when more are
# waiting, metrics() reads again, so nothing is held back.
_ROOM = 128
# A count the library never writes: shows whether a failed call wrote one.
_NOT_WRITTEN = 0xFFFFFFFF
# More samples than a hundred rings of the driver's in one metrics() call
# means that the library's cursor does not move.
_MOST_SAMPLES_PER_CALL = 10_000
_INT32 = range(-(2**31), 2**31)


class SamplerResult(enum.IntEnum):
    """The library's result codes (SAMPLER_* in gpusampler.h)."""

    SUCCESS = 0
    UNKNOWN_CUDA_DEVICE = 1
    NVML_UNINITIALIZED = 2
    NVML_DEVICE_NOT_FOUND = 3
    FAILURE = 4
    METRIC_NOT_SUPPORTED = 5


_MEANINGS = {
    SamplerResult.UNKNOWN_CUDA_DEVICE:
        "no such CUDA ordinal, or the CUDA driver gave no bus id for it",
    SamplerResult.NVML_UNINITIALIZED: "NVML is not initialised",
    SamplerResult.NVML_DEVICE_NOT_FOUND:
        "NVML did not accept the device's bus id",
    SamplerResult.FAILURE: "NVML failed, or memory ran out",
    SamplerResult.METRIC_NOT_SUPPORTED:
        "the device offers no GPU or no decoder utilization sampling",
}


class SamplerError(Exception):
    """A call of the library that did not return SUCCESS.

    Attributes:
        call: the library function, "GetMetrics" or "GetUsedMemoryPercent".
        cuda: the CUDA ordinal asked for.
        code: the result, a SamplerResult (a plain int for a code that the
            library does not document).
        gpu: the GPU utilization values that the failed call delivered
            before it failed, oldest first; they will not come again.
        decoder: the same for the video decoder.
    """

    call: str
    cuda: int
    code: int
    gpu: list[int]
    decoder: list[int]

    def __init__(self, call: str, cuda: int, code: int,
                 gpu: Iterable[int] = (), decoder: Iterable[int] = (),
                 detail: Optional[str] = None) -> None:
        """Describe `call`'s failure for device `cuda` with result `code`;
        `detail`, when given, replaces the meaning of the code."""
        try:
            code = SamplerResult(code)
            name, meaning = code.name, _MEANINGS[code]
        except (ValueError, KeyError):
            name, meaning = "result", "an unknown result code"
        super().__init__(f"{call} for CUDA device {cuda}: {name} "
                         f"({int(code)}), {detail or meaning}")
        self.call = call
        self.cuda = cuda
        self.code = code
        self.gpu = list(gpu)
        self.decoder = list(decoder)


class DriverNotFoundError(OSError):
    """The NVIDIA driver's module `module` could not be loaded."""

    module: str

    def __init__(self, module: str, reason: object) -> None:
        """Name the missing `module` and the loader's `reason`."""
        super().__init__(
            f"The NVIDIA driver is missing: {module} could not be loaded "
            f"({reason}). gpusampler needs the NVIDIA display driver; "
            "without a GPU, put the simulated driver's modules on the "
            "library search path (Linux) or beside the library (Windows).")
        self.module = module


class MissingExportError(OSError):
    """The library at `path` loaded but lacks the functions `symbols`: it
    is not a gpusampler library, or an older one."""

    path: str
    symbols: tuple[str, ...]

    def __init__(self, path: str, symbols: Iterable[str]) -> None:
        """Name the library file and the functions it lacks."""
        self.path = path
        self.symbols = tuple(symbols)
        super().__init__(
            f"{path} is not a gpusampler library: it lacks "
            f"{', '.join(self.symbols)}")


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
    # the module that is missing. On Windows a DLL's imports are also found
    # beside it, so the check looks there as well.
    for module in DRIVER_MODULES:
        try:
            ctypes.CDLL(module)
            continue
        except OSError as error:
            reason = error
        if sys.platform == "win32" and library_dir:
            try:
                ctypes.CDLL(os.path.join(library_dir, module))
                continue
            except OSError:
                pass
        raise DriverNotFoundError(module, reason)


_u32 = ctypes.c_uint32
_u32p = ctypes.POINTER(ctypes.c_uint32)
# Each export the module calls, with its argument and result types.
_EXPORTS: dict[str, tuple[list[Any], Any]] = {
    "CreateSampler": ([], ctypes.c_void_p),
    "DisposeSampler": ([ctypes.c_void_p], None),
    "GetMetricsBounded": ([ctypes.c_void_p, ctypes.c_int32,
                           _u32p, _u32, _u32p, _u32p, _u32, _u32p],
                          ctypes.c_int32),
    "GetUsedMemoryPercent": ([ctypes.c_void_p, ctypes.c_int32,
                              ctypes.POINTER(ctypes.c_float)],
                             ctypes.c_int32),
}
_library: Optional[ctypes.CDLL] = None
_library_lock = threading.Lock()


def _load() -> ctypes.CDLL:
    global _library
    with _library_lock:
        if _library is None:
            path = _library_path()
            _require_driver(os.path.dirname(path))
            try:
                library = ctypes.CDLL(path)
            except OSError as error:
                raise OSError(
                    f"gpusampler's library {path} could not be loaded "
                    f"({error}); install the wheel that carries it, name "
                    "it in GPUSAMPLER_LIBRARY or put it on the library "
                    "search path") from error
            missing = [name for name in _EXPORTS
                       if not hasattr(library, name)]
            if missing:
                raise MissingExportError(path, missing)
            for name, (argtypes, restype) in _EXPORTS.items():
                function = getattr(library, name)
                function.argtypes = argtypes
                function.restype = restype
            _library = library
        return _library


def _ordinal(cuda: object, method: str) -> int:
    try:
        return operator.index(cuda)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"{method}() argument 'cuda' must be an int (a CUDA device "
            f"ordinal), not {type(cuda).__name__}") from None


class Sampler:
    """A gpusampler sampler, for every CUDA device of the machine.

    Calls on one sampler are serialised, so it may be shared between
    threads. Use it as a context manager, or call close() (as often as
    you like); a sampler never closed is closed when it is collected.
    """

    def __init__(self) -> None:
        """Load the library (once per process) and create a sampler.

        Raises DriverNotFoundError without the NVIDIA driver,
        MissingExportError for a file that is not a gpusampler library,
        OSError for a library that does not load, and MemoryError when the
        library has no memory for a sampler.
        """
        self._lib = _load()
        self._lock = threading.Lock()
        self._handle: Optional[int] = self._lib.CreateSampler()
        if not self._handle:
            raise MemoryError("CreateSampler: no memory for a sampler")
        self._room = _ROOM
        self._gpu = (_u32 * self._room)()
        self._decoder = (_u32 * self._room)()
        self._gpu_count = _u32()
        self._decoder_count = _u32()
        self._memory = ctypes.c_float()

    def __enter__(self) -> Sampler:
        """Return the sampler itself."""
        return self

    def __exit__(self, kind: Optional[Type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        """Close the sampler."""
        self.close()

    def __del__(self) -> None:
        """Close a sampler that was never closed."""
        if getattr(self, "_handle", None):
            self.close()

    @property
    def library_path(self) -> str:
        """The file of the gpusampler library in use, as it was loaded."""
        return str(self._lib._name)

    def close(self) -> None:
        """Dispose of the library's sampler; later calls raise ValueError.

        Closing again does nothing.
        """
        with self._lock:
            if self._handle:
                self._lib.DisposeSampler(self._handle)
                self._handle = None

    def metrics(self, cuda: int) -> tuple[list[int], list[int]]:
        """Return the new GPU and decoder utilization samples of `cuda`.

        The two lists hold the values in percent, oldest first, that NVML
        took for the device since the previous call; an idle GPU gives
        empty lists. The library is read again while an array comes back
        full, so nothing waits for the next call.

        Raises SamplerError (METRIC_NOT_SUPPORTED for a device without
        decoder sampling, whose memory can still be read); its ``gpu`` and
        ``decoder`` attributes hold what the call delivered before it
        failed. Raises TypeError for an ordinal that is not an int, and
        ValueError once the sampler is closed.
        """
        cuda = _ordinal(cuda, "metrics")
        gpu: list[int] = []
        decoder: list[int] = []
        with self._lock:
            handle = self._open_handle()
            if cuda not in _INT32:
                raise SamplerError(
                    "GetMetrics", cuda, SamplerResult.UNKNOWN_CUDA_DEVICE,
                    detail="no such CUDA ordinal: outside the 32-bit range")
            room = self._room
            for _ in range(_MOST_SAMPLES_PER_CALL // room + 1):
                self._gpu_count.value = _NOT_WRITTEN
                self._decoder_count.value = _NOT_WRITTEN
                code = self._lib.GetMetricsBounded(
                    handle, cuda,
                    self._gpu, room, ctypes.byref(self._gpu_count),
                    self._decoder, room, ctypes.byref(self._decoder_count))
                gpu_count = self._gpu_count.value
                decoder_count = self._decoder_count.value
                if code != SamplerResult.SUCCESS:
                    if gpu_count != _NOT_WRITTEN:
                        # Only the decoder read failed: the GPU values are
                        # delivered, and the library has moved past them.
                        self._check_count(cuda, "GPU", gpu_count, gpu,
                                          decoder)
                        gpu += self._gpu[:gpu_count]
                    raise SamplerError("GetMetrics", cuda, code, gpu,
                                       decoder)
                self._check_count(cuda, "GPU", gpu_count, gpu, decoder)
                self._check_count(cuda, "decoder", decoder_count, gpu,
                                  decoder)
                gpu += self._gpu[:gpu_count]
                decoder += self._decoder[:decoder_count]
                if gpu_count < room and decoder_count < room:
                    return gpu, decoder
            raise SamplerError(
                "GetMetrics", cuda, SamplerResult.FAILURE, gpu, decoder,
                detail="a fault of the library: it still filled the "
                       f"arrays after {len(gpu) + len(decoder)} samples "
                       "(its cursor does not move)")

    def memory_percent(self, cuda: int) -> float:
        """Return the share of device `cuda`'s memory in use, in percent.

        Raises SamplerError, TypeError for an ordinal that is not an int,
        and ValueError once the sampler is closed.
        """
        cuda = _ordinal(cuda, "memory_percent")
        with self._lock:
            handle = self._open_handle()
            if cuda not in _INT32:
                raise SamplerError(
                    "GetUsedMemoryPercent", cuda,
                    SamplerResult.UNKNOWN_CUDA_DEVICE,
                    detail="no such CUDA ordinal: outside the 32-bit range")
            code = self._lib.GetUsedMemoryPercent(
                handle, cuda, ctypes.byref(self._memory))
            if code != SamplerResult.SUCCESS:
                raise SamplerError("GetUsedMemoryPercent", cuda, code)
            return float(self._memory.value)

    def _check_count(self, cuda: int, stream: str, count: int,
                     gpu: list[int], decoder: list[int]) -> None:
        if count > self._room:
            raise SamplerError(
                "GetMetrics", cuda, SamplerResult.FAILURE, gpu, decoder,
                detail=f"a fault of the library: it gave a {stream} count "
                       f"of {count} for an array of {self._room}")

    def _open_handle(self) -> int:
        if not self._handle:
            raise ValueError("the sampler is closed")
        return self._handle
