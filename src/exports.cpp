// The C boundary: no exception ever leaves these functions.
#include <stdint.h>

#include "sampler.h"

extern "C" {

GPUSAMPLER_API Sampler *CreateSampler(void) {
  try {
    return Sampler::Create();
  } catch (...) {
    return nullptr;
  }
}

GPUSAMPLER_API void DisposeSampler(Sampler *sampler) {
  try {
    delete sampler;
  } catch (...) {
  }
}

GPUSAMPLER_API SamplerResult GetMetrics(Sampler *sampler, int32_t cudaNum,
                                        uint32_t *gpuUtilization,
                                        uint32_t *gpuUtilizationCount,
                                        uint32_t *decoderUtilization,
                                        uint32_t *decoderUtilizationCount) {
  if (sampler == nullptr) return SAMPLER_FAILURE;
  try {
    return sampler->GetMetrics(cudaNum, gpuUtilization, gpuUtilizationCount,
                               decoderUtilization, decoderUtilizationCount);
  } catch (...) {
    return SAMPLER_FAILURE;
  }
}

GPUSAMPLER_API SamplerResult GetMetricsBounded(
    Sampler *sampler, int32_t cudaNum, uint32_t *gpuUtilization,
    uint32_t gpuUtilizationCapacity, uint32_t *gpuUtilizationCount,
    uint32_t *decoderUtilization, uint32_t decoderUtilizationCapacity,
    uint32_t *decoderUtilizationCount) {
  if (sampler == nullptr) return SAMPLER_FAILURE;
  try {
    return sampler->GetMetrics(cudaNum, gpuUtilization, gpuUtilizationCapacity,
                               gpuUtilizationCount, decoderUtilization,
                               decoderUtilizationCapacity,
                               decoderUtilizationCount);
  } catch (...) {
    return SAMPLER_FAILURE;
  }
}

GPUSAMPLER_API SamplerResult GetUsedMemoryPercent(Sampler *sampler,
                                                  int32_t cudaNum,
                                                  float *usedMemoryPercent) {
  if (sampler == nullptr) return SAMPLER_FAILURE;
  try {
    return sampler->GetUsedMemoryPercent(cudaNum, usedMemoryPercent);
  } catch (...) {
    return SAMPLER_FAILURE;
  }
}

}  // extern "C"
