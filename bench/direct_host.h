// The direct twin: what a hand-written host does to get the same figures
// straight from NVML, with the device handle and sample buffers already in
// place. The library's cost is measured against this.
#ifndef GPUSAMPLER_BENCH_DIRECT_HOST_H
#define GPUSAMPLER_BENCH_DIRECT_HOST_H

#include <stdint.h>

#include <vector>

#include "vendor/nvml_api.h"

struct DirectStream {
  std::vector<nvmlSample_t> buffer;
  unsigned long long cursor = 0;
};

struct DirectDevice {
  nvmlDevice_t handle = nullptr;
  DirectStream gpu;
  DirectStream decoder;
};

// Looks the device up and sizes both buffers; false if NVML refuses.
inline bool OpenDirectDevice(const char *busId, DirectDevice &device) {
  if (nvmlDeviceGetHandleByPciBusId_v2(busId, &device.handle) != NVML_SUCCESS)
    return false;
  DirectStream *streams[] = {&device.gpu, &device.decoder};
  nvmlSamplingType_t types[] = {NVML_GPU_UTILIZATION_SAMPLES,
                                NVML_DEC_UTILIZATION_SAMPLES};
  for (int i = 0; i < 2; ++i) {
    nvmlValueType_t valueType = 0;
    unsigned int count = 0;
    if (nvmlDeviceGetSamples(device.handle, types[i], 0, &valueType, &count,
                             nullptr) != NVML_SUCCESS)
      return false;
    streams[i]->buffer.resize(count);
  }
  return true;
}

inline bool DirectReadSamples(nvmlDevice_t handle, nvmlSamplingType_t type,
                              DirectStream &stream, uint32_t *values,
                              uint32_t *count) {
  nvmlValueType_t valueType = 0;
  unsigned int written = static_cast<unsigned int>(stream.buffer.size());
  nvmlReturn_t answer = nvmlDeviceGetSamples(
      handle, type, stream.cursor, &valueType, &written, stream.buffer.data());
  if (answer == NVML_ERROR_NOT_FOUND) {
    *count = 0;
    return true;
  }
  if (answer != NVML_SUCCESS) return false;
  for (unsigned int i = 0; i < written; ++i) {
    values[i] = stream.buffer[i].sampleValue.uiVal;
  }
  // Oldest first: the last record carries the newest timestamp.
  if (written > 0) stream.cursor = stream.buffer[written - 1].timeStamp;
  *count = written;
  return true;
}

// Out of line, like the library's export: both are a call away from the
// host's loop.
__attribute__((noinline)) inline int DirectGetMetrics(
    DirectDevice &device, uint32_t *gpuUtilization,
    uint32_t *gpuUtilizationCount, uint32_t *decoderUtilization,
    uint32_t *decoderUtilizationCount) {
  if (!DirectReadSamples(device.handle, NVML_GPU_UTILIZATION_SAMPLES,
                         device.gpu, gpuUtilization, gpuUtilizationCount))
    return 4;
  if (!DirectReadSamples(device.handle, NVML_DEC_UTILIZATION_SAMPLES,
                         device.decoder, decoderUtilization,
                         decoderUtilizationCount))
    return 4;
  return 0;
}

__attribute__((noinline)) inline int DirectGetUsedMemoryPercent(
    DirectDevice &device, float *usedMemoryPercent) {
  nvmlMemory_t memory;
  if (nvmlDeviceGetMemoryInfo(device.handle, &memory) != NVML_SUCCESS) return 4;
  *usedMemoryPercent = static_cast<float>(memory.used) /
                       static_cast<float>(memory.total) * 100.0f;
  return 0;
}

#endif
