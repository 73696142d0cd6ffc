"""Reads every sample of the simulated driver through the library, as a host
of its own, and writes each as a line "BUS STREAM TIMESTAMP_US VALUE": the
truth that the tool's busy seconds are held to. The simulator makes its
samples from the clock, so this sampler sees the very samples the tool
sees. Runs until SIGTERM; each read's lines are flushed at once.

    sample_truth.py LIBRARY SIMULATOR_DIR OUTPUT
"""
import ctypes
import os
import signal
import sys
import time


class Sample(ctypes.Structure):
    _fields_ = [("timestamp_us", ctypes.c_uint64), ("value", ctypes.c_uint32)]


class Stream(ctypes.Structure):
    _fields_ = [("samples", ctypes.POINTER(Sample)), ("room", ctypes.c_uint32),
                ("count", ctypes.c_uint32), ("result", ctypes.c_int)]


ROOM = 256
stop = False


def on_term(*_):
    global stop
    stop = True


def main():
    library, simulator, output = sys.argv[1:4]
    for module in ("libnvidia-ml.so.1", "libcuda.so.1"):
        ctypes.CDLL(os.path.join(simulator, module), mode=ctypes.RTLD_GLOBAL)
    lib = ctypes.CDLL(library)
    lib.CreateSampler.restype = ctypes.c_void_p
    lib.GetDeviceCount.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32)]
    lib.GetDeviceBusId.argtypes = [ctypes.c_void_p, ctypes.c_int32,
                                   ctypes.c_char_p, ctypes.c_uint32]
    lib.GetSamplesBounded.argtypes = [ctypes.c_void_p, ctypes.c_int32,
                                      ctypes.POINTER(Stream), ctypes.POINTER(Stream)]
    sampler = lib.CreateSampler()
    count = ctypes.c_int32()
    lib.GetDeviceCount(sampler, ctypes.byref(count))
    buses = []
    for device in range(count.value):
        text = ctypes.create_string_buffer(32)
        lib.GetDeviceBusId(sampler, device, text, 32)
        buses.append(text.value.decode())
    arrays = [(Sample * ROOM)(), (Sample * ROOM)()]
    signal.signal(signal.SIGTERM, on_term)
    with open(output, "w", encoding="utf-8") as out:
        while not stop:
            for device, bus in enumerate(buses):
                streams = [Stream(arrays[0], ROOM, 0, 0), Stream(arrays[1], ROOM, 0, 0)]
                lib.GetSamplesBounded(sampler, device, ctypes.byref(streams[0]),
                                      ctypes.byref(streams[1]))
                for name, stream, array in zip(("gpu", "decoder"), streams, arrays):
                    if stream.result != 0:
                        continue
                    for i in range(stream.count):
                        out.write("%s %s %d %d\n" % (bus, name, array[i].timestamp_us,
                                                     array[i].value))
            out.flush()
            time.sleep(0.5)
    lib.DisposeSampler(ctypes.c_void_p(sampler))


main()
