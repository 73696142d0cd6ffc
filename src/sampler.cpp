#include "sampler.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "diagnostics.h"

// The C allocator, not operator new: the library carries no C++ runtime.
Sampler *Sampler::Create() {
  void *memory = calloc(1, sizeof(Sampler));
  if (memory == nullptr) return nullptr;
  Sampler *sampler = new (memory) Sampler();
  if (sampler->DiscoverDevices() != SAMPLER_SUCCESS) {
    Dispose(sampler);
    return nullptr;
  }
  return sampler;
}

void Sampler::Dispose(Sampler *sampler) {
  sampler->~Sampler();
  free(sampler);
}

// CUDA failures are not reported here: they leave ordinals unknown, and the
// metric calls say so. Fails only when memory runs out.
SamplerResult Sampler::DiscoverDevices() {
  if (cuInit(0) != CUDA_SUCCESS) return SAMPLER_SUCCESS;
  int count = 0;
  if (cuDeviceGetCount(&count) != CUDA_SUCCESS || count <= 0) {
    return SAMPLER_SUCCESS;
  }
  devices = static_cast<DeviceRecord *>(
      calloc(static_cast<size_t>(count), sizeof(DeviceRecord)));
  if (devices == nullptr) return SAMPLER_FAILURE;
  deviceCount = static_cast<size_t>(count);

  for (int ordinal = 0; ordinal < count; ++ordinal) {
    CUdevice device = 0;
    if (cuDeviceGet(&device, ordinal) != CUDA_SUCCESS) continue;
    char busId[CUDA_PCI_BUS_ID_LENGTH] = {};
    if (cuDeviceGetPCIBusId(busId, CUDA_PCI_BUS_ID_LENGTH, device) !=
        CUDA_SUCCESS) {
      continue;
    }
    DeviceRecord &record = devices[ordinal];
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
  for (size_t i = 0; i < deviceCount; ++i) {
    free(devices[i].decoderStream.buffer);
    free(devices[i].gpuStream.buffer);
  }
  free(devices);
}

// FindDevice of an ordinal not yet resolved, or resolved to a null handle:
// resolved on the first call, the result kept in the record. Writes the
// line of a null handle.
SamplerResult Sampler::ResolveOrRefuse(int32_t cudaNum, DeviceRecord **device) {
  DeviceRecord &record = devices[cudaNum];
  if (!record.resolved) {
    SamplerResult result = ResolveDevice(record);
    if (result != SAMPLER_SUCCESS) return result;
  }
  if (record.handle == nullptr) {
    // The library keeps no map: the text is kept as it always was, because
    // hosts and their log searches match it.
    WriteDiagnosticLine(diagnostics,
                        "Failed to get device from map with CUDA num: %d",
                        cudaNum);
    return SAMPLER_FAILURE;
  }
  *device = &record;
  return SAMPLER_SUCCESS;
}

// Success is remembered for good; failures are asked again next time, and
// what NVML left in the handle after a failure is never kept.
SamplerResult Sampler::ResolveDevice(DeviceRecord &record) {
  if (!record.hasBusId) return SAMPLER_UNKNOWN_CUDA_DEVICE;
  nvmlDevice_t handle = nullptr;
  switch (nvmlDeviceGetHandleByPciBusId_v2(record.busId, &handle)) {
    case NVML_SUCCESS:
      record.handle = handle;
      record.resolved = true;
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

// The text the sampler found at creation; NVML is not asked.
SamplerResult Sampler::GetBusId(int32_t cudaNum, char *busId,
                                uint32_t room) const {
  if (cudaNum < 0 || static_cast<size_t>(cudaNum) >= deviceCount ||
      !devices[cudaNum].hasBusId) {
    return SAMPLER_UNKNOWN_CUDA_DEVICE;
  }
  const char *text = devices[cudaNum].busId;
  size_t length = strlen(text);
  if (length >= room) return SAMPLER_FAILURE;
  memcpy(busId, text, length + 1);
  return SAMPLER_SUCCESS;
}

// Asked of NVML each time, into a buffer of NVML's own size: nothing is
// kept, and the host's room is checked against the whole text.
SamplerResult Sampler::GetUuid(int32_t cudaNum, char *uuid, uint32_t room) {
  DeviceRecord *device = nullptr;
  SamplerResult result = FindDevice(cudaNum, &device);
  if (result != SAMPLER_SUCCESS) return result;

  // An answer without its NUL is no text: never cut to fit.
  char text[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
  if (nvmlDeviceGetUUID(device->handle, text, sizeof text) != NVML_SUCCESS ||
      memchr(text, '\0', sizeof text) == nullptr) {
    WriteDiagnosticLine(diagnostics,
                        "Failed to get UUID with NVML for device with CUDA "
                        "num: %d",
                        cudaNum);
    return SAMPLER_FAILURE;
  }
  size_t length = strlen(text);
  if (length >= room) return SAMPLER_FAILURE;
  memcpy(uuid, text, length + 1);
  return SAMPLER_SUCCESS;
}
