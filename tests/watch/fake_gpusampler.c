/*
 * A stand-in for the gpusampler library, loaded by gpusampler-watch with
 * --library: it plays the faults and the timings that the real library
 * cannot be made to show. FAKE_GPUSAMPLER_PLAY names what it plays:
 *
 *   (unset)              every device: GPU values 10 20 30, decoder values
 *                        40 60, 25 % of memory in use, at every call
 *   gpu_count_over_room  device 0's GPU count is one above the room given
 *   decoder_count_unwritten
 *                        device 0's decoder count is left as it was
 *   gpu_count_over_room_on_failure
 *                        device 0's decoder read fails, and its GPU count is
 *                        4000000000
 *   mixed_failures       device 0: MetricNotSupported, memory Failure;
 *                        device 1: its decoder read fails, memory
 *                        NvmlDeviceNotFound; device 2: MetricNotSupported
 *                        at even calls, its decoder read failing at odd ones
 *   line_comes_back      device 0's decoder read fails, with the library's
 *                        line, at every call but the third
 *   third_read_late      device 0's third call takes 300 ms
 */
#define GPUSAMPLER_BUILDING
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gpusampler.h"

#if defined(_WIN32)
#include <windows.h>
static void SleepMilliseconds(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void SleepMilliseconds(unsigned ms) {
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}
#endif

enum Play {
  kSteady,
  kGpuCountOverRoom,
  kDecoderCountUnwritten,
  kGpuCountOverRoomOnFailure,
  kMixedFailures,
  kLineComesBack,
  kThirdReadLate
};

static const char *const kPlayNames[] = {"",
                                         "gpu_count_over_room",
                                         "decoder_count_unwritten",
                                         "gpu_count_over_room_on_failure",
                                         "mixed_failures",
                                         "line_comes_back",
                                         "third_read_late"};

enum { kMaxDevices = 8 };

static enum Play play;
static unsigned calls[kMaxDevices];
static int token;

static int ReadPlay(void) {
  const char *name = getenv("FAKE_GPUSAMPLER_PLAY");
  size_t i;
  if (name == NULL) name = "";
  for (i = 0; i < sizeof kPlayNames / sizeof kPlayNames[0]; ++i) {
    if (strcmp(name, kPlayNames[i]) == 0) {
      play = (enum Play)i;
      return 1;
    }
  }
  fprintf(stderr, "fake gpusampler: no play named '%s'\n", name);
  return 0;
}

static void Write(uint32_t *values, uint32_t room, uint32_t *count,
                  const uint32_t *from, uint32_t n) {
  uint32_t i;
  for (i = 0; i < n && i < room; ++i) values[i] = from[i];
  *count = i;
}

Sampler *CreateSampler(void) {
  memset(calls, 0, sizeof calls);
  return ReadPlay() ? (Sampler *)(void *)&token : NULL;
}

void DisposeSampler(Sampler *sampler) { (void)sampler; }

SamplerResult GetMetricsBounded(Sampler *sampler, int32_t cudaNum,
                                uint32_t *gpuUtilization,
                                uint32_t gpuUtilizationRoom,
                                uint32_t *gpuUtilizationCount,
                                uint32_t *decoderUtilization,
                                uint32_t decoderUtilizationRoom,
                                uint32_t *decoderUtilizationCount) {
  static const uint32_t gpu[] = {10, 20, 30};
  static const uint32_t decoder[] = {40, 60};
  unsigned call;
  if (sampler == NULL) return SAMPLER_FAILURE;
  if (cudaNum < 0 || cudaNum >= kMaxDevices) return SAMPLER_UNKNOWN_CUDA_DEVICE;
  call = ++calls[cudaNum];

  if (play == kMixedFailures &&
      (cudaNum == 0 || (cudaNum == 2 && call % 2 == 0))) {
    return SAMPLER_METRIC_NOT_SUPPORTED;
  }
  if (play == kThirdReadLate && cudaNum == 0 && call == 3) {
    SleepMilliseconds(300);
  }
  Write(gpuUtilization, gpuUtilizationRoom, gpuUtilizationCount, gpu, 3);
  if (cudaNum == 0 && play == kGpuCountOverRoom) {
    *gpuUtilizationCount = gpuUtilizationRoom + 1;
  }
  if (cudaNum == 0 && play == kGpuCountOverRoomOnFailure) {
    *gpuUtilizationCount = 4000000000u;
    return SAMPLER_FAILURE;
  }
  if ((play == kMixedFailures && cudaNum != 0) ||
      (play == kLineComesBack && cudaNum == 0 && call != 3)) {
    if (play == kLineComesBack) {
      printf(
          "Failed to get decoding utilization with NVML for device with "
          "CUDA num: %d\n",
          (int)cudaNum);
      fflush(stdout);
    }
    return SAMPLER_FAILURE;
  }
  if (cudaNum == 0 && play == kDecoderCountUnwritten) return SAMPLER_SUCCESS;
  Write(decoderUtilization, decoderUtilizationRoom, decoderUtilizationCount,
        decoder, 2);
  return SAMPLER_SUCCESS;
}

SamplerResult GetUsedMemoryPercent(Sampler *sampler, int32_t cudaNum,
                                   float *usedMemoryPercent) {
  if (sampler == NULL) return SAMPLER_FAILURE;
  if (cudaNum < 0 || cudaNum >= kMaxDevices) return SAMPLER_UNKNOWN_CUDA_DEVICE;
  if (play == kMixedFailures && cudaNum == 0) return SAMPLER_FAILURE;
  if (play == kMixedFailures && cudaNum == 1) {
    return SAMPLER_NVML_DEVICE_NOT_FOUND;
  }
  *usedMemoryPercent = 25.0f;
  return SAMPLER_SUCCESS;
}
