// The two measurements: utilization samples new since the previous call,
// and the share of memory in use.
#include <stdlib.h>

#include <algorithm>

#include "diagnostics.h"
#include "sampler.h"

namespace {

// Sizes the stream's buffer by what NVML says a read can return. An
// unprepared stream keeps a null buffer, so the next call tries again.
SamplerResult PrepareSampleStream(int32_t cudaNum, nvmlDevice_t handle,
                                  nvmlSamplingType_t type,
                                  SampleStream &stream) {
  nvmlValueType_t valueType = 0;
  unsigned int count = 0;
  nvmlReturn_t answer =
      nvmlDeviceGetSamples(handle, type, 0, &valueType, &count, nullptr);
  if (answer == NVML_ERROR_NOT_SUPPORTED) {
    WriteDiagnosticLine(
        "Metric %d not supported for device with CUDA num: %d\n", type,
        cudaNum);
    return SAMPLER_METRIC_NOT_SUPPORTED;
  }
  if (answer != NVML_SUCCESS) {
    WriteDiagnosticLine(
        "Failed to get metric %d with NVML for device with CUDA num: %d\n",
        type, cudaNum);
    return SAMPLER_FAILURE;
  }

  // At least one record, so that a capacity of 0 still marks the stream
  // prepared with a buffer that is not null.
  nvmlSample_t *buffer = static_cast<nvmlSample_t *>(
      calloc(std::max(count, 1u), sizeof(nvmlSample_t)));
  if (buffer == nullptr) return SAMPLER_FAILURE;
  stream.buffer = buffer;
  stream.capacity = count;
  return SAMPLER_SUCCESS;
}

// Hands over the oldest samples newer than the cursor, at most `room` of
// them, and moves the cursor to the newest of exactly those. Inline: on an
// idle device the call itself would cost more than the read.
inline bool ReadSamples(nvmlDevice_t handle, nvmlSamplingType_t type,
                        SampleStream &stream, uint32_t *values, uint32_t room,
                        uint32_t *count) {
  nvmlValueType_t valueType = 0;
  unsigned int written = stream.capacity;
  nvmlReturn_t answer =
      nvmlDeviceGetSamples(handle, type, stream.lastSeenTimeStamp, &valueType,
                           &written, stream.buffer);
  if (answer == NVML_ERROR_NOT_FOUND) {
    // Nothing newer than the cursor: an idle GPU or decoder.
    *count = 0;
    return true;
  }
  if (answer != NVML_SUCCESS) return false;

  // A driver that claims more than it could write is believed no further
  // than the buffer.
  uint32_t delivered = std::min({written, stream.capacity, room});
  unsigned long long newest = stream.lastSeenTimeStamp;
  for (uint32_t i = 0; i < delivered; ++i) {
    values[i] = stream.buffer[i].sampleValue.uiVal;
    newest = std::max(newest, stream.buffer[i].timeStamp);
  }
  stream.lastSeenTimeStamp = newest;
  *count = delivered;
  return true;
}

}  // namespace

SamplerResult Sampler::GetMetrics(int32_t cudaNum, uint32_t *gpuUtilization,
                                  uint32_t gpuRoom,
                                  uint32_t *gpuUtilizationCount,
                                  uint32_t *decoderUtilization,
                                  uint32_t decoderRoom,
                                  uint32_t *decoderUtilizationCount) {
  DeviceRecord *device = nullptr;
  SamplerResult result = FindDevice(cudaNum, &device);
  if (result != SAMPLER_SUCCESS) return result;

  if (device->gpuStream.buffer == nullptr) {
    result =
        PrepareSampleStream(cudaNum, device->handle,
                            NVML_GPU_UTILIZATION_SAMPLES, device->gpuStream);
    if (result != SAMPLER_SUCCESS) return result;
  }
  if (device->decoderStream.buffer == nullptr) {
    result = PrepareSampleStream(cudaNum, device->handle,
                                 NVML_DEC_UTILIZATION_SAMPLES,
                                 device->decoderStream);
    if (result != SAMPLER_SUCCESS) return result;
  }

  if (!ReadSamples(device->handle, NVML_GPU_UTILIZATION_SAMPLES,
                   device->gpuStream, gpuUtilization, gpuRoom,
                   gpuUtilizationCount)) {
    WriteDiagnosticLine(
        "Failed to get GPU utilization with NVML for device with CUDA num: "
        "%d\n",
        cudaNum);
    return SAMPLER_FAILURE;
  }
  if (!ReadSamples(device->handle, NVML_DEC_UTILIZATION_SAMPLES,
                   device->decoderStream, decoderUtilization, decoderRoom,
                   decoderUtilizationCount)) {
    WriteDiagnosticLine(
        "Failed to get decoding utilization with NVML for device with CUDA "
        "num: %d\n",
        cudaNum);
    return SAMPLER_FAILURE;
  }
  return SAMPLER_SUCCESS;
}

SamplerResult Sampler::GetUsedMemoryPercent(int32_t cudaNum,
                                            float *usedMemoryPercent) {
  DeviceRecord *device = nullptr;
  SamplerResult result = FindDevice(cudaNum, &device);
  if (result != SAMPLER_SUCCESS) return result;

  nvmlMemory_t memory = {};
  // A total of 0 would make the share non-finite: the figure is unusable.
  if (nvmlDeviceGetMemoryInfo(device->handle, &memory) != NVML_SUCCESS ||
      memory.total == 0) {
    WriteDiagnosticLine(
        "Failed to get memory info with NVML for device with CUDA num: %d\n",
        cudaNum);
    return SAMPLER_FAILURE;
  }
  // Single precision, divide then scale: this fixes the rounding.
  float share =
      static_cast<float>(memory.used) / static_cast<float>(memory.total);
  *usedMemoryPercent = share * 100.0f;
  return SAMPLER_SUCCESS;
}
