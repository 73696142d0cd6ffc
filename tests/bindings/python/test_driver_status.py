"""gpusampler.driver_status(), and the UNKNOWN_CUDA_DEVICE error when CUDA
found no device: why, as the simulated driver's modules answer, with the
codes of cuInit and nvmlInit_v2."""
import json
import os
import subprocess
import sys
import unittest

import gpusampler

LIBRARY = os.environ.get("GPUSAMPLER_TEST_LIBRARY", "")
SIMULATOR_DIR = os.environ.get("GPUSAMPLER_TEST_SIMULATOR_DIR", "")
FAKES_DIR = os.environ.get("GPUSAMPLER_TEST_FAKES_DIR", "")
# The child imports the module that this run imported: the source tree's,
# which loads the library from the search path, or the one installed in
# the venv, which loads its own.
MODULE_DIR = os.path.dirname(os.path.dirname(gpusampler.__file__))

CHILD = """
import json, gpusampler
status = gpusampler.driver_status()
with gpusampler.Sampler() as sampler:
    try:
        sampler.metrics(0)
        error = None
    except gpusampler.SamplerError as raised:
        error = str(raised)
print(json.dumps({"module": gpusampler.__file__, "status": status,
                  "error": error}))
"""

NOT_RUNNING = ("the NVIDIA driver's libraries are installed but the driver "
               "is not running (NVML: Driver Not Loaded)")
NO_GPU = "no NVIDIA GPU was found (CUDA: no device)"
HIDDEN = "CUDA_VISIBLE_DEVICES hides every device"
UNKNOWN = ("GetMetrics for CUDA device 0: UNKNOWN_CUDA_DEVICE (1), no such "
           "CUDA ordinal, or the CUDA driver gave no bus id for it")


def outcome(driver_dir, **settings):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("GPUSAMPLER_SIM_", "GPUSAMPLER_LIBRARY"))
           and k not in ("CUDA_DEVICE_ORDER", "CUDA_VISIBLE_DEVICES")}
    env.update({"PYTHONPATH": MODULE_DIR,
                "LD_LIBRARY_PATH": f"{driver_dir}:{os.path.dirname(LIBRARY)}"},
               **settings)
    done = subprocess.run([sys.executable, "-c", CHILD], env=env,
                          capture_output=True, text=True, timeout=60,
                          check=False)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    got = json.loads(done.stdout)
    if got.pop("module") != gpusampler.__file__:
        raise AssertionError("the child imported another module")
    return got


@unittest.skipUnless(LIBRARY and SIMULATOR_DIR,
                     "run by ctest, which names the build")
class DriverStatus(unittest.TestCase):
    def test_says_why_no_device_was_found(self):
        cases = {
            "without the kernel driver": (
                {"GPUSAMPLER_SIM_NO_KERNEL_DRIVER": "1"},
                NOT_RUNNING + "; cuInit 100, nvmlInit_v2 9"),
            "without devices": (
                {"GPUSAMPLER_SIM_DEVICES": "0"},
                NO_GPU + "; cuInit 100, nvmlInit_v2 0"),
            "every device hidden": (
                {"CUDA_VISIBLE_DEVICES": "-1"},
                HIDDEN + "; cuInit 100, nvmlInit_v2 0"),
            "an empty list": (
                {"CUDA_VISIBLE_DEVICES": ""},
                HIDDEN + "; cuInit 100, nvmlInit_v2 0"),
        }
        for name, (settings, status) in cases.items():
            with self.subTest(name):
                got = outcome(SIMULATOR_DIR, **settings)
                self.assertEqual(got["status"], status)
                self.assertEqual(got["error"], UNKNOWN
                                 + "; no CUDA device was found: " + status)

    def test_devices_found_leave_the_error_as_it_was(self):
        got = outcome(SIMULATOR_DIR, GPUSAMPLER_SIM_DEVICES="2",
                      CUDA_VISIBLE_DEVICES="5")
        self.assertEqual(got["status"],
                         HIDDEN + "; cuInit 100, nvmlInit_v2 0")
        got = outcome(SIMULATOR_DIR)
        self.assertEqual(got, {"status": "the CUDA driver started; cuInit 0, "
                                         "nvmlInit_v2 0", "error": None})

    def test_a_driver_without_the_count_call(self):
        # The tests' fakes have no nvmlDeviceGetCount_v2: their init works,
        # and CUDA counts no device.
        got = outcome(FAKES_DIR)
        self.assertEqual(got["status"], "the CUDA driver started; cuInit 0, "
                                        "nvmlInit_v2 0")
        self.assertEqual(got["error"], UNKNOWN)


if __name__ == "__main__":
    unittest.main()
