/* A C host linked with the library, run on NVIDIA's own user-space with no
 * GPU: it binds every import at start (LD_BIND_NOW=1), gets a sampler, and
 * every call on it, for every ordinal asked, answers
 * SAMPLER_UNKNOWN_CUDA_DEVICE with nothing written and no line of the
 * library's. Prints the answers for each ordinal on a line of its own. */
#include <gpusampler.h>
#include <stdint.h>
#include <stdio.h>

int main(void) {
  Sampler *sampler = CreateSampler();
  if (sampler == NULL) {
    printf("CreateSampler gave no sampler\n");
    return 1;
  }
  /* The first device, the next, one far off, and the ends of the range. */
  const int32_t ordinals[] = {0, 1, 7, INT32_MAX, -1};
  for (size_t n = 0; n < sizeof ordinals / sizeof ordinals[0]; ++n) {
    uint32_t gpu[4] = {7, 7, 7, 7}, decoder[4] = {7, 7, 7, 7};
    uint32_t gpuCount = 77, decoderCount = 77;
    float memory = -5.0f;
    SamplerResult metrics =
        GetMetrics(sampler, ordinals[n], gpu, &gpuCount, decoder, &decoderCount);
    SamplerResult bounded = GetMetricsBounded(sampler, ordinals[n], gpu, 4,
                                              &gpuCount, decoder, 4, &decoderCount);
    SamplerResult percent = GetUsedMemoryPercent(sampler, ordinals[n], &memory);
    int untouched = gpuCount == 77 && decoderCount == 77 && memory == -5.0f;
    for (int i = 0; i < 4; ++i) untouched = untouched && gpu[i] == 7 && decoder[i] == 7;
    printf("device %ld: GetMetrics %d, GetMetricsBounded %d, "
           "GetUsedMemoryPercent %d, %s\n",
           (long)ordinals[n], (int)metrics, (int)bounded, (int)percent,
           untouched ? "nothing written" : "outputs written");
  }
  DisposeSampler(sampler);
  return 0;
}
