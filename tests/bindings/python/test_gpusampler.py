"""The Python module against the simulated driver (two devices).

ctest runs `python3 -m unittest` here with the module on PYTHONPATH, the
simulator and the library on LD_LIBRARY_PATH (a folder with only its
runtime file, libgpusampler.so.1), and GPUSAMPLER_TEST_LIBRARY,
GPUSAMPLER_TEST_SIMULATOR_DIR and GPUSAMPLER_TEST_FAKES_DIR naming the
built files. Cases that need
another environment (the loader reads its search path once) run a child
interpreter.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import gpusampler
from gpusampler import DriverNotFoundError, Sampler, SamplerError, SamplerResult

LIBRARY = os.environ["GPUSAMPLER_TEST_LIBRARY"]
SIMULATOR_DIR = os.environ["GPUSAMPLER_TEST_SIMULATOR_DIR"]
FAKES_DIR = os.environ["GPUSAMPLER_TEST_FAKES_DIR"]
MODULE = gpusampler.__file__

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
            outcome = {"metrics": e.code.name}
        outcome["memory"] = memory
        outcome["library"] = s._lib._name
except OSError as e:
    outcome = {"error": type(e).__name__, "message": str(e),
               "module": getattr(e, "module", None)}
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
    gpu, _ = s.metrics(0)
print(json.dumps({"gpu": gpu}))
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
            outcomes.append({"error": e.code.name})
print(json.dumps(outcomes))
"""


def run_child(module_dir, script=CHILD, **environment):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("GPUSAMPLER_")}
    env["PYTHONPATH"] = module_dir
    env.update(environment)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=60, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


class Polling(unittest.TestCase):
    def setUp(self):
        self.sampler = Sampler()
        self.addCleanup(self.sampler.close)

    def test_polls_give_percentages_and_memory(self):
        for device in (0, 1):
            first_gpu, _ = self.sampler.metrics(device)
            self.assertTrue(first_gpu, "the first call returns the driver's history")
            for _ in range(3):
                gpu, decoder = self.sampler.metrics(device)
                for value in gpu + decoder:
                    self.assertIsInstance(value, int)
                    self.assertTrue(0 <= value <= 100, value)
                memory = self.sampler.memory_percent(device)
                self.assertTrue(0 < memory <= 100, memory)

    def test_history_longer_than_the_arrays_comes_whole(self):
        self.addCleanup(setattr, gpusampler, "_ROOM", gpusampler._ROOM)
        gpusampler._ROOM = 8
        small = Sampler()
        self.addCleanup(small.close)
        gpu, decoder = small.metrics(0)
        self.assertGreater(len(gpu), 8, "calls again while an array comes back full")
        for value in gpu + decoder:
            self.assertTrue(0 <= value <= 100, value)

    def test_unknown_ordinal_raises_with_its_code(self):
        for device in (2, 7, -1):
            for call in (self.sampler.metrics, self.sampler.memory_percent):
                with self.subTest(device=device, call=call.__name__):
                    with self.assertRaises(SamplerError) as raised:
                        call(device)
                    self.assertIs(raised.exception.code, SamplerResult.UNKNOWN_CUDA_DEVICE)
                    self.assertEqual(raised.exception.cuda, device)
                    self.assertIn(f"CUDA device {device}: UNKNOWN_CUDA_DEVICE (1)",
                                  str(raised.exception))
        self.sampler.metrics(0)  # still usable

    def test_close_twice_then_calls_refused(self):
        with Sampler() as sampler:
            sampler.metrics(0)
        sampler.close()
        with self.assertRaises(ValueError):
            sampler.metrics(0)
        with self.assertRaises(ValueError):
            sampler.memory_percent(0)


class Environments(unittest.TestCase):
    module_dir = os.path.dirname(MODULE)
    library_dir = os.path.dirname(LIBRARY)

    def test_device_without_decoder_keeps_memory(self):
        outcome = run_child(self.module_dir, GPUSAMPLER_SIM_NO_DECODER="1",
                            LD_LIBRARY_PATH=f"{SIMULATOR_DIR}:{self.library_dir}")
        self.assertEqual(outcome["metrics"], "METRIC_NOT_SUPPORTED")
        self.assertTrue(0 < outcome["memory"] <= 100)

    def test_failure_while_draining_keeps_what_came(self):
        outcome = run_child(self.module_dir, FAILING_CHILD,
                            LD_LIBRARY_PATH=f"{FAKES_DIR}:{self.library_dir}")
        self.assertEqual(outcome["gpu"], list(range(8)))

    def test_failed_decoder_read_keeps_the_gpu_samples(self):
        # The GPU samples read before the failure come back; the failure
        # is raised by the next call, which reads nothing, so none is lost.
        failed = {"error": "FAILURE"}
        cases = {
            "once": [{"gpu": [0, 1, 2, 3, 4], "decoder": []}, failed,
                     {"gpu": [10, 11, 20, 21], "decoder": [50, 51, 52]},
                     {"gpu": [30, 31], "decoder": []}],
            "lasting": [{"gpu": [0, 1, 2, 3, 4], "decoder": []}, failed,
                        {"gpu": [10, 11, 20, 21], "decoder": []}, failed],
        }
        for failure, expected in cases.items():
            with self.subTest(failure=failure):
                outcome = run_child(self.module_dir, DECODER_FAILING_CHILD,
                                    DECODER_FAILURE=failure,
                                    LD_LIBRARY_PATH=f"{FAKES_DIR}:{self.library_dir}")
                self.assertEqual(outcome, expected)

    def test_library_named_by_environment(self):
        outcome = run_child(self.module_dir, GPUSAMPLER_LIBRARY=LIBRARY,
                            LD_LIBRARY_PATH=SIMULATOR_DIR)
        self.assertEqual((outcome["metrics"], outcome["library"]), ("ok", LIBRARY))

    def test_library_beside_the_module(self):
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(MODULE, folder)
            shutil.copy(LIBRARY, os.path.join(folder, gpusampler.LIBRARY_NAME))
            outcome = run_child(folder, LD_LIBRARY_PATH=SIMULATOR_DIR)
            self.assertEqual(outcome["library"], os.path.join(folder, gpusampler.LIBRARY_NAME))
            self.assertEqual(outcome["metrics"], "ok")

    def test_missing_library_is_named(self):
        missing = os.path.join(tempfile.gettempdir(), "no-such-dir", "libgpusampler.so.1")
        outcome = run_child(self.module_dir, GPUSAMPLER_LIBRARY=missing,
                            LD_LIBRARY_PATH=SIMULATOR_DIR)
        self.assertEqual(outcome["error"], "OSError")
        self.assertIn(f"gpusampler's library {missing} could not be loaded", outcome["message"])

    def test_missing_driver_is_named(self):
        outcome = run_child(self.module_dir, LD_LIBRARY_PATH=self.library_dir)
        if "error" not in outcome:
            self.skipTest("this machine has an NVIDIA driver")
        self.assertEqual((outcome["error"], outcome["module"]),
                         ("DriverNotFoundError", "libnvidia-ml.so.1"))
        self.assertTrue(outcome["message"].startswith(
            "The NVIDIA driver is missing: libnvidia-ml.so.1 could not be loaded ("),
            outcome["message"])
        self.assertTrue(issubclass(DriverNotFoundError, OSError))


if __name__ == "__main__":
    unittest.main()
