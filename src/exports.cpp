// The C boundary: a null sampler is refused here, before any work.
#include <stdint.h>

#include "sampler.h"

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
  if (sampler == nullptr) return SAMPLER_FAILURE;
  return sampler->GetMetrics(cudaNum, gpuUtilization, kNoBound,
                             gpuUtilizationCount, decoderUtilization,
                             kNoBound, decoderUtilizationCount);
}

GPUSAMPLER_API SamplerResult
GetMetricsBounded(Sampler *sampler, int32_t cudaNum, uint32_t *gpuUtilization,
                  uint32_t gpuUtilizationRoom, uint32_t *gpuUtilizationCount,
                  uint32_t *decoderUtilization, uint32_t decoderUtilizationRoom,
                  uint32_t *decoderUtilizationCount) {
  if (sampler == nullptr) return SAMPLER_FAILURE;
  return sampler->GetMetrics(cudaNum, gpuUtilization, gpuUtilizationRoom,
                             gpuUtilizationCount, decoderUtilization,
                             decoderUtilizationRoom, decoderUtilizationCount);
}

GPUSAMPLER_API SamplerResult GetUsedMemoryPercent(Sampler *sampler,
                                                  int32_t cudaNum,
                                                  float *usedMemoryPercent) {
  if (sampler == nullptr) return SAMPLER_FAILURE;
  return sampler->GetUsedMemoryPercent(cudaNum, usedMemoryPercent);
}

}  // extern "C"
