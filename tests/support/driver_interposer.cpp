// The vendor entry points, defined again in the test program so that the
// library's calls land here first (the program's symbols come first in the
// loader's search) and are passed on to the fake driver: allocations made
// inside the driver are thereby told apart from the library's.
#include <dlfcn.h>

#include <atomic>

#include "allocation_counter.h"
#include "vendor/cuda_api.h"
#include "vendor/nvml_api.h"

namespace {

std::atomic<uint64_t> gCalls{0};

template <typename Fn>
Fn Next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

uint64_t InterposedDriverCalls() { return gCalls.load(); }

// Marks the call as the driver's, then passes it on to the fake.
#define ENTER_DRIVER(name) \
  DriverScope scope;       \
  ++gCalls;                \
  static auto next = Next<decltype(&name)>(#name)

extern "C" {

CUresult cuInit(unsigned int flags) {
  ENTER_DRIVER(cuInit);
  return next(flags);
}
CUresult cuDeviceGetCount(int *count) {
  ENTER_DRIVER(cuDeviceGetCount);
  return next(count);
}
CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  ENTER_DRIVER(cuDeviceGet);
  return next(device, ordinal);
}
CUresult cuDeviceGetPCIBusId(char *pciBusId, int len, CUdevice dev) {
  ENTER_DRIVER(cuDeviceGetPCIBusId);
  return next(pciBusId, len, dev);
}
nvmlReturn_t nvmlInit_v2(void) {
  ENTER_DRIVER(nvmlInit_v2);
  return next();
}
nvmlReturn_t nvmlShutdown(void) {
  ENTER_DRIVER(nvmlShutdown);
  return next();
}
nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char *pciBusId,
                                              nvmlDevice_t *device) {
  ENTER_DRIVER(nvmlDeviceGetHandleByPciBusId_v2);
  return next(pciBusId, device);
}
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device,
                                     nvmlMemory_t *memory) {
  ENTER_DRIVER(nvmlDeviceGetMemoryInfo);
  return next(device, memory);
}
nvmlReturn_t nvmlDeviceGetSamples(nvmlDevice_t device, nvmlSamplingType_t type,
                                  unsigned long long lastSeenTimeStamp,
                                  nvmlValueType_t *sampleValType,
                                  unsigned int *sampleCount,
                                  nvmlSample_t *samples) {
  ENTER_DRIVER(nvmlDeviceGetSamples);
  return next(device, type, lastSeenTimeStamp, sampleValType, sampleCount,
              samples);
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid,
                               unsigned int length) {
  ENTER_DRIVER(nvmlDeviceGetUUID);
  return next(device, uuid, length);
}

}  // extern "C"
