"""The Python module's cost per call, beside its peers, in one process.

    bench.py [--calls N] [--repeats R]

Run by bench/python/run.sh, which builds the library and the benchmarks'
instant fake driver (bench/fake) and puts them, the module and NVIDIA's
pynvml where this process finds them. All three sides poll CUDA device 0
of the same fake driver, whose every read returns the same number of new
samples per stream (0, 1, 16, 100), so the driver's cost is the same for
each:

- module: gpusampler's Sampler.metrics(0) and memory_percent(0);
- bare ctypes: GetMetricsBounded and GetUsedMemoryPercent called by hand
  through ctypes, the fastest way it knows (no argtypes, every argument
  made once, the values turned into lists in one step), with the result
  checked as a correct host must;
- pynvml: nvmlDeviceGetSamples for GPU and decoder samples from the
  cursor, NVMLError_NotFound taken as none, the values into lists and the
  cursor moved; nvmlDeviceGetMemoryInfo and used / total in percent.

pynvml finds the fake through a small shim: its library is the fake
driver already loaded, and nvmlInit's nvmlInitWithFlags, which the fake
lacks, is the fake's nvmlInit_v2.

Each figure is the best of R runs of N calls, in microseconds per call;
the runs of the three sides take turns, so that a busy machine slows each
alike. Prints a Markdown table and whether the goals are met: at most
0.8 us per metrics poll and 0.4 us per memory read over the bare call, and
ahead of pynvml on every figure.
"""

from __future__ import annotations

import argparse
import array
import ctypes
import os
import timeit
from typing import Callable

import gpusampler
import pynvml

SAMPLES = (0, 1, 16, 100)
GPU, DECODER = 1, 4  # NVML's sampling types
ROOM = 128
GOALS = {"metrics": 0.8, "memory": 0.4}


def module_side(
        sampler: gpusampler.Sampler) -> dict[str, Callable[[], object]]:
    return {"metrics": lambda: sampler.metrics(0),
            "memory": lambda: sampler.memory_percent(0)}


def bare_side(library: ctypes.CDLL) -> dict[str, Callable[[], object]]:
    library.CreateSampler.restype = ctypes.c_void_p
    handle = ctypes.c_void_p(library.CreateSampler())
    get_metrics = library["GetMetricsBounded"]
    get_memory = library["GetUsedMemoryPercent"]
    gpu = array.array("I", bytes(4 * ROOM))
    decoder = array.array("I", bytes(4 * ROOM))
    counts = array.array("I", (0, 0))
    gpu_c = (ctypes.c_uint32 * ROOM).from_buffer(gpu)
    decoder_c = (ctypes.c_uint32 * ROOM).from_buffer(decoder)
    counts_c = (ctypes.c_uint32 * 2).from_buffer(counts)
    gpu_count_p = ctypes.byref(counts_c, 0)
    decoder_count_p = ctypes.byref(counts_c, 4)
    memory = ctypes.c_float()
    memory_p = ctypes.byref(memory)

    def metrics() -> object:
        if get_metrics(handle, 0, gpu_c, ROOM, gpu_count_p, decoder_c, ROOM,
                       decoder_count_p):
            raise RuntimeError("GetMetricsBounded failed")
        return gpu[:counts[0]].tolist(), decoder[:counts[1]].tolist()

    def memory_percent() -> object:
        if get_memory(handle, 0, memory_p):
            raise RuntimeError("GetUsedMemoryPercent failed")
        return memory.value

    return {"metrics": metrics, "memory": memory_percent}


def pynvml_side(fake: ctypes.CDLL) -> dict[str, Callable[[], object]]:
    # The shim: pynvml takes the fake already loaded as NVML, and its init
    # call as the fake's.
    pynvml.nvmlLib = fake
    pynvml._nvmlGetFunctionPointer_cache["nvmlInitWithFlags"] = \
        lambda flags: fake.nvmlInit_v2()
    pynvml.nvmlInit()
    device = pynvml.nvmlDeviceGetHandleByPciBusId(b"0000:01:00.0")
    cursors = {GPU: 0, DECODER: 0}

    def read(kind: int) -> list[int]:
        try:
            _, samples = pynvml.nvmlDeviceGetSamples(device, kind,
                                                     cursors[kind])
        except pynvml.NVMLError_NotFound:
            return []
        if samples:
            cursors[kind] = samples[-1].timeStamp
        return [sample.sampleValue.uiVal for sample in samples]

    def metrics() -> object:
        return read(GPU), read(DECODER)

    def memory_percent() -> object:
        memory = pynvml.nvmlDeviceGetMemoryInfo(device)
        return memory.used / memory.total * 100

    return {"metrics": metrics, "memory": memory_percent}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=50)
    arguments = parser.parse_args()

    fake = ctypes.CDLL("libnvidia-ml.so.1")
    library = ctypes.CDLL(os.environ["GPUSAMPLER_LIBRARY"])
    sampler = gpusampler.Sampler()
    sides = {"module": module_side(sampler), "bare ctypes": bare_side(library),
             "pynvml": pynvml_side(fake)}

    rows = []
    met = True
    for samples in SAMPLES:
        fake.bench_fake_set_new_samples(samples)
        for figure in ("metrics", "memory"):
            answers = [side[figure]() for side in sides.values()]
            if figure == "metrics":
                lengths = {(len(gpu), len(decoder))  # type: ignore
                           for gpu, decoder in answers}
                if lengths != {(samples, samples)}:
                    raise SystemExit(f"the sides disagree at {samples} "
                                     f"samples: {lengths}")
            best = {name: float("inf") for name in sides}
            for _ in range(arguments.repeats):
                for name, side in sides.items():
                    took = timeit.timeit(side[figure], number=arguments.calls)
                    best[name] = min(best[name], took / arguments.calls * 1e6)
            over = best["module"] - best["bare ctypes"]
            ahead = best["module"] < best["pynvml"]
            within = over <= GOALS[figure]
            met = met and ahead and within
            rows.append(f"| {figure} | {samples} | {best['module']:.2f} | "
                        f"{best['bare ctypes']:.2f} | {best['pynvml']:.2f} | "
                        f"{over:+.2f} (goal {GOALS[figure]}) | "
                        f"{'yes' if ahead else 'NO'} |")
    sampler.close()
    print("| figure | samples per stream | module | bare ctypes | pynvml | "
          "module over bare | ahead of pynvml |")
    print("|---|---:|---:|---:|---:|---:|---|")
    print("\n".join(rows))
    print(f"\nµs per call, best of {arguments.repeats} runs of "
          f"{arguments.calls} calls. Goals {'met' if met else 'MISSED'}.")


if __name__ == "__main__":
    main()
