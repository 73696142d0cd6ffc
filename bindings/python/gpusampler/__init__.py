"""GPU and video-decoder utilization samples and memory use of NVIDIA GPUs.

A binding of the gpusampler library through ctypes, with no dependencies.
Devices are named by their CUDA ordinal::

    with Sampler() as sampler:
        gpu, decoder = sampler.metrics(0)   # new samples, oldest first
        memory = sampler.memory_percent(0)  # share of memory in use, percent

The library is the file named by GPUSAMPLER_LIBRARY (a path), else the one
beside this module (where a wheel puts it), else whatever the loader finds
under its runtime name (gpusampler.dll, libgpusampler.so.1).

Errors: every exception of the package derives from GpuSamplerError, and
each survives pickling (a worker's error reaches its pool's parent whole).

- A call that fails raises SamplerError at once, with the library's result
  code. The samples that the call had already delivered (the GPU values when
  only the decoder read failed, and those of earlier reads while draining)
  are its ``gpu`` and ``decoder`` attributes: the library moved past them,
  so they never come again.
- An ordinal outside the library's signed 32-bit range is never passed to
  it: it raises SamplerError with UNKNOWN_CUDA_DEVICE, as any ordinal
  without a device does.
- An ordinal that is not an integer (a bool included) raises TypeError
  naming ``cuda``.
- A library that breaks its own contract (a count above the room it was
  given, full arrays without end) raises SamplerError with FAILURE; no
  value past the arrays is read, and no call loops for ever.
- Loading raises OSError subclasses: DriverNotFoundError without the NVIDIA
  driver, MissingExportError for a file that is not a gpusampler library,
  LibraryLoadError for a library that does not load.
- A closed sampler raises SamplerClosedError (a ValueError); in the child
  of os.fork(), a sampler made before the fork raises ForkedSamplerError.
- When no CUDA device was found, an UNKNOWN_CUDA_DEVICE error also says
  why, as driver_status() does.

driver_status() says why CUDA shows no device, as the driver's modules
answer (nvidia-smi asks them too): "the NVIDIA driver's libraries are
installed but the driver is not running (NVML: Driver Not Loaded)", "no
NVIDIA GPU was found (CUDA: no device)" or "CUDA_VISIBLE_DEVICES hides
every device", then the codes, "; cuInit 100, nvmlInit_v2 9".

Standard output: some failures make the library write one line to the
process's file descriptor 1, past sys.stdout and its buffer, so
contextlib.redirect_stdout does not catch it and, when stdout is a file or
a pipe, it can come out ahead of text that Python printed earlier. A
program whose own output must stay clean flushes sys.stdout before it polls,
or writes its output elsewhere (a file it opens, or sys.stderr).
"""

from ._driver_status import driver_status
from ._errors import (
    DriverNotFoundError,
    ForkedSamplerError,
    GpuSamplerError,
    LibraryLoadError,
    LibraryTooOldError,
    MetricNotSupportedError,
    MissingExportError,
    NvmlDeviceNotFoundError,
    NvmlUninitializedError,
    ReentrantCallError,
    SamplerClosedError,
    SamplerError,
    SamplerFailureError,
    SamplerResult,
    UnknownCudaDeviceError,
)
from ._loading import (
    DRIVER_MODULES,
    LIBRARY_NAME,
    LibraryVersion,
    library_version,
)
from ._sampler import (
    MemoryBytes,
    Sample,
    Sampler,
    Samples,
)
# The private names that code outside the package reaches.
from ._loading import _EXPORTS as _EXPORTS
from ._loading import _driver_candidates as _driver_candidates
from ._sampler import _ROOM as _ROOM
from ._version import __version__

__all__ = [
    "DRIVER_MODULES",
    "LIBRARY_NAME",
    "DriverNotFoundError",
    "ForkedSamplerError",
    "GpuSamplerError",
    "LibraryLoadError",
    "LibraryTooOldError",
    "LibraryVersion",
    "MemoryBytes",
    "MetricNotSupportedError",
    "MissingExportError",
    "NvmlDeviceNotFoundError",
    "NvmlUninitializedError",
    "ReentrantCallError",
    "Sample",
    "Sampler",
    "SamplerClosedError",
    "SamplerError",
    "SamplerFailureError",
    "SamplerResult",
    "Samples",
    "UnknownCudaDeviceError",
    "__version__",
    "driver_status",
    "library_version",
]
