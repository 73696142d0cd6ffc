// The object behind the host's handle: the devices found at creation, each
// with its NVML handle once resolved and its own pair of sample streams.
#ifndef GPUSAMPLER_SAMPLER_H
#define GPUSAMPLER_SAMPLER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "gpusampler.h"
#include "vendor/cuda_api.h"
#include "vendor/nvml_api.h"

// For the steady state's few functions, which must not cost a call.
#if defined(__GNUC__)
#define GPUSAMPLER_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define GPUSAMPLER_ALWAYS_INLINE __forceinline
#else
#define GPUSAMPLER_ALWAYS_INLINE inline
#endif

// One sampling type of one device: where NVML's samples are read into and
// the newest timestamp already handed to the host.
struct SampleStream {
  nvmlSample_t *buffer = nullptr;  // null until prepared
  uint32_t capacity = 0;           // records in buffer, once prepared
  uint64_t lastSeenTimeStamp = 0;  // only moves forward
};

// Everything the sampler knows about one CUDA ordinal.
struct DeviceRecord {
  bool hasBusId = false;  // false: the CUDA driver gave no bus id
  char busId[CUDA_PCI_BUS_ID_LENGTH + 1] = {};
  bool resolved = false;  // handle came from NVML and is kept for good
  nvmlDevice_t handle = nullptr;
  SampleStream gpuStream;
  SampleStream decoderStream;
};

class Sampler {
 public:
  // Null when memory ran out.
  static Sampler *Create();
  ~Sampler();

  Sampler(const Sampler &) = delete;
  Sampler &operator=(const Sampler &) = delete;

  // `gpuRoom` and `decoderRoom` bound what is written to each array.
  SamplerResult GetMetrics(int32_t cudaNum, uint32_t *gpuUtilization,
                           uint32_t gpuRoom, uint32_t *gpuUtilizationCount,
                           uint32_t *decoderUtilization, uint32_t decoderRoom,
                           uint32_t *decoderUtilizationCount);
  // Each array has room for its stream's capacity.
  SamplerResult GetMetrics(int32_t cudaNum, uint32_t *gpuUtilization,
                           uint32_t *gpuUtilizationCount,
                           uint32_t *decoderUtilization,
                           uint32_t *decoderUtilizationCount);
  SamplerResult GetUsedMemoryPercent(int32_t cudaNum, float *usedMemoryPercent);

 private:
  Sampler() = default;

  SamplerResult DiscoverDevices();
  SamplerResult ResolveDevice(int32_t cudaNum, DeviceRecord **device);
  inline SamplerResult RunMetricPreamble(int32_t cudaNum,
                                         DeviceRecord **device);
  GPUSAMPLER_ALWAYS_INLINE SamplerResult
  GetMetricsWithin(int32_t cudaNum, uint32_t *gpuUtilization, uint32_t gpuRoom,
                   uint32_t *gpuUtilizationCount, uint32_t *decoderUtilization,
                   uint32_t decoderRoom, uint32_t *decoderUtilizationCount);
  SamplerResult RunFullMetricPreamble(int32_t cudaNum, DeviceRecord **device);
  static SamplerResult PrepareSampleStream(int32_t cudaNum, nvmlDevice_t handle,
                                           nvmlSamplingType_t type,
                                           SampleStream &stream);
  static GPUSAMPLER_ALWAYS_INLINE bool ReadSamples(
      nvmlDevice_t handle, nvmlSamplingType_t type, SampleStream &stream,
      uint32_t *values, uint32_t room, uint32_t *count);

  // Indexed by CUDA ordinal; ordinals past the end are unknown.
  std::vector<DeviceRecord> devicesByOrdinal;
  // NVML's init is counted per process: only our own success is undone.
  bool nvmlInitialized = false;
};

// The steady state, a device already resolved to a usable handle, is served
// here without a call; everything else takes the full road. A non-null
// handle is only ever stored by a successful resolution.
inline SamplerResult Sampler::RunMetricPreamble(int32_t cudaNum,
                                                DeviceRecord **device) {
  // In bytes, since a count of records would cost a division.
  size_t offset = static_cast<size_t>(cudaNum) * sizeof(DeviceRecord);
  size_t known = devicesByOrdinal.size() * sizeof(DeviceRecord);
  if (cudaNum >= 0 && offset < known) {
    DeviceRecord &record = devicesByOrdinal[static_cast<size_t>(cudaNum)];
    if (record.handle != nullptr) {
      *device = &record;
      return SAMPLER_SUCCESS;
    }
  }
  // Its own variable, so that the caller's never has its address taken.
  DeviceRecord *resolved = nullptr;
  SamplerResult result = RunFullMetricPreamble(cudaNum, &resolved);
  *device = resolved;
  return result;
}

#endif
