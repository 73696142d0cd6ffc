"""The Python module against the simulated driver (two devices).

ctest runs `python3 -m unittest` here three times: once with the source
tree's module on PYTHONPATH and the library on LD_LIBRARY_PATH (a folder
with only its runtime file, libgpusampler.so.1), and in fresh venvs where
the wheel, and then the sdist, is installed and only the simulator is on
LD_LIBRARY_PATH (GPUSAMPLER_TEST_WHEEL=1, with the version built in
GPUSAMPLER_TEST_VERSION). GPUSAMPLER_TEST_LIBRARY,
GPUSAMPLER_TEST_SIMULATOR_DIR, GPUSAMPLER_TEST_FAKES_DIR,
GPUSAMPLER_TEST_FAULTY_LIBRARY and GPUSAMPLER_TEST_FAULTY_WITHOUT_MEMORY
name the built files. Cases that need another environment (the loader
reads its search path once, a fork, the process's own standard output)
run a child interpreter.
"""

import concurrent.futures
import copy
import ctypes
import inspect
import json
import multiprocessing
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import threading
import typing
import unittest
import warnings

import gpusampler
from gpusampler import (DriverNotFoundError, ForkedSamplerError,
                        GpuSamplerError, LibraryLoadError, MissingExportError,
                        Sampler, SamplerClosedError, SamplerError,
                        SamplerResult)

LIBRARY = os.environ["GPUSAMPLER_TEST_LIBRARY"]
SIMULATOR_DIR = os.environ["GPUSAMPLER_TEST_SIMULATOR_DIR"]
FAKES_DIR = os.environ["GPUSAMPLER_TEST_FAKES_DIR"]
FAULTY_LIBRARY = os.environ["GPUSAMPLER_TEST_FAULTY_LIBRARY"]
FAULTY_WITHOUT_MEMORY = os.environ["GPUSAMPLER_TEST_FAULTY_WITHOUT_MEMORY"]
FROM_WHEEL = os.environ.get("GPUSAMPLER_TEST_WHEEL") == "1"
# The version that the installed package was built with, when it was.
BUILT_VERSION = os.environ.get("GPUSAMPLER_TEST_VERSION")
PACKAGE_DIR = os.path.dirname(gpusampler.__file__)

# Run in a child: creates a sampler, reads device 1 and prints the outcome.
CHILD = """
import json, gpusampler
try:
    with gpusampler.Sampler() as s:
        memory = s.memory_percent(1)
        try:
            s.metrics(1)
            outcome = {"metrics": "ok"}
        except gpusampler.SamplerError as e:
            outcome = {"metrics": e.code.name, "message": str(e),
                       "gpu": e.gpu, "decoder": e.decoder}
        outcome["memory"] = memory
        outcome["library"] = s.library_path
except OSError as e:
    outcome = {"error": type(e).__name__, "message": str(e),
               "module": getattr(e, "module", None),
               "symbols": getattr(e, "symbols", None)}
print(json.dumps(outcome))
"""

# Run in a child on the test fakes: device 0 holds 20 GPU samples, and the
# read after the first one fails. Arrays of 8 take more than one read.
FAILING_CHILD = """
import ctypes, json, gpusampler

class FakeSample(ctypes.Structure):
    _fields_ = [("timeStamp", ctypes.c_uint64), ("value", ctypes.c_uint32)]

nvml = ctypes.CDLL("libnvidia-ml.so.1")
ctypes.CDLL("libcuda.so.1").fake_cuda_set_device_count(1)
device = nvml.fake_nvml_add_device(b"0000:01:00.0")
records = (FakeSample * 20)(*[FakeSample(1000 + k, k) for k in range(20)])
nvml.fake_nvml_queue_read(device, 1, 0, 20, records, 20)
nvml.fake_nvml_queue_read(device, 1, 15, 0, None, 0)
gpusampler._ROOM = 8
with gpusampler.Sampler() as s:
    try:
        s.metrics(0)
        outcome = {"error": None}
    except gpusampler.SamplerError as e:
        outcome = {"error": e.code.name, "gpu": e.gpu, "decoder": e.decoder}
print(json.dumps(outcome))
"""

# Run in a child on the test fakes: device 0's decoder read fails, once or
# for good (DECODER_FAILURE), while GPU samples keep coming; prints what
# each of four calls gave.
DECODER_FAILING_CHILD = """
import ctypes, json, os, gpusampler

nvml = ctypes.CDLL("libnvidia-ml.so.1")
nvml.fake_nvml_push_sample.argtypes = [ctypes.c_int32, ctypes.c_int32,
                                       ctypes.c_uint64, ctypes.c_uint32]
ctypes.CDLL("libcuda.so.1").fake_cuda_set_device_count(1)
device = nvml.fake_nvml_add_device(b"0000:01:00.0")
stamp = [1000]
def push(type, values):
    for value in values:
        stamp[0] += 1
        nvml.fake_nvml_push_sample(device, type, stamp[0], value)
push(1, range(0, 5))
push(4, [50, 51, 52])
if os.environ["DECODER_FAILURE"] == "lasting":
    nvml.fake_nvml_set_read_result(device, 4, 999)
else:
    nvml.fake_nvml_queue_read(device, 4, 999, 0, None, 0)
outcomes = []
with gpusampler.Sampler() as s:
    for call in range(4):
        push(1, [10 * call, 10 * call + 1] if call else [])
        try:
            gpu, decoder = s.metrics(0)
            outcomes.append({"gpu": gpu, "decoder": decoder})
        except gpusampler.SamplerError as e:
            outcomes.append({"error": e.code.name, "gpu": e.gpu,
                             "decoder": e.decoder})
print(json.dumps(outcomes))
"""

# Run in a child on the stand-in library's third_read_late play: a thread is
# inside its third call (300 ms) when the main thread forks. The forked
# child reports whether it inherited the lock held, what the sampler made
# before the fork does, and whether a new one polls; a child that hangs is
# killed.
FORKING_CHILD = """
import json, os, sys, threading, time, gpusampler

sampler = gpusampler.Sampler()
third = threading.Event()
def poll():
    for call in range(3):
        if call == 2:
            third.set()
        sampler.metrics(0)
thread = threading.Thread(target=poll)
thread.start()
third.wait()
# Only the third call takes the lock from now on, for 300 ms.
deadline = time.monotonic() + 10
while not sampler._busy and time.monotonic() < deadline:
    time.sleep(0.001)
held = sampler._busy
reader, writer = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(reader)
    # As the fork left it: only a lock held then shows the fault.
    os.write(writer, json.dumps({"held": held}).encode()
             + b"\\n")
    try:
        sampler.metrics(0)
        outcome = {"inherited": "answered"}
    except gpusampler.GpuSamplerError as e:
        outcome = {"inherited": type(e).__name__, "message": str(e)}
    sampler.close()
    with gpusampler.Sampler() as fresh:
        outcome["fresh"] = fresh.metrics(1)
    os.write(writer, json.dumps(outcome).encode())
    os._exit(0)
os.close(writer)
deadline = time.monotonic() + 10
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        break
    time.sleep(0.01)
report = os.read(reader, 65536).decode()
thread.join()
outcome = {"inherited": "hung"}
for line in report.splitlines():
    outcome.update(json.loads(line))
outcome["parent"] = sampler.metrics(1)
print(json.dumps(outcome))
"""

# Run in a child: prints "header", then polls device 1, which has no
# decoder sampling: its failure makes the library write its line.
STDOUT_CHILD = """
import contextlib, io, json, logging, os, sys, gpusampler
records = []
handler = logging.Handler()
handler.emit = records.append
logging.getLogger("gpusampler").addHandler(handler)
# File descriptor 1 is a pipe of this process's own while the calls run.
reader, writer = os.pipe()
saved = os.dup(1)
os.dup2(writer, 1)
with gpusampler.Sampler() as s:
    if sys.argv[1] == "stdout":
        s.diagnostics_to_stdout()
    outcome = {"samples": None}
    try:
        s.metrics(1)
    except gpusampler.SamplerError as error:
        outcome["metrics"] = type(error).__name__
    got = s.samples(1)
    outcome["samples"] = [len(got.gpu) > 0, len(got.decoder),
                          got.decoder_result.name]
os.dup2(saved, 1)
os.close(writer)
written = os.read(reader, 65536).decode()
outcome.update(fd1=written.splitlines(),
               records=[(r.name, r.levelname, r.getMessage())
                        for r in records])
print(json.dumps(outcome))
"""


# Run in a child on the test fakes: four threads poll one sampler while
# the main thread feeds device 0 a numbered sample at a time; prints every
# value that was fed and every value that a thread got.
THREADS_CHILD = """
import ctypes, json, threading, gpusampler

nvml = ctypes.CDLL("libnvidia-ml.so.1")
nvml.fake_nvml_push_sample.argtypes = [ctypes.c_int32, ctypes.c_int32,
                                       ctypes.c_uint64, ctypes.c_uint32]
ctypes.CDLL("libcuda.so.1").fake_cuda_set_device_count(1)
device = nvml.fake_nvml_add_device(b"0000:01:00.0")
nvml.fake_nvml_set_ring_capacity(device, 1, 100000)
gpusampler._ROOM = 8
sampler = gpusampler.Sampler()
fed, got, done = [], [], threading.Event()
def poll():
    mine = []
    while not done.is_set():
        mine += sampler.metrics(0)[0]
    mine += sampler.metrics(0)[0]
    got.append(mine)
threads = [threading.Thread(target=poll) for _ in range(4)]
for thread in threads:
    thread.start()
for stamp in range(1, 3001):
    nvml.fake_nvml_push_sample(device, 1, stamp, stamp % 101)
    fed.append(stamp % 101)
done.set()
for thread in threads:
    thread.join()
sampler.close()
print(json.dumps({"fed": sorted(fed),
                  "got": sorted(sum(got, [])),
                  "threads": len(got)}))
"""

# Run in a child on the stand-in library's every_read_held play (each call
# waits in the library until it is released): 20 times, something
# interrupts or races a metrics() call while it is in the library; the mode
# (argv[1]) names what. Prints what each run saw and
# the stand-in's count of misuses (a call on a disposed sampler, a dispose
# during a call).
CLOSING_CHILD = """
import ctypes, gc, json, os, signal, sys, threading, time, gpusampler

mode = sys.argv[1]
stand_in = ctypes.CDLL(os.environ["GPUSAMPLER_LIBRARY"])
runs = []


class Closer:
    # Garbage in a cycle, so that only the cyclic GC runs its finaliser.
    def __init__(self, sampler, seen):
        self.cycle, self.sampler, self.seen = self, sampler, seen

    def __del__(self):
        self.seen["busy"] = self.sampler._busy
        self.sampler.close()


def close(sampler, seen):
    seen["busy"] = sampler._busy
    sampler.close()
    seen["busy after close"] = sampler._busy


def poll(sampler, seen):
    seen["busy"] = sampler._busy
    try:
        sampler.metrics(0)
        seen["poll"] = "answered"
    except gpusampler.GpuSamplerError as error:
        seen["poll"] = type(error).__name__


def collect(sampler, seen):
    gc.disable()
    Closer(sampler, seen)
    return gc.collect


for run in range(20):
    sampler = gpusampler.Sampler()
    seen = {}
    if mode.startswith("finaliser"):
        action = collect(sampler, seen)
    elif mode == "signal handler polls":
        action = lambda: poll(sampler, seen)
    else:
        action = lambda: close(sampler, seen)
    # The trigger waits until the call is in the library, then acts in
    # its own thread or sends the signal whose handler acts.
    if "another thread" in mode:
        act = action
    else:
        number = (signal.SIGTERM if mode.startswith("SIGTERM")
                  else signal.SIGALRM)
        signal.signal(number, lambda *_: action())
        act = lambda: os.kill(os.getpid(), number)

    def trigger():
        while not sampler._busy:
            time.sleep(0.001)
        act()
        stand_in.FaultyReleaseRead()

    timer = threading.Thread(target=trigger)
    timer.start()
    disposed = stand_in.FaultyDisposals()
    got = sampler.metrics(0)
    timer.join()
    gc.enable()
    outcome = dict(seen, got=got, closed=sampler.closed,
                   disposed=stand_in.FaultyDisposals() - disposed)
    if not sampler.closed:
        stand_in.FaultyReleaseRead()  # for the next call, which reaches it
    try:
        sampler.metrics(0)
        outcome["next call"] = "answered"
    except gpusampler.GpuSamplerError as error:
        outcome["next call"] = type(error).__name__
    sampler.close()
    runs.append(outcome)
print(json.dumps({"runs": runs, "misuses": stand_in.FaultyMisuses()}))
"""

# Run in a child: a storm of KeyboardInterrupts, a signal every 0.2 ms
# while the main thread polls, raised wherever the module's code is; then
# another thread polls, and the interpreter exits with the sampler open
# (its finaliser runs at exit).
STORM_CHILD = """
import json, os, signal, threading, gpusampler

sampler = gpusampler.Sampler()
package_dir = os.path.dirname(gpusampler.__file__)
raised = 0

def interrupt(number, frame):
    # Only inside the module's own code: the loop below is never hit.
    global raised
    if (raised < 300
            and os.path.dirname(frame.f_code.co_filename) == package_dir):
        raised += 1
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
while raised < 300:
    try:
        sampler.metrics(0)
        sampler.memory_percent(1)
    except KeyboardInterrupt:
        pass
signal.setitimer(signal.ITIMER_REAL, 0)
got = []
thread = threading.Thread(target=lambda: got.append(sampler.metrics(1)))
thread.start()
thread.join(10)
print(json.dumps({"interrupts": raised, "other thread": bool(got)}))
"""


def run_child(module_dir, script=CHILD, timeout=60, arguments=(),
              raw=False, **environment):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("GPUSAMPLER_")
           and key != "PYTHONUNBUFFERED"}
    env["PYTHONPATH"] = module_dir
    env.update(environment)
    done = subprocess.run([sys.executable, "-c", script, *arguments],
                          env=env, capture_output=True, text=True,
                          timeout=timeout, check=True)
    if raw:
        return done.stdout
    return json.loads(done.stdout.strip().splitlines()[-1])


def poll_in_worker(cuda):
    """A pool's task: polls `cuda` with a sampler of the worker's own."""
    with Sampler() as sampler:
        return sampler.metrics(cuda)


class IntLike:
    """An integer type that is not int, as numpy's are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Polling(unittest.TestCase):
    def setUp(self):
        self.sampler = Sampler()
        self.addCleanup(self.sampler.close)

    def test_polls_give_percentages_and_memory(self):
        for device in (0, 1):
            first_gpu, _ = self.sampler.metrics(device)
            self.assertTrue(first_gpu,
                            "the first call returns the driver's history")
            for _ in range(3):
                gpu, decoder = self.sampler.metrics(device)
                for value in gpu + decoder:
                    self.assertIsInstance(value, int)
                    self.assertTrue(0 <= value <= 100, value)
                memory = self.sampler.memory_percent(device)
                self.assertIsInstance(memory, float)
                self.assertTrue(0 < memory <= 100, memory)

    def test_history_longer_than_the_arrays_comes_whole(self):
        self.addCleanup(setattr, gpusampler, "_ROOM", gpusampler._ROOM)
        gpusampler._ROOM = 8
        small = Sampler()
        self.addCleanup(small.close)
        gpu, decoder = small.metrics(0)
        self.assertGreater(len(gpu), 8,
                           "calls again while an array comes back full")
        for value in gpu + decoder:
            self.assertTrue(0 <= value <= 100, value)

    def test_unknown_ordinal_raises_with_its_code(self):
        for device in (2, 7, -1):
            for call in (self.sampler.metrics, self.sampler.memory_percent):
                with self.subTest(device=device, call=call.__name__):
                    with self.assertRaises(SamplerError) as raised:
                        call(device)
                    error = raised.exception
                    self.assertIs(error.code,
                                  SamplerResult.UNKNOWN_CUDA_DEVICE)
                    self.assertEqual(error.cuda, device)
                    self.assertEqual((error.gpu, error.decoder), ([], []))
                    self.assertIn(
                        f"CUDA device {device}: UNKNOWN_CUDA_DEVICE (1)",
                        str(error))
        self.sampler.metrics(0)  # still usable

    def test_close_twice_then_calls_refused(self):
        with Sampler() as sampler:
            sampler.metrics(0)
        sampler.close()
        for call in (sampler.metrics, sampler.memory_percent):
            with self.subTest(call=call.__name__):
                with self.assertRaises(SamplerClosedError) as raised:
                    call(0)
                self.assertIsInstance(raised.exception, ValueError)

    def test_copies_and_pickles_are_refused(self):
        # A copy would share the library's handle: its close would free
        # what the original still uses.
        refusals = {"copy": copy.copy, "deepcopy": copy.deepcopy,
                    "pickle": pickle.dumps}
        for name, duplicate in refusals.items():
            with self.subTest(way=name):
                with self.assertRaises(TypeError):
                    duplicate(self.sampler)
                self.assertTrue(self.sampler.memory_percent(0) > 0)
        self.sampler.close()
        with self.assertRaises(TypeError):
            copy.copy(self.sampler)

    def test_version_is_the_build_s(self):
        if BUILT_VERSION is None:
            self.assertEqual(gpusampler.__version__, "0+unknown")
        else:
            self.assertEqual(gpusampler.__version__, BUILT_VERSION)


class DevicesAndSamples(unittest.TestCase):
    def setUp(self):
        self.sampler = Sampler()
        self.addCleanup(self.sampler.close)

    def test_devices_are_named(self):
        sampler = self.sampler
        self.assertEqual(sampler.device_count(), 2)
        self.assertEqual(gpusampler.library_version()[:2], (1, 1))
        bus_ids = [sampler.bus_id(cuda) for cuda in range(2)]
        # CUDA's default order is fastest first: the simulator's faster GPU
        # is on the later bus.
        self.assertEqual(bus_ids, ["0000:11:00.0", "0000:10:00.0"])
        uuids = [sampler.uuid(IntLike(cuda)) for cuda in range(2)]
        for uuid in uuids:
            self.assertRegex(uuid, r"^GPU-[0-9a-f-]{36}$")
        self.assertNotEqual(uuids[0], uuids[1])
        for cuda in range(2):
            used, total = sampler.memory_bytes(cuda)
            self.assertTrue(0 < used <= total)
            self.assertAlmostEqual(used * 100 / total,
                                   sampler.memory_percent(cuda), delta=0.01)
        for call in (sampler.bus_id, sampler.uuid, sampler.memory_bytes,
                     sampler.samples):
            with self.subTest(call=call.__name__):
                with self.assertRaises(gpusampler.UnknownCudaDeviceError):
                    call(2)
                with self.assertRaises(TypeError):
                    call(True)

    def test_samples_come_once_oldest_first_sharing_the_cursors(self):
        sampler = self.sampler
        first = sampler.samples(0)
        self.assertIs(first.decoder_result, SamplerResult.SUCCESS)
        self.assertGreater(len(first.gpu), 8)
        for stream in (first.gpu, first.decoder):
            stamps = [sample.timestamp_us for sample in stream]
            self.assertEqual(stamps, sorted(set(stamps)))
            for sample in stream:
                self.assertIsInstance(sample, gpusampler.Sample)
                self.assertTrue(0 <= sample.value <= 100)
        # metrics() takes up where samples() stopped, and the reverse.
        gpu, _ = sampler.metrics(0)
        later = sampler.samples(0)
        self.assertLessEqual(len(gpu) + len(later.gpu), 3)
        if later.gpu:
            self.assertGreater(later.gpu[0].timestamp_us,
                               first.gpu[-1].timestamp_us)

    def test_a_small_room_drains_the_same_samples(self):
        self.addCleanup(setattr, gpusampler, "_ROOM", gpusampler._ROOM)
        gpusampler._ROOM = 2
        small = Sampler()
        self.addCleanup(small.close)
        drained = small.samples(0)
        gpusampler._ROOM = 256
        whole = Sampler()
        self.addCleanup(whole.close)
        # Both samplers see the same history of the simulated device, over
        # the span both hold: the driver's ring may let its oldest sample
        # go, or take a new one, between the two reads.
        seen = whole.samples(0)
        first = max(drained.gpu[0].timestamp_us, seen.gpu[0].timestamp_us)
        last = min(drained.gpu[-1].timestamp_us, seen.gpu[-1].timestamp_us)

        def span(samples):
            return [s for s in samples if first <= s.timestamp_us <= last]
        self.assertGreater(len(span(drained.gpu)), 2)
        self.assertEqual(span(drained.gpu), span(seen.gpu))

    def test_closed_sampler_refuses_the_new_calls(self):
        sampler = Sampler()
        sampler.close()
        for call in (sampler.device_count, lambda: sampler.uuid(0),
                     lambda: sampler.samples(0),
                     sampler.diagnostics_to_stdout):
            with self.assertRaises(SamplerClosedError):
                call()


class Ordinals(unittest.TestCase):
    # Each would wrap to another 32-bit ordinal on its way to the library.
    OUTSIDE_INT32 = {
        "2**31, wraps to -2**31": 2**31,
        "2**32, wraps to device 0": 2**32,
        "2**32 + 1, wraps to device 1": 2**32 + 1,
        "-2**31 - 1, wraps to 2**31 - 1": -2**31 - 1,
        "2**64, wraps to device 0": 2**64,
        "IntLike(2**32), wraps to device 0": IntLike(2**32),
    }
    # bool is an int to Python, but True is no device's name.
    WRONG_TYPES = {"str": "0", "float": 0.0, "None": None, "bytes": b"0",
                   "True": True, "False": False}

    def test_ordinal_outside_int32_never_reaches_the_library(self):
        for name, ordinal in self.OUTSIDE_INT32.items():
            with self.subTest(ordinal=name), Sampler() as sampler:
                for call in (sampler.metrics, sampler.memory_percent):
                    with self.assertRaises(SamplerError) as raised:
                        call(ordinal)
                    self.assertIs(raised.exception.code,
                                  SamplerResult.UNKNOWN_CUDA_DEVICE)
                    self.assertEqual(raised.exception.cuda,
                                     ordinal.__index__())
                # The devices' histories are still whole: nothing read
                # them in between.
                for device in (0, 1):
                    gpu, _ = sampler.metrics(device)
                    self.assertGreater(len(gpu), 20, f"device {device}")

    def test_integer_types_other_than_int_are_ordinals(self):
        with Sampler() as sampler:
            gpu, _ = sampler.metrics(IntLike(0))
            self.assertTrue(gpu)
            self.assertTrue(0 < sampler.memory_percent(IntLike(1)) <= 100)

    def test_wrong_type_raises_type_error_naming_the_parameter(self):
        with Sampler() as sampler:
            for name, value in self.WRONG_TYPES.items():
                for call in (sampler.metrics, sampler.memory_percent):
                    with self.subTest(value=name, call=call.__name__):
                        with self.assertRaises(TypeError) as raised:
                            call(value)
                        self.assertEqual(
                            str(raised.exception),
                            f"{call.__name__}() argument 'cuda' must be an "
                            f"int (a CUDA device ordinal), not "
                            f"{type(value).__name__}")
            sampler.metrics(0)  # still usable


class Failures(unittest.TestCase):
    module_dir = os.path.dirname(PACKAGE_DIR)
    library_dir = os.path.dirname(LIBRARY)

    def test_device_without_decoder_keeps_memory(self):
        # The settings name devices in PCI order: the first on the bus is
        # the default machine's slower, which CUDA numbers 1.
        outcome = run_child(self.module_dir, GPUSAMPLER_SIM_NO_DECODER="0",
                            LD_LIBRARY_PATH=f"{SIMULATOR_DIR}:"
                                            f"{self.library_dir}")
        self.assertEqual(outcome["metrics"], "METRIC_NOT_SUPPORTED")
        self.assertTrue(0 < outcome["memory"] <= 100)

    def test_failure_while_draining_raises_with_what_came(self):
        outcome = run_child(self.module_dir, FAILING_CHILD,
                            LD_LIBRARY_PATH=f"{FAKES_DIR}:{self.library_dir}")
        self.assertEqual(outcome, {"error": "FAILURE", "gpu": list(range(8)),
                                   "decoder": []})

    def test_failed_decoder_read_raises_at_once_with_the_gpu_samples(self):
        # The GPU samples of the failed call come with its error; the next
        # call reads afresh, so none is lost and none is held back.
        cases = {
            "once": [
                {"error": "FAILURE", "gpu": [0, 1, 2, 3, 4], "decoder": []},
                {"gpu": [10, 11], "decoder": [50, 51, 52]},
                {"gpu": [20, 21], "decoder": []},
                {"gpu": [30, 31], "decoder": []}],
            "lasting": [
                {"error": "FAILURE", "gpu": [0, 1, 2, 3, 4], "decoder": []},
                {"error": "FAILURE", "gpu": [10, 11], "decoder": []},
                {"error": "FAILURE", "gpu": [20, 21], "decoder": []},
                {"error": "FAILURE", "gpu": [30, 31], "decoder": []}],
        }
        for failure, expected in cases.items():
            with self.subTest(failure=failure):
                outcome = run_child(
                    self.module_dir, DECODER_FAILING_CHILD,
                    DECODER_FAILURE=failure,
                    LD_LIBRARY_PATH=f"{FAKES_DIR}:{self.library_dir}")
                self.assertEqual(outcome, expected)

    def test_faulty_library_raises_instead_of_reading_on(self):
        # A library that breaks its contract on device 1: the call fails
        # with FAILURE in bounded time, and never reads past the arrays.
        room = gpusampler._ROOM
        cases = {
            "full_arrays@1": "it still filled the arrays after",
            "gpu_count_above_room@1":
                f"it gave a GPU count of {room + 1} for an array of {room}",
            "counts_unwritten@1":
                f"it gave a GPU count of {0xFFFFFFFF} for an array of {room}",
        }
        for fault, message in cases.items():
            with self.subTest(fault=fault):
                outcome = run_child(
                    self.module_dir, timeout=15,
                    GPUSAMPLER_LIBRARY=FAULTY_LIBRARY,
                    FAULTY_GPUSAMPLER=fault, LD_LIBRARY_PATH=SIMULATOR_DIR)
                self.assertEqual(outcome["metrics"], "FAILURE")
                self.assertIn(f"GetMetrics for CUDA device 1: FAILURE (4), "
                              f"a fault of the library: {message}",
                              outcome["message"])
                if fault == "full_arrays@1":
                    self.assertGreater(len(outcome["gpu"]), room)
                else:
                    self.assertEqual(outcome["gpu"], [])


class Errors(unittest.TestCase):
    module_dir = os.path.dirname(PACKAGE_DIR)

    # Each error as the package raises it, and what must survive pickling.
    ERRORS = {
        "SamplerError with samples": SamplerError(
            "GetMetrics", 1, SamplerResult.FAILURE, [1, 2], [3]),
        "SamplerError with a detail": SamplerError(
            "GetMetrics", 2**40, SamplerResult.UNKNOWN_CUDA_DEVICE,
            detail="no such CUDA ordinal: outside the 32-bit range"),
        "SamplerError with a code the enum lacks": SamplerError(
            "GetUsedMemoryPercent", 0, 7),
        "NVML_UNINITIALIZED": SamplerError(
            "GetMetrics", 0, SamplerResult.NVML_UNINITIALIZED),
        "NVML_DEVICE_NOT_FOUND": SamplerError(
            "GetMetrics", 0, SamplerResult.NVML_DEVICE_NOT_FOUND),
        "METRIC_NOT_SUPPORTED": SamplerError(
            "GetMetrics", 1, SamplerResult.METRIC_NOT_SUPPORTED, [4, 5]),
        "ReentrantCallError": gpusampler.ReentrantCallError(),
        "LibraryTooOldError": gpusampler.LibraryTooOldError(
            "/lib/libgpusampler.so.1", 10000),
        "DriverNotFoundError": DriverNotFoundError(
            "libnvidia-ml.so.1", OSError("cannot open shared object file")),
        "LibraryLoadError": LibraryLoadError("/no/libgpusampler.so.1",
                                             "no such file"),
        "MissingExportError": MissingExportError("/lib.so", ["GetMetrics"]),
        "SamplerClosedError": SamplerClosedError(),
        "ForkedSamplerError": ForkedSamplerError(),
    }
    ATTRIBUTES = ("call", "cuda", "code", "gpu", "decoder", "module", "path",
                  "symbols")

    def test_every_error_derives_from_the_package_s_base(self):
        classes = [getattr(gpusampler, name) for name in gpusampler.__all__
                   if inspect.isclass(getattr(gpusampler, name))
                   and issubclass(getattr(gpusampler, name), BaseException)]
        for error in classes:
            self.assertTrue(issubclass(error, GpuSamplerError), error)
        # The pickling table holds each of them.
        self.assertEqual(set(classes), {GpuSamplerError} | {
            type(error) for error in self.ERRORS.values()})
        for error in (DriverNotFoundError, LibraryLoadError,
                      MissingExportError):
            self.assertTrue(issubclass(error, OSError), error)

    def test_each_result_code_has_its_subclass(self):
        subclasses = {
            SamplerResult.UNKNOWN_CUDA_DEVICE:
                gpusampler.UnknownCudaDeviceError,
            SamplerResult.NVML_UNINITIALIZED:
                gpusampler.NvmlUninitializedError,
            SamplerResult.NVML_DEVICE_NOT_FOUND:
                gpusampler.NvmlDeviceNotFoundError,
            SamplerResult.FAILURE: gpusampler.SamplerFailureError,
            SamplerResult.METRIC_NOT_SUPPORTED:
                gpusampler.MetricNotSupportedError,
            7: SamplerError,
        }
        for code, subclass in subclasses.items():
            with self.subTest(code=code):
                for given in (code, int(code)):
                    error = SamplerError("GetMetrics", 0, given)
                    self.assertIs(type(error), subclass)
                    self.assertEqual(error.code, code)
                    # The subclass made directly is the same error.
                    again = subclass("GetMetrics", 0, given)
                    self.assertEqual(str(again), str(error))
        with Sampler() as sampler:
            with self.assertRaises(gpusampler.UnknownCudaDeviceError):
                sampler.memory_percent(9)

    def test_every_error_survives_pickling(self):
        for name, error in self.ERRORS.items():
            with self.subTest(error=name):
                copy = pickle.loads(pickle.dumps(error))
                self.assertIs(type(copy), type(error))
                self.assertEqual(str(copy), str(error))
                for attribute in self.ATTRIBUTES:
                    self.assertEqual(getattr(copy, attribute, None),
                                     getattr(error, attribute, None),
                                     attribute)
        code = pickle.loads(pickle.dumps(self.ERRORS["SamplerError with "
                                                     "samples"])).code
        self.assertIs(code, SamplerResult.FAILURE)

    def test_worker_s_error_reaches_the_pool_s_parent(self):
        for method in ("spawn", "fork"):
            with self.subTest(start=method):
                context = multiprocessing.get_context(method)
                with concurrent.futures.ProcessPoolExecutor(
                        1, mp_context=context) as pool:
                    future = pool.submit(poll_in_worker, 7)
                    with self.assertRaises(SamplerError) as raised:
                        future.result(timeout=60)
                    gpu, _ = pool.submit(poll_in_worker, 0).result(60)
                self.assertIs(raised.exception.code,
                              SamplerResult.UNKNOWN_CUDA_DEVICE)
                self.assertEqual(raised.exception.cuda, 7)
                self.assertTrue(gpu)

    def test_code_the_enum_lacks_comes_as_its_number(self):
        script = """
import json, gpusampler
outcome = {}
with gpusampler.Sampler() as s:
    for call in (s.metrics, s.memory_percent):
        try:
            call(0)
        except gpusampler.SamplerError as e:
            outcome[call.__name__] = [type(e.code).__name__, e.code, str(e)]
print(json.dumps(outcome))
"""
        outcome = run_child(self.module_dir, script,
                            GPUSAMPLER_LIBRARY=FAULTY_LIBRARY,
                            FAULTY_GPUSAMPLER="unknown_result",
                            LD_LIBRARY_PATH=SIMULATOR_DIR)
        self.assertEqual(outcome, {
            "metrics": ["int", 7, "GetMetrics for CUDA device 0: result "
                                  "(7), an unknown result code"],
            "memory_percent": ["int", 7, "GetUsedMemoryPercent for CUDA "
                                         "device 0: result (7), an unknown "
                                         "result code"]})


class Concurrency(unittest.TestCase):
    module_dir = os.path.dirname(PACKAGE_DIR)
    library_dir = os.path.dirname(LIBRARY)

    def test_threads_on_one_sampler_get_each_sample_once(self):
        outcome = run_child(self.module_dir, THREADS_CHILD, timeout=120,
                            LD_LIBRARY_PATH=f"{FAKES_DIR}:{self.library_dir}")
        self.assertEqual(outcome["threads"], 4)
        self.assertEqual(len(outcome["got"]), len(outcome["fed"]))
        self.assertEqual(outcome["got"], outcome["fed"])

    def test_fork_while_a_thread_is_inside_a_call(self):
        # The child inherits the sampler's lock as the thread held it.
        outcome = run_child(self.module_dir, FORKING_CHILD, timeout=60,
                            GPUSAMPLER_LIBRARY=FAULTY_LIBRARY,
                            FAULTY_GPUSAMPLER="third_read_late",
                            LD_LIBRARY_PATH=SIMULATOR_DIR)
        self.assertTrue(outcome["held"], "the fork came too late to show "
                                         "the fault")
        self.assertEqual(outcome["inherited"], "ForkedSamplerError")
        self.assertIn("Create a new Sampler in the child",
                      outcome["message"])
        self.assertEqual(outcome["fresh"], [[10, 20, 30], [40, 60]])
        self.assertEqual(outcome["parent"], [[10, 20, 30], [40, 60]])


class Closing(unittest.TestCase):
    """close() never waits: from a signal handler, a finaliser or another
    thread it returns at once, and the call in progress disposes of the
    sampler as it returns."""
    module_dir = os.path.dirname(PACKAGE_DIR)
    CLOSERS = ("signal handler closes", "SIGTERM handler closes",
               "finaliser closes", "finaliser in another thread closes",
               "another thread closes")

    def run_twenty(self, mode):
        outcome = run_child(self.module_dir, CLOSING_CHILD, timeout=60,
                            arguments=[mode],
                            GPUSAMPLER_LIBRARY=FAULTY_LIBRARY,
                            FAULTY_GPUSAMPLER="every_read_held",
                            LD_LIBRARY_PATH=SIMULATOR_DIR)
        self.assertEqual(len(outcome["runs"]), 20)
        self.assertEqual(outcome["misuses"], 0,
                         "the library's sampler was used after its "
                         "dispose, or disposed of during a call")
        return outcome["runs"]

    def test_close_during_a_call_takes_effect_as_it_returns(self):
        for mode in self.CLOSERS:
            with self.subTest(mode=mode):
                for run in self.run_twenty(mode):
                    self.assertTrue(run["busy"], "came too late to show "
                                                 "the fault")
                    if "busy after close" in run:
                        self.assertTrue(run["busy after close"],
                                        "close() waited for the call")
                    self.assertEqual(run["got"], [[10, 20, 30], [40, 60]])
                    self.assertTrue(run["closed"])
                    self.assertEqual(run["disposed"], 1)
                    self.assertEqual(run["next call"], "SamplerClosedError")

    def test_poll_from_a_signal_handler_is_refused_not_hung(self):
        for run in self.run_twenty("signal handler polls"):
            self.assertTrue(run["busy"])
            self.assertEqual(run["poll"], "ReentrantCallError")
            self.assertEqual(run["got"], [[10, 20, 30], [40, 60]])
            self.assertFalse(run["closed"])
            self.assertEqual(run["next call"], "answered")

    def test_interrupt_storm_then_exit(self):
        for _ in range(20):
            outcome = run_child(self.module_dir, STORM_CHILD, timeout=30,
                                LD_LIBRARY_PATH=f"{SIMULATOR_DIR}:"
                                f"{os.path.dirname(LIBRARY)}")
            self.assertEqual(outcome, {"interrupts": 300,
                                       "other thread": True})

    def test_finaliser_never_waits_for_the_lock(self):
        # A lock held by another thread, as an interrupt between its
        # acquire and its release could leave it.
        script = (
            "import gc, threading, gpusampler\n"
            "sampler = gpusampler.Sampler()\n"
            "held, done = threading.Event(), threading.Event()\n"
            "def hold(lock):\n"
            "    with lock:\n"
            "        held.set()\n"
            "        done.wait(30)\n"
            "thread = threading.Thread(target=hold, args=(sampler._lock,))\n"
            "thread.start()\n"
            "held.wait(30)\n"
            "del sampler\n"
            "gc.collect()\n"
            "done.set()\n"
            "thread.join()\n"
            "print('{\"returned\": true}')\n")
        outcome = run_child(self.module_dir, script, timeout=20,
                            LD_LIBRARY_PATH=f"{SIMULATOR_DIR}:"
                            f"{os.path.dirname(LIBRARY)}")
        self.assertEqual(outcome, {"returned": True})

    def test_state_repr_and_resource_warning(self):
        sampler = Sampler()
        self.assertFalse(sampler.closed)
        self.assertRegex(repr(sampler), r"^<gpusampler\.Sampler open, ")
        sampler.close()
        self.assertTrue(sampler.closed)
        self.assertRegex(repr(sampler), r"^<gpusampler\.Sampler closed, ")
        with self.assertWarns(ResourceWarning) as warned:
            unclosed = Sampler()
            text = repr(unclosed)
            del unclosed
        self.assertIn(text, str(warned.warning))
        with warnings.catch_warnings():
            warnings.simplefilter("error", ResourceWarning)
            with Sampler():
                pass
            closed = Sampler()
            closed.close()
            del closed


class StandardOutput(unittest.TestCase):
    module_dir = os.path.dirname(PACKAGE_DIR)
    library_dir = os.path.dirname(LIBRARY)
    LINE = "Metric 4 not supported for device with CUDA num: 1"

    def test_library_s_lines_are_logged_not_written(self):
        # Device 1 has no decoder sampling: both polls write its line.
        expected = {
            "logged": ([], [("gpusampler", "WARNING", self.LINE)] * 2),
            "stdout": ([self.LINE] * 2, []),
        }
        for mode, (fd1, records) in expected.items():
            with self.subTest(mode=mode):
                outcome = run_child(
                    self.module_dir, STDOUT_CHILD,
                    arguments=["stdout" if mode == "stdout" else "log"],
                    GPUSAMPLER_SIM_NO_DECODER="0",
                    LD_LIBRARY_PATH=f"{SIMULATOR_DIR}:{self.library_dir}")
                self.assertEqual(outcome["metrics"], "MetricNotSupportedError")
                self.assertEqual(outcome["samples"],
                                 [True, 0, "METRIC_NOT_SUPPORTED"])
                self.assertEqual(outcome["fd1"], fd1)
                self.assertEqual([tuple(r) for r in outcome["records"]],
                                 records)


class WindowsDriver(unittest.TestCase):
    def test_driver_dlls_are_looked_for_by_full_path(self):
        system, programs = r"C:\Windows\System32", r"C:\Program Files"
        cases = {
            "nvml.dll": [r"D:\app\nvml.dll", r"C:\Windows\System32\nvml.dll",
                         r"C:\Program Files\NVIDIA Corporation\NVSMI"
                         r"\nvml.dll"],
            "nvcuda.dll": [r"D:\app\nvcuda.dll",
                           r"C:\Windows\System32\nvcuda.dll"],
        }
        for module, expected in cases.items():
            with self.subTest(module=module):
                self.assertEqual(gpusampler._driver_candidates(
                    module, r"D:\app", system, programs), expected)
        self.assertEqual(
            gpusampler._driver_candidates("nvml.dll", "", system, programs),
            cases["nvml.dll"][1:])


class Loading(unittest.TestCase):
    module_dir = os.path.dirname(PACKAGE_DIR)
    library_dir = os.path.dirname(LIBRARY)

    def test_library_named_by_environment(self):
        outcome = run_child(self.module_dir, GPUSAMPLER_LIBRARY=LIBRARY,
                            LD_LIBRARY_PATH=SIMULATOR_DIR)
        self.assertEqual((outcome["metrics"], outcome["library"]),
                         ("ok", LIBRARY))

    def test_library_beside_the_module(self):
        with tempfile.TemporaryDirectory() as folder:
            package = os.path.join(folder, "gpusampler")
            shutil.copytree(PACKAGE_DIR, package,
                            ignore=shutil.ignore_patterns(
                                "__pycache__", gpusampler.LIBRARY_NAME))
            beside = os.path.join(package, gpusampler.LIBRARY_NAME)
            shutil.copy(LIBRARY, beside)
            outcome = run_child(folder, LD_LIBRARY_PATH=SIMULATOR_DIR)
            self.assertEqual((outcome["metrics"], outcome["library"]),
                             ("ok", beside))

    def test_missing_library_is_named(self):
        missing = os.path.join(tempfile.gettempdir(), "no-such-dir",
                               "libgpusampler.so.1")
        outcome = run_child(self.module_dir, GPUSAMPLER_LIBRARY=missing,
                            LD_LIBRARY_PATH=SIMULATOR_DIR)
        self.assertEqual(outcome["error"], "LibraryLoadError")
        self.assertIn(f"gpusampler's library {missing} could not be loaded",
                      outcome["message"])
        self.assertTrue(issubclass(LibraryLoadError, OSError))

    def test_library_without_the_exports_is_named(self):
        cases = {
            "without GetUsedMemoryPercent": (
                FAULTY_WITHOUT_MEMORY, ["GetUsedMemoryPercent"]),
            "another library": (
                os.path.join(SIMULATOR_DIR, "libcuda.so.1"),
                list(gpusampler._EXPORTS)),
        }
        for name, (path, symbols) in cases.items():
            with self.subTest(library=name):
                outcome = run_child(self.module_dir, GPUSAMPLER_LIBRARY=path,
                                    LD_LIBRARY_PATH=SIMULATOR_DIR)
                self.assertEqual(
                    (outcome["error"], outcome["symbols"], outcome["message"]),
                    ("MissingExportError", symbols,
                     f"{path} is not a gpusampler library: it lacks "
                     f"{', '.join(symbols)}"))
        self.assertTrue(issubclass(MissingExportError, OSError))

    def test_older_library_is_refused_with_both_versions(self):
        outcome = run_child(self.module_dir, GPUSAMPLER_LIBRARY=FAULTY_LIBRARY,
                            FAULTY_GPUSAMPLER="old_library",
                            LD_LIBRARY_PATH=SIMULATOR_DIR)
        self.assertEqual(outcome["error"], "LibraryTooOldError")
        self.assertIn("it is gpusampler 1.0.0; this module needs 1.1.0 or "
                      "later", outcome["message"])

    def test_missing_driver_is_named(self):
        outcome = run_child(self.module_dir, LD_LIBRARY_PATH=self.library_dir)
        if "error" not in outcome:
            self.skipTest("this machine has an NVIDIA driver")
        self.assertEqual((outcome["error"], outcome["module"]),
                         ("DriverNotFoundError", "libnvidia-ml.so.1"))
        self.assertTrue(outcome["message"].startswith(
            "The NVIDIA driver is missing: libnvidia-ml.so.1 could not be "
            "loaded ("), outcome["message"])
        self.assertTrue(issubclass(DriverNotFoundError, OSError))

    @unittest.skipUnless(FROM_WHEEL, "the module is the source tree's")
    def test_installed_wheel_finds_its_own_library(self):
        self.assertNotIn("GPUSAMPLER_LIBRARY", os.environ)
        self.assertTrue(PACKAGE_DIR.startswith(sys.prefix), PACKAGE_DIR)
        self.assertNotIn(self.library_dir,
                         os.environ.get("LD_LIBRARY_PATH", ""))
        with Sampler() as sampler:
            self.assertEqual(sampler.library_path,
                             os.path.join(PACKAGE_DIR,
                                          gpusampler.LIBRARY_NAME))


class Documentation(unittest.TestCase):
    def test_every_public_name_has_a_docstring(self):
        undocumented = [] if gpusampler.__doc__ else ["gpusampler"]
        for name in gpusampler.__all__:
            value = getattr(gpusampler, name)
            if not inspect.isclass(value):
                continue  # constants: documented in the source
            members = [(name, value)] + [
                (f"{name}.{member}", attribute)
                for member, attribute in vars(value).items()
                if not member.startswith("_") or member == "__init__"]
            undocumented += [
                label for label, member in members
                if (inspect.isfunction(member) or inspect.isclass(member)
                    or isinstance(member, property))
                and not inspect.getdoc(member)]
        self.assertEqual(undocumented, [])

    def test_annotations_resolve_at_run_time(self):
        # typing.get_type_hints evaluates the annotations that the module
        # keeps as strings: each must name what this Python has.
        unresolved = []
        for name in gpusampler.__all__:
            value = getattr(gpusampler, name)
            members = [(name, value)]
            if inspect.isclass(value):
                members += [(f"{name}.{member}", attribute.fget
                             if isinstance(attribute, property)
                             else attribute)
                            for member, attribute in vars(value).items()
                            if inspect.isfunction(attribute)
                            or isinstance(attribute, property)]
            for label, member in members:
                if not (inspect.isfunction(member)
                        or inspect.isclass(member)):
                    continue
                try:
                    typing.get_type_hints(member)
                except Exception as error:
                    unresolved.append(f"{label}: {error!r}")
        self.assertEqual(unresolved, [])
        hints = typing.get_type_hints(Sampler.metrics)
        self.assertEqual(hints["cuda"], typing.SupportsIndex)


if __name__ == "__main__":
    unittest.main()
