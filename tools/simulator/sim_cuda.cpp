// Simulated CUDA driver module (libcuda.so.1 / nvcuda.dll): the devices of
// the simulated machine, numbered 0 up, each with its bus id.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "sim_machine.h"
#include "vendor/cuda_api.h"

namespace {

constexpr CUresult kInvalidValue = 1;
constexpr CUresult kNotInitialized = 3;
constexpr CUresult kInvalidDevice = 101;

// -1 until cuInit has read the settings.
std::atomic<int> deviceCount{-1};

}  // namespace

extern "C" {

SIM_EXPORT CUresult cuInit(unsigned int flags) {
  if (flags != 0) return kInvalidValue;
  sim::Settings settings;
  if (!sim::CheckedSettings(&settings)) return kInvalidValue;
  deviceCount = settings.deviceCount;
  return CUDA_SUCCESS;
}

SIM_EXPORT CUresult cuDeviceGetCount(int *count) {
  if (count == nullptr) return kInvalidValue;
  if (deviceCount < 0) return kNotInitialized;
  *count = deviceCount;
  return CUDA_SUCCESS;
}

SIM_EXPORT CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  if (device == nullptr) return kInvalidValue;
  if (deviceCount < 0) return kNotInitialized;
  if (ordinal < 0 || ordinal >= deviceCount) return kInvalidDevice;
  *device = ordinal;
  return CUDA_SUCCESS;
}

SIM_EXPORT CUresult cuDeviceGetPCIBusId(char *pciBusId, int len, CUdevice dev) {
  if (pciBusId == nullptr || len <= 0) return kInvalidValue;
  if (deviceCount < 0) return kNotInitialized;
  if (dev < 0 || dev >= deviceCount) return kInvalidDevice;
  sim::FormatBusId(dev, pciBusId, static_cast<size_t>(len));
  return CUDA_SUCCESS;
}

}  // extern "C"
