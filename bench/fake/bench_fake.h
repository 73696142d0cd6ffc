// Control side of the benchmark's fake NVML and CUDA driver modules. They
// answer from memory at once, with no locks and no bookkeeping, so that
// what is measured is the caller's own work.
#ifndef GPUSAMPLER_BENCH_FAKE_H
#define GPUSAMPLER_BENCH_FAKE_H

#include <stdint.h>

#define BENCH_FAKE_API __attribute__((visibility("default")))

// Records NVML keeps per sampling type: the answer of every sizing call.
#define BENCH_FAKE_RING_CAPACITY 100u

#ifdef __cplusplus
extern "C" {
#endif

// CUDA devices counted from now on; each has the bus id "0000:XX:00.0"
// (XX = ordinal + 1 in hex), which the fake NVML accepts. Default 1, at
// most 255.
BENCH_FAKE_API void bench_fake_set_device_count(int32_t count);

// Samples every read of either stream of any device returns, from the same
// preloaded values each time, with the timestamps that follow the cursor
// passed (cursor + 1, + 2, ...). 0 answers 6 (not
// found), as an idle GPU does. Default 0, at most the ring capacity.
BENCH_FAKE_API void bench_fake_set_new_samples(uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
