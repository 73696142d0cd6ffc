"""The library's results, and the package's exceptions."""
from __future__ import annotations

import enum
from typing import Any, Iterable, Optional

# The oldest library that has every export that the package calls: 1.1.0.
_LIBRARY_NEEDED = 10100


class SamplerResult(enum.IntEnum):
    """The library's result codes (SAMPLER_* in gpusampler.h).

    METRIC_NOT_SUPPORTED: the device offers no GPU or no decoder
    utilization sampling. The library answers every GetMetrics call of
    such a device so, so metrics() never returns its GPU samples either;
    its memory can still be read.
    """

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


class GpuSamplerError(Exception):
    """The base of every exception that the package raises."""


class SamplerError(GpuSamplerError):
    """A call of the library that did not return SUCCESS.

    Attributes:
        call: the library function, "GetMetrics" or "GetUsedMemoryPercent".
        cuda: the CUDA ordinal asked for.
        code: the result, a SamplerResult; a plain int for a code that the
            enum lacks (from a newer library).
        gpu: the GPU utilization values that the failed call delivered
            before it failed, oldest first; they will not come again
            (ints from metrics(), Sample tuples from samples()).
        decoder: the same for the video decoder.
    """

    call: str
    cuda: int
    code: SamplerResult | int
    gpu: list[Any]
    decoder: list[Any]

    def __new__(cls, call: str, cuda: int, code: int,
                *args: Any, **kwargs: Any) -> SamplerError:
        """Make the subclass of `code` (SamplerError for a code that the
        module does not know)."""
        if cls is SamplerError:
            cls = _ERRORS.get(code, SamplerError)
        error: SamplerError = super().__new__(cls)
        return error

    def __init__(self, call: str, cuda: int, code: int,
                 gpu: Iterable[Any] = (), decoder: Iterable[Any] = (),
                 detail: Optional[str] = None) -> None:
        """Describe `call`'s failure for device `cuda` with result `code`;
        `detail`, when given, replaces the meaning of the code."""
        known: SamplerResult | int
        try:
            known = SamplerResult(code)
            name, meaning = known.name, _MEANINGS[known]
        except (ValueError, KeyError):
            known = int(code)
            name, meaning = "result", "an unknown result code"
        super().__init__(f"{call} for CUDA device {cuda}: {name} "
                         f"({int(code)}), {detail or meaning}")
        self.call = call
        self.cuda = cuda
        self.code = known
        self.gpu = list(gpu)
        self.decoder = list(decoder)
        self._detail = detail

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle as the arguments that rebuild the same error."""
        return (type(self), (self.call, self.cuda, int(self.code), self.gpu,
                             self.decoder, self._detail), self.__dict__)


class UnknownCudaDeviceError(SamplerError):
    """UNKNOWN_CUDA_DEVICE: no such CUDA ordinal, or no bus id for it."""


class NvmlUninitializedError(SamplerError):
    """NVML_UNINITIALIZED: NVML is not initialised."""


class NvmlDeviceNotFoundError(SamplerError):
    """NVML_DEVICE_NOT_FOUND: NVML did not accept the device's bus id."""


class SamplerFailureError(SamplerError):
    """FAILURE: NVML failed, memory ran out, or the library broke its
    contract."""


class MetricNotSupportedError(SamplerError):
    """METRIC_NOT_SUPPORTED: the device offers no GPU or no decoder
    utilization sampling."""


_ERRORS: dict[int, type[SamplerError]] = {
    SamplerResult.UNKNOWN_CUDA_DEVICE: UnknownCudaDeviceError,
    SamplerResult.NVML_UNINITIALIZED: NvmlUninitializedError,
    SamplerResult.NVML_DEVICE_NOT_FOUND: NvmlDeviceNotFoundError,
    SamplerResult.FAILURE: SamplerFailureError,
    SamplerResult.METRIC_NOT_SUPPORTED: MetricNotSupportedError,
}


class ReentrantCallError(GpuSamplerError, RuntimeError):
    """A call on a sampler from a signal handler or a finaliser that
    interrupted a call on the same sampler in the same thread: it cannot
    wait for that call, which cannot go on until it returns."""

    def __init__(self) -> None:
        """Say why the call was refused."""
        super().__init__(
            "a call on this sampler is already in progress in this thread "
            "(a signal handler or a finaliser interrupted it); only "
            "close() may be called here, and it takes effect as that call "
            "returns")

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle as the arguments that rebuild the same error."""
        return (type(self), (), self.__dict__)


class DriverNotFoundError(GpuSamplerError, OSError):
    """The NVIDIA driver's module `module` could not be loaded."""

    module: str

    def __init__(self, module: str, reason: object) -> None:
        """Name the missing `module` and the loader's `reason`."""
        self.module = module
        self._reason = str(reason)
        super().__init__(
            f"The NVIDIA driver is missing: {module} could not be loaded "
            f"({reason}). gpusampler needs the NVIDIA display driver; "
            "without a GPU, put the simulated driver's modules on the "
            "library search path (Linux) or beside the library (Windows).")

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle as the arguments that rebuild the same error."""
        return (type(self), (self.module, self._reason), self.__dict__)


class LibraryLoadError(GpuSamplerError, OSError):
    """The gpusampler library at `path` did not load, for the loader's
    `reason`."""

    path: str

    def __init__(self, path: str, reason: object) -> None:
        """Name the library file and why it did not load."""
        self.path = path
        self._reason = str(reason)
        super().__init__(
            f"gpusampler's library {path} could not be loaded ({reason}); "
            "install the wheel that carries it, name it in "
            "GPUSAMPLER_LIBRARY or put it on the library search path")

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle as the arguments that rebuild the same error."""
        return (type(self), (self.path, self._reason), self.__dict__)


class MissingExportError(GpuSamplerError, OSError):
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

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle as the arguments that rebuild the same error."""
        return (type(self), (self.path, self.symbols), self.__dict__)


class LibraryTooOldError(LibraryLoadError):
    """The gpusampler library at `path` is older than the module needs:
    `version` is what it reports (major * 10000 + minor * 100 + patch),
    None for a 1.0 library, which cannot say."""

    version: Optional[int]

    def __init__(self, path: str, version: Optional[int]) -> None:
        """Name the library file, its version and the one needed."""
        found = ("1.0, which reports no version" if version is None
                 else _version_text(version))
        super().__init__(
            path, f"it is gpusampler {found}; this module needs "
                  f"{_version_text(_LIBRARY_NEEDED)} or later")
        self.version = version

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle as the arguments that rebuild the same error."""
        return (type(self), (self.path, self.version), self.__dict__)


def _version_text(version: int) -> str:
    return f"{version // 10000}.{version // 100 % 100}.{version % 100}"


class SamplerClosedError(GpuSamplerError, ValueError):
    """A call on a sampler after its close()."""

    def __init__(self, message: str = "the sampler is closed") -> None:
        """Say that the sampler can no longer be used."""
        super().__init__(message)


class ForkedSamplerError(SamplerClosedError):
    """A call, in the child of os.fork(), on a sampler made before the
    fork: the driver's state behind it belongs to the parent."""

    def __init__(self) -> None:
        """Say why the sampler is unusable, and what to do instead."""
        super().__init__(
            "this sampler was made before os.fork(), in the parent "
            "process: NVML's state behind it is not the child's to share. "
            "Create a new Sampler in the child")

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickle as the arguments that rebuild the same error."""
        return (type(self), (), self.__dict__)
