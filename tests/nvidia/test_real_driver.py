"""NVIDIA's own user-space driver (libnvidia-ml.so.1, libcuda.so.1) on a
machine without a GPU or kernel driver: every host binds it, and the
stand-ins answer as it does, but where docs/behaviour.md says why not."""
import os
import shutil
import sys
import unittest

from nvidia_support import (FAKES_DIR, PYTHON_PACKAGE_DIR,
                            REAL_DRIVER_DIR, SIMULATOR_DIR, SOURCE_DIR,
                            WORK_DIR, environment, ours, program, run)

IN_CI = os.environ.get("CI", "") == "true"

# The calls the library makes; the fakes export no others.
LIBRARY_CALLS = ("cuInit", "cuDeviceGetCount", "cuDeviceGet",
                 "cuDeviceGetPCIBusId", "nvmlInit_v2", "nvmlShutdown",
                 "nvmlDeviceGetHandleByPciBusId_v2", "nvmlDeviceGetMemoryInfo",
                 "nvmlDeviceGetSamples", "nvmlDeviceGetUUID")
# What every host says here.
NOT_RUNNING = ("the NVIDIA driver's libraries are installed but the driver "
               "is not running (NVML: Driver Not Loaded)")
# Where a stand-in may answer otherwise, and the words of docs/behaviour.md
# that say why.
FAKES_LACK_OTHER_CALLS = "**The fakes have only the library's calls.**"


def answers(driver_dir, **settings):
    """What the modules in `driver_dir` answer: {(state, call): answer}."""
    modules = [os.path.join(driver_dir, "libnvidia-ml.so.1"),
               os.path.join(driver_dir, "libcuda.so.1")]
    rc, out, err = run(ours("answers") + modules,
                       environment(driver_dir, **settings))
    if rc != 0:
        raise AssertionError("driver_answers on %s: exit %d\n%s%s"
                             % (driver_dir, rc, out, err))
    table = {}
    for line in out.splitlines():
        state, call, answer = line.split(" ", 2)
        table[(state, call)] = answer
    return table


class Answers(unittest.TestCase):
    """Before init, at init, after the failed init, at and after shutdown,
    with a made-up bus id and null arguments: NVIDIA's answers, the
    simulator's (playing a machine with the libraries but no kernel driver)
    and the fakes' (their init scripted to fail as NVIDIA's does)."""

    @classmethod
    def setUpClass(cls):
        cls.real = answers(REAL_DRIVER_DIR)
        cls.simulator = answers(SIMULATOR_DIR,
                                GPUSAMPLER_SIM_NO_KERNEL_DRIVER=1)
        cls.fakes = answers(FAKES_DIR)
        with open(os.path.join(SOURCE_DIR, "docs", "behaviour.md"),
                  encoding="utf-8") as file:
            cls.behaviour = file.read()
        width = max(len(s) + len(c) for s, c in cls.real) + 2
        print("\n%-*s %-18s %-18s %s" % (width, "state call", "real",
                                         "simulator", "fakes"),
              file=sys.stderr)
        for key, answer in cls.real.items():
            print("%-*s %-18s %-18s %s" % (width, " ".join(key), answer,
                                           cls.simulator.get(key),
                                           cls.fakes.get(key)),
                  file=sys.stderr)

    def test_real_answers_as_observed(self):
        # What the stand-ins are held to: the leg runs where it should.
        self.assertEqual(self.real[("init", "cuInit(0)")], "100")
        self.assertEqual(self.real[("init", "nvmlInit_v2()")], "9")
        self.assertEqual(self.real[("before-init", "nvmlShutdown()")], "0")

    def test_simulator_answers_as_the_real_libraries(self):
        self.assertEqual(set(self.simulator), set(self.real))
        for key, answer in self.real.items():
            with self.subTest(" ".join(key)):
                self.assertEqual(self.simulator[key], answer)

    def test_fakes_answer_as_the_real_libraries(self):
        self.assertIn(FAKES_LACK_OTHER_CALLS, self.behaviour)
        self.assertEqual(set(self.fakes), set(self.real))
        for key, answer in self.real.items():
            with self.subTest(" ".join(key)):
                call = key[1].split("(")[0]
                if self.fakes[key] == "absent" and call not in LIBRARY_CALLS:
                    continue  # FAKES_LACK_OTHER_CALLS
                self.assertEqual(self.fakes[key], answer)


class Loading(unittest.TestCase):
    """Each host, run on NVIDIA's libraries with every import bound at
    load: it binds them, finds no device, and says so."""

    def test_library(self):
        rc, out, err = run(ours("real_host"),
                           environment(REAL_DRIVER_DIR))
        self.assertEqual((rc, err), (0, ""), out)
        self.assertEqual(out, "GetDeviceCount 0 (0)\n" + "".join(
            "device %s: GetMetrics 1, GetMetricsBounded 1, "
            "GetUsedMemoryPercent 1, GetSamplesBounded 1 (gpu 1, decoder 1), "
            "GetDeviceBusId 1, GetDeviceUuid 1, GetMemoryBytes 1, "
            "nothing written\n" % ordinal
            for ordinal in ("0", "1", "7", "2147483647", "-1")))

    def test_gpusampler_watch(self):
        rc, out, err = run(ours("watch") + ["--count", "1",
                                            "--interval", "0.1"],
                           environment(REAL_DRIVER_DIR))
        self.assertEqual((rc, out), (1, ""), err)
        self.assertEqual(err, "gpusampler-watch: no CUDA devices found: " +
                         NOT_RUNNING + "; cuInit 100, nvmlInit_v2 9\n")

    def test_python_package(self):
        script = (
            "import gpusampler\n"
            "print(gpusampler.driver_status())\n"
            "with gpusampler.Sampler() as sampler:\n"
            "    try:\n"
            "        sampler.metrics(0)\n"
            "    except gpusampler.SamplerError as error:\n"
            "        print(error.code.name)\n"
            "        print(error)\n")
        rc, out, err = run([sys.executable, "-c", script],
                           environment(REAL_DRIVER_DIR,
                                       PYTHONPATH=PYTHON_PACKAGE_DIR))
        status = (NOT_RUNNING + "; cuInit 100, nvmlInit_v2 9")
        self.assertEqual((rc, out), (0, (
            status + "\nUNKNOWN_CUDA_DEVICE\nGetMetrics for CUDA device 0: "
            "UNKNOWN_CUDA_DEVICE (1), no such CUDA ordinal, or the CUDA "
            "driver gave no bus id for it; no CUDA device was found: " +
            status + "\n")),
            err)

    def test_dotnet_binding(self):
        dotnet = program("dotnet")
        if not dotnet:
            if IN_CI:
                self.fail("the .NET SDK (dotnet) is missing "
                          "(CI runs every test)")
            self.skipTest("the .NET SDK (dotnet) is missing")
        # The README's example and the binding's project, copied beside
        # each other as in the sources, so that their builds stay here; a
        # data folder of its own (dotnet run keeps its builds there).
        shutil.rmtree(WORK_DIR, ignore_errors=True)
        bindings = os.path.join(WORK_DIR, "bindings")
        shutil.copytree(os.path.join(SOURCE_DIR, "bindings", "examples"),
                        os.path.join(bindings, "examples"))
        shutil.copytree(os.path.join(SOURCE_DIR, "bindings", "dotnet"),
                        os.path.join(bindings, "dotnet"),
                        ignore=shutil.ignore_patterns("bin", "obj"))
        data = os.path.join(WORK_DIR, "dotnet-data")
        os.makedirs(data)
        rc, out, err = run(
            [dotnet, "run", os.path.join(bindings, "examples", "Poll.cs")],
            environment(REAL_DRIVER_DIR, XDG_DATA_HOME=data,
                        DOTNET_CLI_TELEMETRY_OPTOUT=1, DOTNET_NOLOGO=1),
            timeout=280)
        self.assertEqual((rc, out), (1, ""), err)
        self.assertIn("UnknownCudaDevice (1), no such CUDA ordinal, or the "
                      "CUDA driver gave no bus id for it; no CUDA device was "
                      "found: " + NOT_RUNNING + "; cuInit 100, nvmlInit_v2 9",
                      err)


if __name__ == "__main__":
    unittest.main()
