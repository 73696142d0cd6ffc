"""NVIDIA's Python binding, pynvml (from the fetched python3-pynvml, used in
place), and the gpusampler package read one simulated machine in one
process: the same samples, each exactly once, and the same memory share,
under every driver reading, on a frozen and on a stepped clock. CUDA's
ordinals (fastest first) are bridged to NVML by bus id, as the library
does."""
import json
import re
import sys
import unittest

from nvidia_support import (PYNVML_DIR, PYTHON_PACKAGE_DIR, SIMULATOR_DIR,
                            environment, program, run)

READINGS = ("ring", "available", "unordered", "available-unordered")
# Frozen: every call sees the same moment. Stepped: each call for samples
# moves time on by 20 ms, an eighth of the time between two samples.
CLOCKS = {"frozen": "0", "stepped": "20000"}
ROUNDS = 60

CHILD = """
import ctypes, json, struct, sys
import gpusampler, pynvml

def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]

def pynvml_samples(handle, kind, cursor):
    try:
        return pynvml.nvmlDeviceGetSamples(handle, kind, cursor)[1]
    except pynvml.NVMLError as error:
        if error.value == pynvml.NVML_ERROR_NOT_FOUND:  # nothing new
            return []
        raise

rounds = int(sys.argv[1])
cuda = ctypes.CDLL("libcuda.so.1")
with gpusampler.Sampler() as sampler:
    pynvml.nvmlInit()
    count = ctypes.c_int()
    assert cuda.cuDeviceGetCount(ctypes.byref(count)) == 0
    devices = []
    for ordinal in range(count.value):
        device = ctypes.c_int()
        bus = ctypes.create_string_buffer(96)
        assert cuda.cuDeviceGet(ctypes.byref(device), ordinal) == 0
        assert cuda.cuDeviceGetPCIBusId(bus, 96, device) == 0
        handle = pynvml.nvmlDeviceGetHandleByPciBusId(bus.value)
        mine = {1: [], 4: []}
        theirs = {1: {}, 4: {}}
        memory = []
        for _ in range(rounds):
            gpu, decoder = sampler.metrics(ordinal)
            mine[1] += gpu
            mine[4] += decoder
            for kind in (1, 4):
                cursor = max(theirs[kind], default=0)
                for sample in pynvml_samples(handle, kind, cursor):
                    theirs[kind].setdefault(sample.timeStamp, []).append(
                        sample.sampleValue.uiVal)
            info = pynvml.nvmlDeviceGetMemoryInfo(handle)
            memory.append([sampler.memory_percent(ordinal),
                           f32(f32(f32(info.used) / f32(info.total)) * 100.0)])
        devices.append({"bus": bus.value.decode(), "memory": memory,
                        "streams": {str(kind): {
                            "gpusampler": mine[kind],
                            "pynvml": sorted(theirs[kind].items())}
                            for kind in (1, 4)}})
    pynvml.nvmlShutdown()
print(json.dumps(devices))
"""


DESCRIBE = """
import json, pynvml
pynvml.nvmlInit()
devices = []
for index in range(pynvml.nvmlDeviceGetCount()):
    handle = pynvml.nvmlDeviceGetHandleByIndex(index)
    pci = pynvml.nvmlDeviceGetPciInfo(handle)
    devices.append({"name": pynvml.nvmlDeviceGetName(handle),
                    "uuid": pynvml.nvmlDeviceGetUUID(handle),
                    "bus": pci.busId, "legacy": pci.busIdLegacy,
                    "vendor": pci.pciDeviceId & 0xffff})
try:
    pynvml.nvmlDeviceGetHandleByIndex(len(devices))
    beyond = None
except pynvml.NVMLError as error:
    beyond = str(error)
version = pynvml.nvmlSystemGetDriverVersion()
pynvml.nvmlShutdown()
print(json.dumps({"devices": devices, "version": version, "beyond": beyond}))
"""


def watch_identities(env):
    """What gpusampler-watch's Prometheus format names each device."""
    rc, out, err = run([program("watch"), "--simulate", "--count", "1",
                        "--interval", "0.1", "--format", "prometheus"], env)
    if rc != 0:
        raise AssertionError(err)
    found = {}
    for line in out.splitlines():
        if line.startswith("gpusampler_device_info{"):
            labels = dict(re.findall(r'(\w+)="([^"]*)"', line))
            found[labels["pci_bus_id"]] = (labels["name"], labels["uuid"])
    return found


class Describes(unittest.TestCase):
    def test_pynvml_and_the_tool_name_each_device_alike(self):
        # NVML's order is the bus's, whatever CUDA's variables say.
        env = environment(SIMULATOR_DIR, PYTHONPATH=PYNVML_DIR,
                          GPUSAMPLER_SIM_DEVICES=3, CUDA_VISIBLE_DEVICES="2",
                          CUDA_DEVICE_ORDER="FASTEST_FIRST")
        rc, out, err = run([sys.executable, "-c", DESCRIBE], env)
        self.assertEqual(rc, 0, err)
        seen = json.loads(out)
        self.assertEqual([d["bus"] for d in seen["devices"]],
                         ["00000000:10:00.0", "00000000:11:00.0",
                          "00000000:12:00.0"])
        self.assertEqual([d["legacy"] for d in seen["devices"]],
                         ["0000:10:00.0", "0000:11:00.0", "0000:12:00.0"])
        self.assertEqual({d["vendor"] for d in seen["devices"]}, {0x10DE})
        self.assertEqual(len({d["uuid"] for d in seen["devices"]}), 3)
        self.assertEqual(seen["beyond"], "Invalid Argument")
        self.assertEqual(seen["version"], "535.309.01")
        # The tool knows devices by CUDA's bus id text, NVML's legacy form.
        tool = watch_identities(environment(SIMULATOR_DIR,
                                            GPUSAMPLER_SIM_DEVICES=3))
        self.assertEqual(tool, {d["legacy"]: (d["name"], d["uuid"])
                                for d in seen["devices"]})


class SameMachine(unittest.TestCase):
    def read(self, reading, step):
        env = environment(
            SIMULATOR_DIR, PYTHONPATH=PYTHON_PACKAGE_DIR + ":" + PYNVML_DIR,
            GPUSAMPLER_SIM_DEVICES=3, GPUSAMPLER_SIM_DRIVER=reading,
            GPUSAMPLER_SIM_STEP_US=step,
            GPUSAMPLER_SIM_START_US=1700000000000000)
        rc, out, err = run([sys.executable, "-c", CHILD, str(ROUNDS)], env)
        self.assertEqual(rc, 0, err)
        return json.loads(out)

    def test_same_samples_each_once_and_same_memory(self):
        for reading in READINGS:
            for clock, step in CLOCKS.items():
                with self.subTest(reading=reading, clock=clock):
                    self.check(self.read(reading, step), step == "0")

    def check(self, devices, frozen):
        # CUDA numbers the default machine's devices fastest first.
        self.assertEqual([d["bus"] for d in devices],
                         ["0000:11:00.0", "0000:12:00.0", "0000:10:00.0"])
        read_any = 0
        for device in devices:
            for kind, stream in device["streams"].items():
                what = "%s, type %s" % (device["bus"], kind)
                theirs = stream["pynvml"]
                # pynvml's reads, with their cursors, saw each sample once.
                for stamp, values in theirs:
                    self.assertEqual(len(values), 1,
                                     "%s: %d twice" % (what, stamp))
                theirs = [values[0] for _, values in theirs]
                mine = stream["gpusampler"]
                read_any += len(mine)
                if frozen:
                    self.assertEqual(mine, theirs, what)
                else:
                    # pynvml reads last in each round: it may hold the
                    # samples of the few steps after gpusampler's last read.
                    self.assertEqual(mine, theirs[:len(mine)], what)
                    self.assertLessEqual(len(theirs) - len(mine), 1, what)
            for share, nvml_share in device["memory"]:
                self.assertEqual(share, nvml_share, device["bus"])
        self.assertGreater(read_any, 0)


if __name__ == "__main__":
    unittest.main()
