// The object behind the host's handle: the devices found at creation, each
// with its NVML handle once resolved and its own pair of sample streams.
#ifndef GPUSAMPLER_SAMPLER_H
#define GPUSAMPLER_SAMPLER_H

#include <stddef.h>
#include <stdint.h>

#include "diagnostics.h"
#include "gpusampler.h"
#include "vendor/cuda_api.h"
#include "vendor/nvml_api.h"

// A stream is prepared once NVML's sizing call has given a count above 0
// and a buffer of that many records is allocated; until then its reads are
// not made. Zero, as the device table is allocated, is unprepared.
enum class StreamState : uint8_t { kUnprepared = 0, kPrepared };

// `capacity` is the largest count NVML's sizing call gave, and so the size
// of `buffer`.
struct SampleStream {
  StreamState state;
  nvmlSample_t *buffer;                  // null while unprepared
  uint32_t capacity;                     // records in buffer, once prepared
  unsigned long long lastSeenTimeStamp;  // NVML's type; only moves forward
};

// Everything the sampler knows about one CUDA ordinal. All zero, as the
// table is allocated, is a device without a bus id.
struct DeviceRecord {
  bool hasBusId;  // false: the CUDA driver gave no bus id
  char busId[CUDA_PCI_BUS_ID_LENGTH + 1];
  bool resolved;  // NVML gave the handle, which is kept for good
  nvmlDevice_t handle;
  SampleStream gpuStream;
  SampleStream decoderStream;
};

// The room that GetMetrics passes: no bound of the host's. Its arrays hold
// a stream's whole capacity, which is the most a call writes.
constexpr uint32_t kNoBound = UINT32_MAX;

class Sampler {
 public:
  // Null when memory ran out.
  static Sampler *Create();
  static void Dispose(Sampler *sampler);

  Sampler(const Sampler &) = delete;
  Sampler &operator=(const Sampler &) = delete;

  // Writes at most `gpuRoom` and `decoderRoom` values to the arrays.
  SamplerResult GetMetrics(int32_t cudaNum, uint32_t *gpuUtilization,
                           uint32_t gpuRoom, uint32_t *gpuUtilizationCount,
                           uint32_t *decoderUtilization, uint32_t decoderRoom,
                           uint32_t *decoderUtilizationCount);
  // Each stream with room is read on its own; each gets its own result.
  SamplerResult GetSamples(int32_t cudaNum, SamplerStream &gpu,
                           SamplerStream &decoder);
  SamplerResult GetUsedMemoryPercent(int32_t cudaNum, float *usedMemoryPercent);
  SamplerResult GetMemoryBytes(int32_t cudaNum, uint64_t *used,
                               uint64_t *total);
  int32_t DeviceCount() const { return static_cast<int32_t>(deviceCount); }
  SamplerResult GetBusId(int32_t cudaNum, char *busId, uint32_t room) const;
  SamplerResult GetUuid(int32_t cudaNum, char *uuid, uint32_t room);
  void SetDiagnosticHandler(SamplerDiagnosticHandler handler, void *context) {
    diagnostics = DiagnosticSink{handler, context};
  }

 private:
  Sampler() = default;
  ~Sampler();

  SamplerResult DiscoverDevices();
  // The device record of a usable handle. Inline: once resolved, a
  // device costs two checks; resolving it and refusing a null handle are
  // ResolveOrRefuse's.
  SamplerResult FindDevice(int32_t cudaNum, DeviceRecord **device) {
    if (cudaNum < 0 || static_cast<size_t>(cudaNum) >= deviceCount) {
      return SAMPLER_UNKNOWN_CUDA_DEVICE;
    }
    DeviceRecord &record = devices[cudaNum];
    if (!record.resolved || record.handle == nullptr) {
      return ResolveOrRefuse(cudaNum, device);
    }
    *device = &record;
    return SAMPLER_SUCCESS;
  }
  SamplerResult ResolveOrRefuse(int32_t cudaNum, DeviceRecord **device);
  static SamplerResult ResolveDevice(DeviceRecord &record);
  SamplerResult ReadStream(int32_t cudaNum, DeviceRecord &device,
                           nvmlSamplingType_t type, SampleStream &stream,
                           SamplerStream &out);
  SamplerResult ReadMemory(int32_t cudaNum, nvmlMemory_t *memory);

  // One record per CUDA ordinal the driver counted; null when none.
  DeviceRecord *devices = nullptr;
  size_t deviceCount = 0;
  // NVML's init is counted per process: only our own success is undone.
  bool nvmlInitialized = false;
  DiagnosticSink diagnostics = {};
};

#endif
