/* Polls ordinals 0 and 1 a few times with GetMetricsBounded; exits 0 when
 * every call succeeds and ordinal 2 is unknown, as on the simulated
 * two-device machine. */
#include <gpusampler.h>
#include <stdio.h>

enum { kRoom = 16 };

int main(void) {
  Sampler *sampler = CreateSampler();
  if (sampler == NULL) return 2;
  int failures = 0;
  for (int round = 0; round < 3; ++round) {
    for (int32_t device = 0; device < 2; ++device) {
      uint32_t gpu[kRoom], decoder[kRoom], gpuCount = 0, decoderCount = 0;
      float memory = 0;
      SamplerResult metrics =
          GetMetricsBounded(sampler, device, gpu, kRoom, &gpuCount, decoder,
                            kRoom, &decoderCount);
      SamplerResult usage = GetUsedMemoryPercent(sampler, device, &memory);
      printf("device %d: metrics %d (%u gpu, %u decoder), memory %d (%.1f%%)\n",
             (int)device, (int)metrics, gpuCount, decoderCount, (int)usage,
             memory);
      if (metrics != SAMPLER_SUCCESS || usage != SAMPLER_SUCCESS) ++failures;
      if (gpuCount > kRoom || decoderCount > kRoom) ++failures;
    }
  }
  float memory = 0;
  if (GetUsedMemoryPercent(sampler, 2, &memory) != SAMPLER_UNKNOWN_CUDA_DEVICE)
    ++failures;
  DisposeSampler(sampler);
  return failures == 0 ? 0 : 1;
}
