/* A C host linked with the library, run on NVIDIA's own user-space with no
 * GPU: it binds every import at start (LD_BIND_NOW=1), gets a sampler that
 * counts no device, and every call on it, for every ordinal asked, answers
 * SAMPLER_UNKNOWN_CUDA_DEVICE with nothing written and no line of the
 * library's. Prints the count, then the answers for each ordinal on a line
 * of its own. */
#include <gpusampler.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  Sampler *sampler = CreateSampler();
  if (sampler == NULL) {
    printf("CreateSampler gave no sampler\n");
    return 1;
  }
  int32_t devices = 77;
  SamplerResult count = GetDeviceCount(sampler, &devices);
  printf("GetDeviceCount %d (%d)\n", (int)count, (int)devices);

  /* The first device, the next, one far off, and the ends of the range. */
  const int32_t ordinals[] = {0, 1, 7, INT32_MAX, -1};
  for (size_t n = 0; n < sizeof ordinals / sizeof ordinals[0]; ++n) {
    const int32_t device = ordinals[n];
    uint32_t gpu[4] = {7, 7, 7, 7}, decoder[4] = {7, 7, 7, 7};
    uint32_t gpuCount = 77, decoderCount = 77;
    float memory = -5.0f;
    SamplerSample samples[2][4];
    memset(samples, 0x55, sizeof samples);
    SamplerStream gpuStream = {samples[0], 4, 77, 77};
    SamplerStream decoderStream = {samples[1], 4, 77, 77};
    char busId[SAMPLER_BUS_ID_ROOM] = "untouched";
    char uuid[SAMPLER_UUID_ROOM] = "untouched";
    uint64_t used = 77, total = 77;

    SamplerResult metrics =
        GetMetrics(sampler, device, gpu, &gpuCount, decoder, &decoderCount);
    SamplerResult bounded = GetMetricsBounded(sampler, device, gpu, 4, &gpuCount,
                                              decoder, 4, &decoderCount);
    SamplerResult percent = GetUsedMemoryPercent(sampler, device, &memory);
    SamplerResult streams =
        GetSamplesBounded(sampler, device, &gpuStream, &decoderStream);
    SamplerResult bus = GetDeviceBusId(sampler, device, busId, sizeof busId);
    SamplerResult named = GetDeviceUuid(sampler, device, uuid, sizeof uuid);
    SamplerResult bytes = GetMemoryBytes(sampler, device, &used, &total);

    int untouched = gpuCount == 77 && decoderCount == 77 && memory == -5.0f &&
                    gpuStream.count == 0 && decoderStream.count == 0 &&
                    strcmp(busId, "untouched") == 0 &&
                    strcmp(uuid, "untouched") == 0 && used == 77 && total == 77;
    for (int i = 0; i < 4; ++i) untouched = untouched && gpu[i] == 7 && decoder[i] == 7;
    for (size_t i = 0; i < sizeof samples; ++i) {
      untouched = untouched && ((const unsigned char *)samples)[i] == 0x55;
    }
    printf("device %ld: GetMetrics %d, GetMetricsBounded %d, "
           "GetUsedMemoryPercent %d, GetSamplesBounded %d (gpu %d, decoder %d), "
           "GetDeviceBusId %d, GetDeviceUuid %d, GetMemoryBytes %d, %s\n",
           (long)device, (int)metrics, (int)bounded, (int)percent,
           (int)streams, (int)gpuStream.result, (int)decoderStream.result,
           (int)bus, (int)named, (int)bytes,
           untouched ? "nothing written" : "outputs written");
  }
  DisposeSampler(sampler);
  return 0;
}
