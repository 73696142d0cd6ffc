/* Polls CUDA device 0 once a second, three times. */
#ifdef _WIN32
#include <windows.h>
static void sleep_one_second(void) { Sleep(1000); }
#else
/* Has to come before the first libc header, or a strict C mode may leave nanosleep undeclared. */
#define _POSIX_C_SOURCE 200809L
#include <time.h>
static void sleep_one_second(void) {
  struct timespec second = {1, 0};
  nanosleep(&second, NULL);
}
#endif
#include <gpusampler.h>
#include <stdio.h>

int main(void) {
  Sampler *sampler = CreateSampler();
  if (!sampler) return 1;
  uint32_t gpu[128], decoder[128], gpuCount, decoderCount;
  float memory;
  for (int i = 0; i < 3; ++i) {
    /* If more than 128 new samples wait, the oldest are delivered first and later ones come with
       the next poll. */
    SamplerResult r = GetMetricsBounded(sampler, 0, gpu, 128, &gpuCount,
                                        decoder, 128, &decoderCount);
    if (r == SAMPLER_SUCCESS) r = GetUsedMemoryPercent(sampler, 0, &memory);
    if (r != SAMPLER_SUCCESS) {
      fprintf(stderr, "device 0: result %d\n", (int)r);
      /* Leaves the loop rather than main, so that the sampler is still disposed. The counts and
         memory are printed only after both calls succeeded. */
      break;
    }
    printf("%u GPU samples, %u decoder samples, memory %.1f%%\n",
           gpuCount, decoderCount, memory);
    sleep_one_second();
  }
  DisposeSampler(sampler);
  return 0;
}
