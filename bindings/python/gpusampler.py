"""gpusampler for Python: GPU and video-decoder utilization samples and memory
use of NVIDIA GPUs, by CUDA device ordinal. ctypes only, no dependencies.

    with Sampler() as sampler:
        gpu, decoder = sampler.metrics(0)    # new samples, percent, oldest first
        memory = sampler.memory_percent(0)   # share of memory in use

The library is the one named by GPUSAMPLER_LIBRARY (a path), else the one
beside this module, else whatever the loader finds under its runtime name
(gpusampler.dll, libgpusampler.so.1). A failed call raises SamplerError,
which carries the library's result code; a missing NVIDIA driver raises
DriverNotFoundError.
"""

import ctypes
import enum
import os
import sys
import threading

__all__ = ["Sampler", "SamplerResult", "SamplerError", "DriverNotFoundError"]

if sys.platform == "win32":
    LIBRARY_NAME = "gpusampler.dll"
    DRIVER_MODULES = ("nvml.dll", "nvcuda.dll")
else:
    LIBRARY_NAME = "libgpusampler.so.1"
    DRIVER_MODULES = ("libnvidia-ml.so.1", "libcuda.so.1")

# Room for a whole ring of the driver's (about 100 samples); when more are
# waiting, metrics() calls again, so nothing is held back.
_ROOM = 128
# A count the library never writes: shows whether a failed call wrote one.
_NOT_WRITTEN = 0xFFFFFFFF


class SamplerResult(enum.IntEnum):
    """The library's result codes (SAMPLER_* in gpusampler.h)."""

    SUCCESS = 0
    UNKNOWN_CUDA_DEVICE = 1
    NVML_UNINITIALIZED = 2
    NVML_DEVICE_NOT_FOUND = 3
    FAILURE = 4
    METRIC_NOT_SUPPORTED = 5


_MEANINGS = {
    SamplerResult.UNKNOWN_CUDA_DEVICE: "no such CUDA ordinal, or the CUDA driver gave no bus id for it",
    SamplerResult.NVML_UNINITIALIZED: "NVML is not initialised",
    SamplerResult.NVML_DEVICE_NOT_FOUND: "NVML did not accept the device's bus id",
    SamplerResult.FAILURE: "NVML failed, or memory ran out",
    SamplerResult.METRIC_NOT_SUPPORTED: "the device offers no GPU or no decoder utilization sampling",
}


class SamplerError(Exception):
    """A call of the library that did not return SUCCESS."""

    def __init__(self, call, cuda, code):
        try:
            code = SamplerResult(code)
            name, meaning = code.name, _MEANINGS[code]
        except (ValueError, KeyError):
            name, meaning = "result", "an unknown result code"
        super().__init__(f"{call} for CUDA device {cuda}: {name} ({int(code)}), {meaning}")
        self.call = call
        self.cuda = cuda
        self.code = code


class DriverNotFoundError(OSError):
    """The NVIDIA driver's module could not be loaded."""

    def __init__(self, module, reason):
        super().__init__(
            f"The NVIDIA driver is missing: {module} could not be loaded ({reason}). "
            "gpusampler needs the NVIDIA display driver; without a GPU, put the "
            "simulated driver's modules on the library search path (Linux) or "
            "beside the library (Windows).")
        self.module = module


def _library_path():
    named = os.environ.get("GPUSAMPLER_LIBRARY")
    if named:
        return named
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    if os.path.exists(beside):
        return beside
    return LIBRARY_NAME


def _require_driver(library_dir):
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
_library = None
_library_lock = threading.Lock()


def _load():
    global _library
    with _library_lock:
        if _library is None:
            path = _library_path()
            _require_driver(os.path.dirname(path))
            try:
                lib = ctypes.CDLL(path)
            except OSError as error:
                raise OSError(f"gpusampler's library {path} could not be loaded ({error}); "
                              "put it beside gpusampler.py, name it in GPUSAMPLER_LIBRARY "
                              "or put it on the library search path") from error
            lib.CreateSampler.argtypes = []
            lib.CreateSampler.restype = ctypes.c_void_p
            lib.DisposeSampler.argtypes = [ctypes.c_void_p]
            lib.DisposeSampler.restype = None
            lib.GetMetricsBounded.argtypes = [ctypes.c_void_p, ctypes.c_int32,
                                              _u32p, _u32, _u32p, _u32p, _u32, _u32p]
            lib.GetMetricsBounded.restype = ctypes.c_int32
            lib.GetUsedMemoryPercent.argtypes = [ctypes.c_void_p, ctypes.c_int32,
                                                 ctypes.POINTER(ctypes.c_float)]
            lib.GetUsedMemoryPercent.restype = ctypes.c_int32
            _library = lib
        return _library


class Sampler:
    """A gpusampler sampler. Calls on one sampler are serialised, so it may
    be shared between threads; close() may be called more than once."""

    def __init__(self):
        self._lib = _load()
        self._lock = threading.Lock()
        self._handle = self._lib.CreateSampler()
        if not self._handle:
            raise MemoryError("CreateSampler: no memory for a sampler")
        self._gpu = (_u32 * _ROOM)()
        self._decoder = (_u32 * _ROOM)()
        self._gpu_count = _u32()
        self._decoder_count = _u32()
        self._memory = ctypes.c_float()
        # Failures that came after samples were read, by ordinal, raised by
        # the next metrics() call for that device.
        self._held_failures = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        # A sampler never closed is closed when it is collected.
        if getattr(self, "_handle", None):
            self.close()

    def close(self):
        with self._lock:
            if self._handle:
                self._lib.DisposeSampler(self._handle)
                self._handle = None

    def metrics(self, cuda):
        """The GPU and decoder utilization samples (percent, oldest first)
        that NVML took for device `cuda` since the previous call, as two
        lists. Raises SamplerError (METRIC_NOT_SUPPORTED for a device
        without decoder sampling, whose memory can still be read). A call
        that fails after samples were read returns them; the next call for
        that device then raises the failure without reading."""
        gpu, decoder = [], []
        with self._lock:
            handle = self._open_handle()
            held = self._held_failures.pop(cuda, None)
            if held is not None:
                raise SamplerError("GetMetrics", cuda, held)
            while True:
                self._gpu_count.value = self._decoder_count.value = _NOT_WRITTEN
                code = self._lib.GetMetricsBounded(
                    handle, cuda, self._gpu, _ROOM, ctypes.byref(self._gpu_count),
                    self._decoder, _ROOM, ctypes.byref(self._decoder_count))
                if code != SamplerResult.SUCCESS:
                    if self._gpu_count.value != _NOT_WRITTEN:
                        # Only the decoder read failed: the GPU cursor has
                        # moved past these.
                        gpu += self._gpu[:self._gpu_count.value]
                    if gpu or decoder:
                        # Delivered samples are kept; held, the failure
                        # shows even while new GPU samples keep coming.
                        self._held_failures[cuda] = code
                        return gpu, decoder
                    raise SamplerError("GetMetrics", cuda, code)
                gpu += self._gpu[:self._gpu_count.value]
                decoder += self._decoder[:self._decoder_count.value]
                if self._gpu_count.value < _ROOM and self._decoder_count.value < _ROOM:
                    return gpu, decoder

    def memory_percent(self, cuda):
        """The share of device `cuda`'s memory in use, in percent."""
        with self._lock:
            code = self._lib.GetUsedMemoryPercent(self._open_handle(), cuda,
                                                  ctypes.byref(self._memory))
            if code != SamplerResult.SUCCESS:
                raise SamplerError("GetUsedMemoryPercent", cuda, code)
            return self._memory.value

    def _open_handle(self):
        if not self._handle:
            raise ValueError("the sampler is closed")
        return self._handle
