"""The Python module against the simulated driver (two devices).

ctest runs `python3 -m unittest` here twice: once with the source tree's
module on PYTHONPATH and the library on LD_LIBRARY_PATH (a folder with only
its runtime file, libgpusampler.so.1), once in a fresh venv where the wheel
is installed and only the simulator is on LD_LIBRARY_PATH
(GPUSAMPLER_TEST_WHEEL=1). GPUSAMPLER_TEST_LIBRARY,
GPUSAMPLER_TEST_SIMULATOR_DIR, GPUSAMPLER_TEST_FAKES_DIR,
GPUSAMPLER_TEST_FAULTY_LIBRARY and GPUSAMPLER_TEST_FAULTY_WITHOUT_MEMORY
name the built files. Cases that need another
environment (the loader reads its search path once) run a child
interpreter.
"""

import inspect
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import gpusampler
from gpusampler import (DriverNotFoundError, MissingExportError, Sampler,
                        SamplerError, SamplerResult)

LIBRARY = os.environ["GPUSAMPLER_TEST_LIBRARY"]
SIMULATOR_DIR = os.environ["GPUSAMPLER_TEST_SIMULATOR_DIR"]
FAKES_DIR = os.environ["GPUSAMPLER_TEST_FAKES_DIR"]
FAULTY_LIBRARY = os.environ["GPUSAMPLER_TEST_FAULTY_LIBRARY"]
FAULTY_WITHOUT_MEMORY = os.environ["GPUSAMPLER_TEST_FAULTY_WITHOUT_MEMORY"]
FROM_WHEEL = os.environ.get("GPUSAMPLER_TEST_WHEEL") == "1"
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


def run_child(module_dir, script=CHILD, timeout=60, **environment):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("GPUSAMPLER_")}
    env["PYTHONPATH"] = module_dir
    env.update(environment)
    done = subprocess.run([sys.executable, "-c", script], env=env,
                          capture_output=True, text=True, timeout=timeout,
                          check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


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
        with self.assertRaises(ValueError):
            sampler.metrics(0)
        with self.assertRaises(ValueError):
            sampler.memory_percent(0)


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
    WRONG_TYPES = {"str": "0", "float": 0.0, "None": None, "bytes": b"0"}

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
            os.mkdir(package)
            shutil.copy(gpusampler.__file__, package)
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
        self.assertEqual(outcome["error"], "OSError")
        self.assertIn(f"gpusampler's library {missing} could not be loaded",
                      outcome["message"])

    def test_library_without_the_exports_is_named(self):
        cases = {
            "without GetUsedMemoryPercent": (
                FAULTY_WITHOUT_MEMORY, ["GetUsedMemoryPercent"]),
            "another library": (
                os.path.join(SIMULATOR_DIR, "libcuda.so.1"),
                ["CreateSampler", "DisposeSampler", "GetMetricsBounded",
                 "GetUsedMemoryPercent"]),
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


if __name__ == "__main__":
    unittest.main()
