// The C boundary: a null sampler and null outputs are refused here, before
// any work, so that a refused call writes nothing and reads nothing.
#include <stdint.h>

#include "sampler.h"

namespace {

// An array may be null only where the host gave it no room.
inline bool UsableOutputs(const uint32_t *values, uint32_t room,
                          const uint32_t *count) {
  return count != nullptr && (values != nullptr || room == 0);
}

}  // namespace

extern "C" {

GPUSAMPLER_API Sampler *CreateSampler(void) { return Sampler::Create(); }

GPUSAMPLER_API void DisposeSampler(Sampler *sampler) {
  if (sampler != nullptr) Sampler::Dispose(sampler);
}

GPUSAMPLER_API SamplerResult GetMetrics(Sampler *sampler, int32_t cudaNum,
                                        uint32_t *gpuUtilization,
                                        uint32_t *gpuUtilizationCount,
                                        uint32_t *decoderUtilization,
                                        uint32_t *decoderUtilizationCount) {
  // Without a room, every pointer is one the call may write through.
  if (sampler == nullptr || gpuUtilization == nullptr ||
      gpuUtilizationCount == nullptr || decoderUtilization == nullptr ||
      decoderUtilizationCount == nullptr) {
    return SAMPLER_FAILURE;
  }
  return sampler->GetMetrics(cudaNum, gpuUtilization, kNoBound,
                             gpuUtilizationCount, decoderUtilization, kNoBound,
                             decoderUtilizationCount);
}

GPUSAMPLER_API SamplerResult
GetMetricsBounded(Sampler *sampler, int32_t cudaNum, uint32_t *gpuUtilization,
                  uint32_t gpuUtilizationRoom, uint32_t *gpuUtilizationCount,
                  uint32_t *decoderUtilization, uint32_t decoderUtilizationRoom,
                  uint32_t *decoderUtilizationCount) {
  if (sampler == nullptr ||
      !UsableOutputs(gpuUtilization, gpuUtilizationRoom, gpuUtilizationCount) ||
      !UsableOutputs(decoderUtilization, decoderUtilizationRoom,
                     decoderUtilizationCount)) {
    return SAMPLER_FAILURE;
  }
  return sampler->GetMetrics(cudaNum, gpuUtilization, gpuUtilizationRoom,
                             gpuUtilizationCount, decoderUtilization,
                             decoderUtilizationRoom, decoderUtilizationCount);
}

GPUSAMPLER_API SamplerResult GetUsedMemoryPercent(Sampler *sampler,
                                                  int32_t cudaNum,
                                                  float *usedMemoryPercent) {
  if (sampler == nullptr || usedMemoryPercent == nullptr) {
    return SAMPLER_FAILURE;
  }
  return sampler->GetUsedMemoryPercent(cudaNum, usedMemoryPercent);
}

}  // extern "C"
