/* A C host linked with the library, run on NVIDIA's own user-space with no
 * GPU: it binds every import at start (LD_BIND_NOW=1), gets a sampler, and
 * every call on it answers SAMPLER_UNKNOWN_CUDA_DEVICE with nothing written
 * and no line of the library's. Prints the answers on one line. */
#include <gpusampler.h>
#include <stdio.h>

int main(void) {
  Sampler *sampler = CreateSampler();
  if (sampler == NULL) {
    printf("CreateSampler gave no sampler\n");
    return 1;
  }
  uint32_t gpu[4] = {7, 7, 7, 7}, decoder[4] = {7, 7, 7, 7};
  uint32_t gpuCount = 77, decoderCount = 77;
  float memory = -5.0f;
  SamplerResult metrics =
      GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount);
  SamplerResult bounded = GetMetricsBounded(sampler, 0, gpu, 4, &gpuCount,
                                            decoder, 4, &decoderCount);
  SamplerResult percent = GetUsedMemoryPercent(sampler, 0, &memory);
  int untouched = gpuCount == 77 && decoderCount == 77 && memory == -5.0f;
  for (int i = 0; i < 4; ++i) untouched = untouched && gpu[i] == 7 && decoder[i] == 7;
  DisposeSampler(sampler);
  printf("GetMetrics %d, GetMetricsBounded %d, GetUsedMemoryPercent %d, %s\n",
         (int)metrics, (int)bounded, (int)percent,
         untouched ? "nothing written" : "outputs written");
  return 0;
}
