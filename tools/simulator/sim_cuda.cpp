// Simulated CUDA driver module (libcuda.so.1 / nvcuda.dll): the devices of
// the simulated machine as CUDA numbers them, fastest first unless
// CUDA_DEVICE_ORDER=PCI_BUS_ID, and only those CUDA_VISIBLE_DEVICES lists.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "sim_machine.h"
#include "vendor/cuda_api.h"

namespace {

constexpr CUresult kInvalidValue = 1;
constexpr CUresult kNotInitialized = 3;
constexpr CUresult kNoDevice = 100;
constexpr CUresult kInvalidDevice = 101;

struct CudaSim {
  std::mutex mutex;
  int deviceCount = -1;                 // -1 until a cuInit succeeded
  int pciPlace[sim::kMaxDevices] = {};  // by CUDA ordinal
};

CudaSim &State() {
  static CudaSim state;
  return state;
}

}  // namespace

extern "C" {

// As the real driver does on a machine without a working device: answers
// 100, and every other call then answers 3 (not initialised).
SIM_EXPORT CUresult cuInit(unsigned int flags) {
  if (flags != 0) return kInvalidValue;
  CudaSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.deviceCount = -1;
  sim::Settings settings;
  if (!sim::CheckedSettings(&settings)) return kInvalidValue;
  if (settings.noKernelDriver) return kNoDevice;
  int count =
      sim::NumberDevicesForCuda(settings, getenv("CUDA_DEVICE_ORDER"),
                                getenv("CUDA_VISIBLE_DEVICES"), s.pciPlace);
  if (count == 0) return kNoDevice;
  s.deviceCount = count;
  return CUDA_SUCCESS;
}

SIM_EXPORT CUresult cuDeviceGetCount(int *count) {
  CudaSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.deviceCount < 0) return kNotInitialized;
  if (count == nullptr) return kInvalidValue;
  *count = s.deviceCount;
  return CUDA_SUCCESS;
}

SIM_EXPORT CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  CudaSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.deviceCount < 0) return kNotInitialized;
  if (device == nullptr) return kInvalidValue;
  if (ordinal < 0 || ordinal >= s.deviceCount) return kInvalidDevice;
  *device = ordinal;
  return CUDA_SUCCESS;
}

SIM_EXPORT CUresult cuDeviceGetPCIBusId(char *pciBusId, int len, CUdevice dev) {
  CudaSim &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.deviceCount < 0) return kNotInitialized;
  if (pciBusId == nullptr || len <= 0) return kInvalidValue;
  if (dev < 0 || dev >= s.deviceCount) return kInvalidDevice;
  sim::FormatBusId(s.pciPlace[dev], pciBusId, static_cast<size_t>(len));
  return CUDA_SUCCESS;
}

}  // extern "C"
