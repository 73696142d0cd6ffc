"""Polls CUDA device 0 once a second, three times."""
import sys
import time

from gpusampler import GpuSamplerError, Sampler

try:
    with Sampler() as sampler:
        for _ in range(3):
            gpu, decoder = sampler.metrics(0)
            memory = sampler.memory_percent(0)
            print(f"{len(gpu)} GPU samples, {len(decoder)} decoder samples, memory {memory:.1f}%")
            time.sleep(1)
except GpuSamplerError as error:
    sys.exit(error)
