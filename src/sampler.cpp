#include "sampler.h"

#include <string.h>

#include <new>

#include "diagnostics.h"

Sampler *Sampler::Create() {
  Sampler *sampler = new (std::nothrow) Sampler();
  if (sampler == nullptr) return nullptr;
  if (sampler->DiscoverDevices() != SAMPLER_SUCCESS) {
    delete sampler;
    return nullptr;
  }
  return sampler;
}

// CUDA failures are not reported here: they leave ordinals unknown, and the
// metric calls say so. Fails only when memory runs out.
SamplerResult Sampler::DiscoverDevices() {
  if (cuInit(0) != CUDA_SUCCESS) return SAMPLER_SUCCESS;
  int count = 0;
  if (cuDeviceGetCount(&count) != CUDA_SUCCESS || count <= 0) {
    return SAMPLER_SUCCESS;
  }

  for (int ordinal = 0; ordinal < count; ++ordinal) {
    CUdevice device = 0;
    if (cuDeviceGet(&device, ordinal) != CUDA_SUCCESS) continue;
    char busId[CUDA_PCI_BUS_ID_LENGTH] = {};
    if (cuDeviceGetPCIBusId(busId, CUDA_PCI_BUS_ID_LENGTH, device) !=
        CUDA_SUCCESS) {
      continue;
    }

    if (devicesByOrdinal.size() <= static_cast<size_t>(ordinal)) {
      try {
        devicesByOrdinal.resize(static_cast<size_t>(ordinal) + 1);
      } catch (const std::bad_alloc &) {
        return SAMPLER_FAILURE;
      }
    }
    DeviceRecord &record = devicesByOrdinal[static_cast<size_t>(ordinal)];
    // The driver may leave the text unterminated: never read past its 96.
    size_t length = strnlen(busId, sizeof busId);
    memcpy(record.busId, busId, length);
    record.busId[length] = '\0';
    record.hasBusId = true;
  }

  nvmlInitialized = nvmlInit_v2() == NVML_SUCCESS;
  return SAMPLER_SUCCESS;
}

Sampler::~Sampler() {
  if (nvmlInitialized) nvmlShutdown();
  for (DeviceRecord &record : devicesByOrdinal) {
    delete[] record.decoderStream.buffer;
    delete[] record.gpuStream.buffer;
  }
}

// Success is remembered for good; failures are asked again next time.
SamplerResult Sampler::ResolveDevice(int32_t cudaNum, DeviceRecord **device) {
  if (cudaNum < 0 || static_cast<size_t>(cudaNum) >= devicesByOrdinal.size()) {
    return SAMPLER_UNKNOWN_CUDA_DEVICE;
  }
  DeviceRecord &record = devicesByOrdinal[static_cast<size_t>(cudaNum)];
  if (!record.hasBusId) return SAMPLER_UNKNOWN_CUDA_DEVICE;
  if (record.resolved) {
    *device = &record;
    return SAMPLER_SUCCESS;
  }

  nvmlDevice_t handle = nullptr;
  switch (nvmlDeviceGetHandleByPciBusId_v2(record.busId, &handle)) {
    case NVML_SUCCESS:
      record.handle = handle;
      record.resolved = true;
      *device = &record;
      return SAMPLER_SUCCESS;
    case NVML_ERROR_UNINITIALIZED:
      return SAMPLER_NVML_UNINITIALIZED;
    case NVML_ERROR_INVALID_ARGUMENT:
    case NVML_ERROR_NOT_FOUND:
      return SAMPLER_NVML_DEVICE_NOT_FOUND;
    default:
      return SAMPLER_FAILURE;
  }
}

SamplerResult Sampler::RunFullMetricPreamble(int32_t cudaNum,
                                             DeviceRecord **device) {
  SamplerResult result = ResolveDevice(cudaNum, device);
  if (result != SAMPLER_SUCCESS) return result;
  if ((*device)->handle == nullptr) {
    WriteDiagnosticLine("Failed to get device from map with CUDA num: %d\n",
                        cudaNum);
    return SAMPLER_FAILURE;
  }
  return SAMPLER_SUCCESS;
}
