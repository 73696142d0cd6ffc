"""The sampler: its calls into the library, the samples and memory figures
they give, and closing that never waits."""
from __future__ import annotations

import array
import ctypes
import operator
import struct
import threading
import warnings
from types import TracebackType
from typing import (Any, Callable, Iterable, NamedTuple, NoReturn,
                    Optional, SupportsIndex, Type, TypeVar, Union)

import gpusampler as _package

from . import _loading
from ._diagnostics import _log_line_c
from ._driver_status import _ask_driver
from ._errors import (_MEANINGS, ForkedSamplerError, ReentrantCallError,
                      SamplerClosedError, SamplerError, SamplerResult)
from ._fork import _samplers
from ._loading import _load, _u32

_T = TypeVar("_T")

# Room for a whole ring of the driver's (about 100 samples); when more are
# waiting, metrics() reads again, so nothing is held back.
# Read through the package at each call, so that it can be set there.
_ROOM = 128
# A count the library never writes: shows whether a failed call wrote one.
_NOT_WRITTEN = 0xFFFFFFFF
# More samples than a hundred rings of the driver's in one metrics() call
# means that the library's cursor does not move.
_MOST_SAMPLES_PER_CALL = 10_000


class Sample(NamedTuple):
    """One utilization sample: the driver's timestamp, in microseconds
    (increasing; its origin is the driver's), and the value in percent."""

    timestamp_us: int
    value: int


class Samples(NamedTuple):
    """What Sampler.samples() read: the new GPU and decoder samples, oldest
    first, and the decoder stream's own result (SUCCESS, or why it gave
    none, such as METRIC_NOT_SUPPORTED on a device without decoder
    sampling)."""

    gpu: list[Sample]
    decoder: list[Sample]
    decoder_result: SamplerResult | int


class MemoryBytes(NamedTuple):
    """A device's memory in bytes: in use (the driver's reserve included)
    and in all."""

    used: int
    total: int


_BUS_ID_ROOM = 32
_UUID_ROOM = 96


class _SamplerSample(ctypes.Structure):
    _fields_ = [("timestampUs", ctypes.c_uint64), ("value", ctypes.c_uint32)]


class _SamplerStream(ctypes.Structure):
    _fields_ = [("samples", ctypes.POINTER(_SamplerSample)),
                ("room", ctypes.c_uint32), ("count", ctypes.c_uint32),
                ("result", ctypes.c_int32)]


def _ordinal(cuda: object, method: str) -> int:
    if not isinstance(cuda, bool):
        try:
            return operator.index(cuda)  # type: ignore[arg-type]
        except TypeError:
            pass
    raise TypeError(
        f"{method}() argument 'cuda' must be an int (a CUDA device "
        f"ordinal), not {type(cuda).__name__}")


def _known(code: int) -> SamplerResult | int:
    try:
        return SamplerResult(code)
    except ValueError:
        return int(code)


def _unpack(samples: Any, count: int) -> list[Sample]:
    # SamplerSample is 16 bytes: the timestamp, the value, 4 of padding.
    data = ctypes.string_at(ctypes.addressof(samples), 16 * count)
    return list(map(Sample._make, struct.iter_unpack("=QI4x", data)))


def _outside_int32(call: str, cuda: int) -> NoReturn:
    raise SamplerError(call, cuda, SamplerResult.UNKNOWN_CUDA_DEVICE,
                       detail="no such CUDA ordinal: outside the 32-bit "
                              "range")


class Sampler:
    """A gpusampler sampler, for every CUDA device of the machine.

    Calls on one sampler are serialised, so it may be shared between
    threads; the lock is not held by the library, which runs without the
    GIL, so threads on separate samplers poll in parallel. Use it as a
    context manager, or call close() (as often as you like); a sampler
    never closed is closed when it is collected. A sampler cannot be
    copied or pickled (TypeError): it owns one handle of the library's.
    After os.fork(), the child creates samplers of its own.
    """

    _handle: Optional[ctypes.c_void_p] = None
    _forked = False
    _closed = False
    # Inside a call, under the lock.
    _busy = False
    # The driver's status, asked at the first unknown ordinal and kept.
    _driver_status: Optional[tuple[int, str]] = None

    def __init__(self) -> None:
        """Load the library (once per process) and create a sampler.

        Raises DriverNotFoundError without the NVIDIA driver,
        MissingExportError for a file that is not a gpusampler library,
        LibraryLoadError for a library that does not load, and MemoryError
        when the library has no memory for a sampler.
        """
        self._lib = _load()
        self._get_metrics, self._get_memory = _loading._polls
        self._lock = threading.RLock()
        handle = self._lib.CreateSampler()
        if not handle:
            raise MemoryError("CreateSampler: no memory for a sampler")
        self._handle = ctypes.c_void_p(handle)
        _samplers.add(self)
        room = self._room = _package._ROOM
        # The library writes into the arrays' own memory, so that a poll
        # turns its values into a list in one step.
        self._gpu = array.array("I", bytes(4 * room))
        self._decoder = array.array("I", bytes(4 * room))
        self._counts = array.array("I", (_NOT_WRITTEN, _NOT_WRITTEN))
        self._gpu_c = (_u32 * room).from_buffer(self._gpu)
        self._decoder_c = (_u32 * room).from_buffer(self._decoder)
        counts_c = (_u32 * 2).from_buffer(self._counts)
        self._gpu_count_p = ctypes.byref(counts_c, 0)
        self._decoder_count_p = ctypes.byref(counts_c, 4)
        self._memory = ctypes.c_float()
        self._memory_p = ctypes.byref(self._memory)
        self._streams: Optional[tuple[Any, Any, Any, Any]] = None
        # The library's lines go to the "gpusampler" logger, never to
        # standard output.
        self._lib.SetDiagnosticHandler(self._handle, _log_line_c, None)

    def __enter__(self) -> Sampler:
        """Return the sampler itself."""
        return self

    def __exit__(self, kind: Optional[Type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        """Close the sampler."""
        self.close()

    def __del__(self) -> None:
        """Close a sampler that was never closed, with a ResourceWarning;
        never waits for the lock."""
        if self.__dict__.get("_handle") is None:
            return  # closed, forked, or never made
        if not self._closed:
            try:
                warnings.warn(f"unclosed {self!r}", ResourceWarning,
                              stacklevel=2, source=self)
            except Exception:  # interpreter shutdown: warnings is gone
                pass
            self._closed = True
        self._dispose_if_free()

    def __copy__(self) -> NoReturn:
        """Refuse: a copy would share the library's handle."""
        raise TypeError("a Sampler cannot be copied: it owns a handle of "
                        "the library's; create another Sampler")

    def __deepcopy__(self, memo: object) -> NoReturn:
        """Refuse, as copy does."""
        self.__copy__()

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        """Refuse pickling: a handle means nothing in another process."""
        raise TypeError("a Sampler cannot be pickled: its handle means "
                        "nothing in another process; create a Sampler "
                        "there")

    @property
    def library_path(self) -> str:
        """The file of the gpusampler library in use, as it was loaded."""
        return str(self._lib._name)

    @property
    def closed(self) -> bool:
        """True once close() was called (or the sampler was made before
        os.fork(), in the parent)."""
        return self._closed

    def __repr__(self) -> str:
        """Name the sampler's state and its library."""
        if self._forked:
            state = "made before os.fork()"
        elif not self._closed:
            state = "open"
        elif self._handle is not None:
            state = "closing once the call in progress returns"
        else:
            state = "closed"
        return (f"<gpusampler.Sampler {state}, library "
                f"{self._lib._name!r}>")

    def close(self) -> None:
        """Dispose of the library's sampler; later calls raise
        SamplerClosedError. Closing again does nothing.

        Never waits: called while a call on this sampler is in progress
        (in another thread, or in the one that a signal handler or a
        finaliser interrupted), it returns at once and the sampler is
        disposed of as that call returns.
        """
        self._closed = True
        self._dispose_if_free()

    def _dispose_if_free(self) -> None:
        # The lock is re-entrant, so this thread takes it again when a
        # signal handler or a finaliser interrupted it: _busy then tells
        # whether the interrupted code is inside a call.
        lock = self._lock
        if not lock.acquire(blocking=False):
            return  # another thread's call; it disposes as it returns
        try:
            if self._busy:
                return  # this thread's call; it disposes as it returns
            handle, self._handle = self._handle, None
            if handle is not None:
                self._lib.DisposeSampler(handle)
        finally:
            lock.release()
        _samplers.discard(self)

    def _refuse_entry(self) -> NoReturn:
        if self._closed:
            self._refuse()
        raise ReentrantCallError()

    def metrics(self, cuda: SupportsIndex) -> tuple[list[int], list[int]]:
        """Return the new GPU and decoder utilization samples of `cuda`.

        The two lists hold the values in percent, oldest first, that NVML
        took for the device since the previous call; an idle GPU gives
        empty lists. The library is read again while an array comes back
        full, so nothing waits for the next call.

        Raises SamplerError: METRIC_NOT_SUPPORTED, at every call, for a
        device without decoder sampling, whose GPU samples therefore never
        come either (its memory can still be read); the error's ``gpu``
        and ``decoder`` attributes hold what the call delivered before it
        failed. Raises TypeError for an ordinal that is not an int, and
        SamplerClosedError once the sampler is closed.

        Some failures make the library write a line to file descriptor 1,
        past sys.stdout (see the module's documentation).
        """
        if type(cuda) is not int:
            cuda = _ordinal(cuda, "metrics")
        if not -2147483648 <= cuda <= 2147483647:  # the library's int32_t
            _outside_int32("GetMetrics", cuda)
        # Every step that may raise sits inside the try: an interrupt (a
        # KeyboardInterrupt) right after the acquire leaves no lock held.
        lock = self._lock
        try:
            lock.acquire()
            if self._busy or self._closed:
                self._refuse_entry()
            try:
                self._busy = True
                handle = self._handle
                counts = self._counts
                counts[0] = counts[1] = _NOT_WRITTEN
                room = self._room
                code = self._get_metrics(
                    handle, cuda, self._gpu_c, room, self._gpu_count_p,
                    self._decoder_c, room, self._decoder_count_p)
                gpu_count, decoder_count = counts
                if code or gpu_count >= room or decoder_count >= room:
                    return self._drain(handle, cuda, code)
                return (self._gpu[:gpu_count].tolist(),
                        self._decoder[:decoder_count].tolist())
            finally:
                self._busy = False
        finally:
            try:
                lock.release()
            except RuntimeError:
                pass  # interrupted while it waited: never held it
            if self._closed:  # by a close() during the call
                self._dispose_if_free()

    def memory_percent(self, cuda: SupportsIndex) -> float:
        """Return the share of device `cuda`'s memory in use, in percent.

        Raises SamplerError, TypeError for an ordinal that is not an int,
        and SamplerClosedError once the sampler is closed. Some failures
        make the library write a line to file descriptor 1, past
        sys.stdout (see the module's documentation).
        """
        if type(cuda) is not int:
            cuda = _ordinal(cuda, "memory_percent")
        if not -2147483648 <= cuda <= 2147483647:
            _outside_int32("GetUsedMemoryPercent", cuda)
        lock = self._lock
        try:
            lock.acquire()
            if self._busy or self._closed:
                self._refuse_entry()
            try:
                self._busy = True
                code = self._get_memory(self._handle, cuda, self._memory_p)
                if code:
                    raise self._failed("GetUsedMemoryPercent", cuda, code)
                return self._memory.value
            finally:
                self._busy = False
        finally:
            try:
                lock.release()
            except RuntimeError:
                pass  # interrupted while it waited: never held it
            if self._closed:  # by a close() during the call
                self._dispose_if_free()

    def samples(self, cuda: SupportsIndex) -> Samples:
        """Return the new GPU and decoder samples of `cuda`, with their
        timestamps.

        Each list holds Sample(timestamp_us, value) tuples, oldest first,
        each sample once, that NVML took since the previous call (this
        sampler's metrics() and samples() share the cursors: use one or
        the other). The decoder's stream stands on its own: a device
        without decoder sampling gives its GPU samples, an empty decoder
        list and a decoder_result of METRIC_NOT_SUPPORTED, without raising.

        Raises SamplerError (its subclass for the GPU stream's result) when
        the GPU stream fails; its ``decoder`` attribute then holds the
        decoder samples that the call delivered. Raises TypeError for an
        ordinal that is not an int, and SamplerClosedError once the
        sampler is closed.
        """
        number = self._number(cuda, "samples", "GetSamplesBounded")
        return self._locked(lambda handle: self._read_samples(handle,
                                                              number))

    def device_count(self) -> int:
        """Return how many CUDA devices the sampler found (their ordinals
        are 0 to the count - 1)."""
        count = ctypes.c_int32()

        def read(handle: Optional[ctypes.c_void_p]) -> int:
            code = self._lib.GetDeviceCount(handle, ctypes.byref(count))
            if code:
                raise SamplerError("GetDeviceCount", -1, code)
            return count.value
        return self._locked(read)

    def bus_id(self, cuda: SupportsIndex) -> str:
        """Return the PCI bus id by which the library finds `cuda` in NVML,
        in CUDA's form ("0000:11:00.0"). Raises as memory_percent() does."""
        return self._text(cuda, "bus_id", "GetDeviceBusId", _BUS_ID_ROOM)

    def uuid(self, cuda: SupportsIndex) -> str:
        """Return NVML's UUID of `cuda` ("GPU-" and hex digits), the
        device's stable name. Raises as memory_percent() does."""
        return self._text(cuda, "uuid", "GetDeviceUuid", _UUID_ROOM)

    def memory_bytes(self, cuda: SupportsIndex) -> MemoryBytes:
        """Return `cuda`'s memory in bytes, used (with the driver's reserve)
        and total, from the same reading as memory_percent(). Raises as
        memory_percent() does."""
        number = self._number(cuda, "memory_bytes", "GetMemoryBytes")
        used, total = ctypes.c_uint64(), ctypes.c_uint64()

        def read(handle: Optional[ctypes.c_void_p]) -> MemoryBytes:
            code = self._lib.GetMemoryBytes(handle, number,
                                            ctypes.byref(used),
                                            ctypes.byref(total))
            if code:
                raise self._failed("GetMemoryBytes", number, code)
            return MemoryBytes(used.value, total.value)
        return self._locked(read)

    def diagnostics_to_stdout(self) -> None:
        """Send the library's lines to the process's standard output (file
        descriptor 1), as the library did before it took a handler,
        instead of the "gpusampler" logger."""
        def send(handle: Optional[ctypes.c_void_p]) -> None:
            self._lib.SetDiagnosticHandler(handle, None, None)
        self._locked(send)

    def _number(self, cuda: SupportsIndex, method: str, call: str) -> int:
        number = _ordinal(cuda, method) if type(cuda) is not int else cuda
        if not -2147483648 <= number <= 2147483647:
            _outside_int32(call, number)
        return number

    def _text(self, cuda: SupportsIndex, method: str, call: str,
              room: int) -> str:
        number = self._number(cuda, method, call)
        text = ctypes.create_string_buffer(room)

        def read(handle: Optional[ctypes.c_void_p]) -> str:
            code = getattr(self._lib, call)(handle, number, text, room)
            if code:
                raise self._failed(call, number, code)
            return text.value.decode("utf-8", "replace")
        return self._locked(read)

    def _locked(self, work: Callable[[Optional[ctypes.c_void_p]], _T]) -> _T:
        # As metrics() holds the lock, for the calls that are not polls.
        lock = self._lock
        try:
            lock.acquire()
            if self._busy or self._closed:
                self._refuse_entry()
            try:
                self._busy = True
                return work(self._handle)
            finally:
                self._busy = False
        finally:
            try:
                lock.release()
            except RuntimeError:
                pass  # interrupted while it waited: never held it
            if self._closed:  # by a close() during the call
                self._dispose_if_free()

    def _read_samples(self, handle: Optional[ctypes.c_void_p],
                      cuda: int) -> Samples:
        # Reads on while a stream comes back full; a decoder stream that
        # failed is not asked again within the call.
        if self._streams is None:
            arrays = ((_SamplerSample * _package._ROOM)(),
                      (_SamplerSample * _package._ROOM)())
            streams = (_SamplerStream(), _SamplerStream())
            for stream, samples in zip(streams, arrays):
                stream.samples = ctypes.cast(
                    samples, ctypes.POINTER(_SamplerSample))
            self._streams = (*streams, *arrays)
        gpu_stream, decoder_stream, gpu_array, decoder_array = self._streams
        room = _package._ROOM
        gpu: list[Sample] = []
        decoder: list[Sample] = []
        decoder_result: SamplerResult | int = SamplerResult.SUCCESS
        decoder_room = room
        for _ in range(_MOST_SAMPLES_PER_CALL // room + 1):
            gpu_stream.room, decoder_stream.room = room, decoder_room
            gpu_stream.count = decoder_stream.count = 0
            code = self._lib.GetSamplesBounded(
                handle, cuda, ctypes.byref(gpu_stream),
                ctypes.byref(decoder_stream))
            if decoder_room:
                if decoder_stream.result:
                    decoder_result = _known(decoder_stream.result)
                    decoder_room = 0
                else:
                    self._check_count(cuda, "decoder", decoder_stream.count,
                                      [], [])
                    decoder += _unpack(decoder_array, decoder_stream.count)
            if gpu_stream.result or (code and not decoder_stream.result):
                raise self._failed("GetSamplesBounded", cuda,
                                   gpu_stream.result or code, (), decoder)
            self._check_count(cuda, "GPU", gpu_stream.count, [], [])
            gpu += _unpack(gpu_array, gpu_stream.count)
            if gpu_stream.count < room and (
                    decoder_room == 0 or decoder_stream.count < room):
                return Samples(gpu, decoder, decoder_result)
        raise SamplerError(
            "GetSamplesBounded", cuda, SamplerResult.FAILURE, gpu, decoder,
            detail="a fault of the library: it still filled the arrays "
                   f"after {len(gpu) + len(decoder)} samples (its cursor "
                   "does not move)")

    def _drain(self, handle: Optional[ctypes.c_void_p], cuda: int,
               code: int) -> tuple[list[int], list[int]]:
        # The first read failed or filled an array: check what it gave,
        # then read on while an array comes back full.
        if handle is None:
            self._refuse()
        gpu: list[int] = []
        decoder: list[int] = []
        counts = self._counts
        room = self._room
        for _ in range(_MOST_SAMPLES_PER_CALL // room + 1):
            gpu_count, decoder_count = counts
            if code:
                if gpu_count != _NOT_WRITTEN:
                    # Only the decoder read failed: the GPU values are
                    # delivered, and the library has moved past them.
                    self._check_count(cuda, "GPU", gpu_count, gpu, decoder)
                    gpu += self._gpu[:gpu_count]
                raise self._failed("GetMetrics", cuda, code, gpu, decoder)
            self._check_count(cuda, "GPU", gpu_count, gpu, decoder)
            self._check_count(cuda, "decoder", decoder_count, gpu, decoder)
            gpu += self._gpu[:gpu_count]
            decoder += self._decoder[:decoder_count]
            if gpu_count < room and decoder_count < room:
                return gpu, decoder
            counts[0] = counts[1] = _NOT_WRITTEN
            code = self._get_metrics(
                handle, cuda, self._gpu_c, room, self._gpu_count_p,
                self._decoder_c, room, self._decoder_count_p)
        raise SamplerError(
            "GetMetrics", cuda, SamplerResult.FAILURE, gpu, decoder,
            detail="a fault of the library: it still filled the arrays "
                   f"after {len(gpu) + len(decoder)} samples (its cursor "
                   "does not move)")

    def _failed(self, call: str, cuda: int, code: int,
                gpu: Iterable[Any] = (),
                decoder: Iterable[Any] = ()) -> SamplerError:
        # An unknown ordinal on a machine where CUDA found nothing says
        # why. The driver is asked once per sampler: later misses cost no
        # driver call.
        detail = None
        if code == SamplerResult.UNKNOWN_CUDA_DEVICE:
            if self._driver_status is None:
                self._driver_status = _ask_driver()
            cuda_init, status = self._driver_status
            if cuda_init != 0:
                detail = (f"{_MEANINGS[SamplerResult.UNKNOWN_CUDA_DEVICE]}; "
                          f"no CUDA device was found: {status}")
        return SamplerError(call, cuda, code, gpu, decoder, detail)

    def _check_count(self, cuda: int, stream: str, count: int,
                     gpu: list[int], decoder: list[int]) -> None:
        if count > self._room:
            raise SamplerError(
                "GetMetrics", cuda, SamplerResult.FAILURE, gpu, decoder,
                detail=f"a fault of the library: it gave a {stream} count "
                       f"of {count} for an array of {self._room}")

    def _refuse(self) -> NoReturn:
        if self._forked:
            raise ForkedSamplerError()
        raise SamplerClosedError()

    def _orphan(self) -> None:
        # In a forked child: the handle is the parent's, never disposed of
        # here, and the lock may have been held by a thread that is gone.
        self._lock = threading.RLock()
        self._busy = False
        self._handle = None
        self._closed = self._forked = True
        _samplers.discard(self)
