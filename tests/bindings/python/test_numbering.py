"""CUDA's ordinals through the Python module: ordinal N's samples and memory
are those of the device that CUDA calls N, under each order and a few
values of CUDA_VISIBLE_DEVICES, held to the simulator's record, which names
devices by bus id."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import gpusampler

LIBRARY = os.environ.get("GPUSAMPLER_TEST_LIBRARY", "")
SIMULATOR_DIR = os.environ.get("GPUSAMPLER_TEST_SIMULATOR_DIR", "")
# The child imports the module that this run imported: the source tree's,
# which loads the library from the search path, or the one installed in
# the venv, which loads its own.
MODULE_DIR = os.path.dirname(os.path.dirname(gpusampler.__file__))
SEARCH_PATH = f"{SIMULATOR_DIR}:{os.path.dirname(LIBRARY)}"

# The child asks CUDA, as a host may, which bus id each ordinal has, and
# NVML what that device's memory is.
CHILD = """
import ctypes, json, struct, sys
import gpusampler

class Memory(ctypes.Structure):
    _fields_ = [("total", ctypes.c_ulonglong), ("free", ctypes.c_ulonglong),
                ("used", ctypes.c_ulonglong)]

def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]

cuda = ctypes.CDLL("libcuda.so.1")
nvml = ctypes.CDLL("libnvidia-ml.so.1")
rounds = int(sys.argv[1])
with gpusampler.Sampler() as sampler:
    count = ctypes.c_int()
    assert cuda.cuDeviceGetCount(ctypes.byref(count)) == 0
    devices = []
    for ordinal in range(count.value):
        device = ctypes.c_int()
        bus = ctypes.create_string_buffer(96)
        assert cuda.cuDeviceGet(ctypes.byref(device), ordinal) == 0
        assert cuda.cuDeviceGetPCIBusId(bus, 96, device) == 0
        handle = ctypes.c_void_p()
        assert nvml.nvmlDeviceGetHandleByPciBusId_v2(
            bus, ctypes.byref(handle)) == 0
        devices.append({"bus": bus.value.decode(), "handle": handle,
                        "gpu": [], "decoder": [], "memory": []})
    for round in range(rounds):
        for ordinal, d in enumerate(devices):
            gpu, decoder = sampler.metrics(ordinal)
            # The record counts from the first memory query on.
            if round > 0:
                d["gpu"] += gpu
                d["decoder"] += decoder
        for ordinal, d in enumerate(devices):
            memory = Memory()
            assert nvml.nvmlDeviceGetMemoryInfo(
                d["handle"], ctypes.byref(memory)) == 0
            share = f32(f32(memory.used) / f32(memory.total))
            d["memory"].append([sampler.memory_percent(ordinal),
                                f32(share * 100.0)])
for d in devices:
    del d["handle"]
print(json.dumps({"module": gpusampler.__file__, "devices": devices}))
"""

# CUDA_DEVICE_ORDER, CUDA_VISIBLE_DEVICES (None: unset) and the bus ids of
# CUDA's ordinals on a three-device machine whose second device on the bus
# is the fastest, then the third.
CASES = {
    "fastest_first": (None, None,
                      ["0000:11:00.0", "0000:12:00.0", "0000:10:00.0"]),
    "by_bus_id": ("PCI_BUS_ID", None,
                  ["0000:10:00.0", "0000:11:00.0", "0000:12:00.0"]),
    "visible_reordered": (None, "2,0", ["0000:10:00.0", "0000:11:00.0"]),
    "visible_by_bus_until_invalid": ("PCI_BUS_ID", "2,x,0",
                                     ["0000:12:00.0"]),
}


def read_record(path):
    made = {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            fields = dict(word.split("=", 1) for word in line.split())
            made[(fields["bus"], fields["stream"])] = (int(fields["made"]),
                                                       int(fields["sum"]))
    return made


@unittest.skipUnless(LIBRARY and SIMULATOR_DIR,
                     "run by ctest, which names the build")
class CudaNumbering(unittest.TestCase):
    def test_each_ordinal_reads_the_device_cuda_calls_so(self):
        for name, (order, visible, buses) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                record = os.path.join(work, "record.txt")
                env = {k: v for k, v in os.environ.items()
                       if not k.startswith(("GPUSAMPLER_SIM_",
                                            "GPUSAMPLER_LIBRARY"))
                       and k not in ("CUDA_DEVICE_ORDER",
                                     "CUDA_VISIBLE_DEVICES")}
                env.update({
                    "PYTHONPATH": MODULE_DIR,
                    "LD_LIBRARY_PATH": SEARCH_PATH,
                    "GPUSAMPLER_SIM_DEVICES": "3",
                    "GPUSAMPLER_SIM_STEP_US": "100000",
                    "GPUSAMPLER_SIM_RECORD": record})
                if order is not None:
                    env["CUDA_DEVICE_ORDER"] = order
                if visible is not None:
                    env["CUDA_VISIBLE_DEVICES"] = visible
                done = subprocess.run([sys.executable, "-c", CHILD, "30"],
                                      env=env, capture_output=True,
                                      text=True, timeout=60, check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                got = json.loads(done.stdout)
                self.assertEqual(got["module"], gpusampler.__file__,
                                 "the module that the run provides")
                devices = got["devices"]
                self.assertEqual([d["bus"] for d in devices], buses)
                made = read_record(record)
                self.assertEqual(len(made), 6,
                                 "both streams of every device")
                for d in devices:
                    for stream in ("gpu", "decoder"):
                        self.assertEqual((len(d[stream]), sum(d[stream])),
                                         made[(d["bus"], stream)],
                                         "%s %s" % (d["bus"], stream))
                    for share, nvml_share in d["memory"]:
                        self.assertEqual(share, nvml_share, d["bus"])
                hidden = {bus for bus, _ in made} - set(buses)
                for bus in hidden:
                    self.assertEqual(made[(bus, "gpu")][0], 0, bus)


if __name__ == "__main__":
    unittest.main()
