// Fake CUDA driver (libcuda.so.1) for the benchmarks.
#include <stdio.h>

#include "bench_fake.h"
#include "vendor/cuda_api.h"

namespace {
int deviceCount = 1;
}

extern "C" {

BENCH_FAKE_API void bench_fake_set_device_count(int32_t count) {
  // The bus number is ordinal + 1 in two hex digits, so 255 devices end at "ff"; one more would
  // lengthen the text, which the fake NVML refuses.
  deviceCount = count < 0 ? 0 : count > 255 ? 255 : count;
}

BENCH_FAKE_API CUresult cuInit(unsigned int) { return CUDA_SUCCESS; }

BENCH_FAKE_API CUresult cuDeviceGetCount(int *count) {
  *count = deviceCount;
  return CUDA_SUCCESS;
}

BENCH_FAKE_API CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  *device = ordinal;
  return CUDA_SUCCESS;
}

BENCH_FAKE_API CUresult cuDeviceGetPCIBusId(char *pciBusId, int len,
                                            CUdevice dev) {
  // Ordinal 9 gives "0000:0a:00.0", 12 characters and a terminator.
  snprintf(pciBusId, static_cast<size_t>(len), "0000:%02x:00.0", dev + 1);
  return CUDA_SUCCESS;
}

}  // extern "C"
