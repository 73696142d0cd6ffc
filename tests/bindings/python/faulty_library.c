/*
 * A stand-in for the gpusampler library that breaks its contract, so that
 * the Python module's defences against a faulty library can be shown.
 * FAULTY_GPUSAMPLER picks the fault:
 *   stuck-cursor      every read fills both arrays, as a cursor that never
 *                     moves would
 *   count-above-room  the GPU count is one more than the room given
 *   count-unwritten   success, with neither count written
 * Built without GetUsedMemoryPercent (FAULTY_WITHOUT_MEMORY), it is a
 * library that loads but lacks an export.
 */
#include <gpusampler.h>

#include <stdlib.h>
#include <string.h>

static int sampler_object;

Sampler *CreateSampler(void) { return (Sampler *)&sampler_object; }

void DisposeSampler(Sampler *sampler) { (void)sampler; }

static int fault_is(const char *name) {
  const char *fault = getenv("FAULTY_GPUSAMPLER");
  return fault != NULL && strcmp(fault, name) == 0;
}

static void fill(uint32_t *values, uint32_t room) {
  for (uint32_t i = 0; i < room; ++i) values[i] = i % 101;
}

SamplerResult GetMetricsBounded(Sampler *sampler, int32_t cudaNum,
                                uint32_t *gpuUtilization,
                                uint32_t gpuUtilizationRoom,
                                uint32_t *gpuUtilizationCount,
                                uint32_t *decoderUtilization,
                                uint32_t decoderUtilizationRoom,
                                uint32_t *decoderUtilizationCount) {
  (void)sampler;
  (void)cudaNum;
  fill(gpuUtilization, gpuUtilizationRoom);
  fill(decoderUtilization, decoderUtilizationRoom);
  if (fault_is("count-unwritten")) return SAMPLER_SUCCESS;
  *gpuUtilizationCount = gpuUtilizationRoom;
  *decoderUtilizationCount = decoderUtilizationRoom;
  if (fault_is("count-above-room")) *gpuUtilizationCount += 1;
  return SAMPLER_SUCCESS;
}

#ifndef FAULTY_WITHOUT_MEMORY
SamplerResult GetUsedMemoryPercent(Sampler *sampler, int32_t cudaNum,
                                   float *usedMemoryPercent) {
  (void)sampler;
  (void)cudaNum;
  *usedMemoryPercent = 50.0f;
  return SAMPLER_SUCCESS;
}
#endif
