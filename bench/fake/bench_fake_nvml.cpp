// Fake NVML (libnvidia-ml.so.1) for the benchmarks: every answer is fixed
// ahead of time, so a call costs a few instructions and a copy.
#include <stdlib.h>
#include <string.h>

#include "bench_fake.h"
#include "vendor/nvml_api.h"

struct nvmlDevice_st {
  int index;
};

namespace {

nvmlDevice_st devices[256];
nvmlSample_t records[BENCH_FAKE_RING_CAPACITY];
uint32_t newSamples = 0;

struct Preload {
  Preload() {
    for (uint32_t i = 0; i < BENCH_FAKE_RING_CAPACITY; ++i) {
      records[i].timeStamp = i + 1;
      records[i].sampleValue.uiVal = i % 101;
    }
    for (int i = 0; i < 256; ++i) devices[i].index = i;
  }
} preload;

}  // namespace

extern "C" {

BENCH_FAKE_API void bench_fake_set_new_samples(uint32_t count) {
  newSamples =
      count < BENCH_FAKE_RING_CAPACITY ? count : BENCH_FAKE_RING_CAPACITY;
}

BENCH_FAKE_API nvmlReturn_t nvmlInit_v2(void) { return NVML_SUCCESS; }
BENCH_FAKE_API nvmlReturn_t nvmlShutdown(void) { return NVML_SUCCESS; }

// Accepts the "0000:XX:00.0" texts the fake CUDA driver gives.
BENCH_FAKE_API nvmlReturn_t
nvmlDeviceGetHandleByPciBusId_v2(const char *pciBusId, nvmlDevice_t *device) {
  if (strlen(pciBusId) != 12) return NVML_ERROR_NOT_FOUND;
  long bus = strtol(pciBusId + 5, nullptr, 16);
  if (bus < 1 || bus > 255) return NVML_ERROR_NOT_FOUND;
  *device = &devices[bus - 1];
  return NVML_SUCCESS;
}

BENCH_FAKE_API nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t,
                                                    nvmlMemory_t *memory) {
  memory->total = 8ull << 30;
  memory->free = 6ull << 30;
  memory->used = 2ull << 30;
  return NVML_SUCCESS;
}

// One fixed text per device: "GPU-" and 36 characters.
BENCH_FAKE_API nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char *uuid,
                                              unsigned int length) {
  static const char kUuid[] = "GPU-00000000-0000-4000-8000-000000000000";
  if (length < sizeof kUuid) return 7;  // insufficient size
  memcpy(uuid, kUuid, sizeof kUuid);
  uuid[sizeof kUuid - 3] = "0123456789abcdef"[(device->index >> 4) & 15];
  uuid[sizeof kUuid - 2] = "0123456789abcdef"[device->index & 15];
  return NVML_SUCCESS;
}

// Every read is an in-order batch of samples newer than the caller's
// cursor, as a chronological driver gives them.
BENCH_FAKE_API nvmlReturn_t nvmlDeviceGetSamples(
    nvmlDevice_t, nvmlSamplingType_t, unsigned long long lastSeenTimeStamp,
    nvmlValueType_t *sampleValType, unsigned int *sampleCount,
    nvmlSample_t *samples) {
  *sampleValType = 1;  // unsigned int
  if (samples == nullptr) {
    *sampleCount = BENCH_FAKE_RING_CAPACITY;
    return NVML_SUCCESS;
  }
  uint32_t count = newSamples;
  if (count == 0) return NVML_ERROR_NOT_FOUND;
  if (count > *sampleCount) count = *sampleCount;
  for (uint32_t i = 0; i < count; ++i) {
    samples[i].timeStamp = lastSeenTimeStamp + records[i].timeStamp;
    samples[i].sampleValue = records[i].sampleValue;
  }
  *sampleCount = count;
  return NVML_SUCCESS;
}

}  // extern "C"
