// The C boundary: a null sampler and null outputs are refused here, before
// any work, so that a refused call writes nothing and reads nothing.
#include <stdint.h>

#include "sampler.h"

namespace {

// An array may be null only where the host gave it no room.
inline bool UsableOutputs(const uint32_t *values, uint32_t room,
                          const uint32_t *count) {
  // The count is needed even with a room of 0, because the count of samples is reported through
  // it. A null array with room 0 passes, a null array with room 1 does not.
  return count != nullptr && (values != nullptr || room == 0);
}

// A stream's array likewise.
inline bool UsableStream(const SamplerStream *stream) {
  // The null test comes first because the other tests read through the pointer. The count and
  // result are fields of the stream itself, so they need no test of their own.
  return stream != nullptr && (stream->samples != nullptr || stream->room == 0);
}

}  // namespace

extern "C" {

// A null result goes to the host as it is; the calls that take a sampler test for it again.
GPUSAMPLER_API Sampler *CreateSampler(void) { return Sampler::Create(); }

GPUSAMPLER_API void DisposeSampler(Sampler *sampler) {
  if (sampler != nullptr) Sampler::Dispose(sampler);
}

GPUSAMPLER_API SamplerResult GetMetrics(Sampler *sampler, int32_t cudaNum,
                                        uint32_t *gpuUtilization,
                                        uint32_t *gpuUtilizationCount,
                                        uint32_t *decoderUtilization,
                                        uint32_t *decoderUtilizationCount) {
  // Without a room, every pointer is one the call may write through.
  if (sampler == nullptr || gpuUtilization == nullptr ||
      gpuUtilizationCount == nullptr || decoderUtilization == nullptr ||
      decoderUtilizationCount == nullptr) {
    return SAMPLER_FAILURE;
  }
  // Shares one member function with GetMetricsBounded. kNoBound takes the place of a real room, so
  // the host's arrays must hold the largest count that NVML's sizing call gives.
  return sampler->GetMetrics(cudaNum, gpuUtilization, kNoBound,
                             gpuUtilizationCount, decoderUtilization, kNoBound,
                             decoderUtilizationCount);
}

GPUSAMPLER_API SamplerResult
GetMetricsBounded(Sampler *sampler, int32_t cudaNum, uint32_t *gpuUtilization,
                  uint32_t gpuUtilizationRoom, uint32_t *gpuUtilizationCount,
                  uint32_t *decoderUtilization, uint32_t decoderUtilizationRoom,
                  uint32_t *decoderUtilizationCount) {
  // Both pairs are tested before either stream is read. If a bad decoder pair were found only
  // after the GPU read, that read would already have consumed its samples.
  if (sampler == nullptr ||
      !UsableOutputs(gpuUtilization, gpuUtilizationRoom, gpuUtilizationCount) ||
      !UsableOutputs(decoderUtilization, decoderUtilizationRoom,
                     decoderUtilizationCount)) {
    return SAMPLER_FAILURE;
  }
  return sampler->GetMetrics(cudaNum, gpuUtilization, gpuUtilizationRoom,
                             gpuUtilizationCount, decoderUtilization,
                             decoderUtilizationRoom, decoderUtilizationCount);
}

GPUSAMPLER_API SamplerResult GetUsedMemoryPercent(Sampler *sampler,
                                                  int32_t cudaNum,
                                                  float *usedMemoryPercent) {
  if (sampler == nullptr || usedMemoryPercent == nullptr) {
    return SAMPLER_FAILURE;
  }
  return sampler->GetUsedMemoryPercent(cudaNum, usedMemoryPercent);
}

GPUSAMPLER_API uint32_t GetLibraryVersion(void) {
  // Built into the library, so the host learns which version it loaded, not which header it was
  // compiled with.
  return GPUSAMPLER_VERSION_NUMBER;
}

GPUSAMPLER_API SamplerResult GetSamplesBounded(Sampler *sampler,
                                               int32_t cudaNum,
                                               SamplerStream *gpu,
                                               SamplerStream *decoder) {
  // One unusable stream refuses the whole call, and neither result field is set then, so the host
  // must go by the return value. The test must also come before the pointers are turned into
  // references below.
  if (sampler == nullptr || !UsableStream(gpu) || !UsableStream(decoder)) {
    return SAMPLER_FAILURE;
  }
  return sampler->GetSamples(cudaNum, *gpu, *decoder);
}

GPUSAMPLER_API SamplerResult SetDiagnosticHandler(
    Sampler *sampler, SamplerDiagnosticHandler handler, void *context) {
  if (sampler == nullptr) return SAMPLER_FAILURE;
  // A null handler is passed on, not refused: it is how a host returns to standard output.
  sampler->SetDiagnosticHandler(handler, context);
  return SAMPLER_SUCCESS;
}

GPUSAMPLER_API SamplerResult GetDeviceCount(Sampler *sampler, int32_t *count) {
  if (sampler == nullptr || count == nullptr) return SAMPLER_FAILURE;
  *count = sampler->DeviceCount();
  return SAMPLER_SUCCESS;
}

GPUSAMPLER_API SamplerResult GetDeviceBusId(Sampler *sampler, int32_t cudaNum,
                                            char *busId, uint32_t room) {
  if (sampler == nullptr || busId == nullptr) return SAMPLER_FAILURE;
  // The room is not tested here, so even 0 reaches GetBusId, which has the text to measure:
  // "0000:11:00.0" has 12 characters and needs 13 bytes with its NUL.
  return sampler->GetBusId(cudaNum, busId, room);
}

GPUSAMPLER_API SamplerResult GetDeviceUuid(Sampler *sampler, int32_t cudaNum,
                                           char *uuid, uint32_t room) {
  if (sampler == nullptr || uuid == nullptr) return SAMPLER_FAILURE;
  return sampler->GetUuid(cudaNum, uuid, room);
}

GPUSAMPLER_API SamplerResult GetMemoryBytes(Sampler *sampler, int32_t cudaNum,
                                            uint64_t *used, uint64_t *total) {
  // Both outputs are required, even from a host that wants only one figure.
  if (sampler == nullptr || used == nullptr || total == nullptr) {
    return SAMPLER_FAILURE;
  }
  return sampler->GetMemoryBytes(cudaNum, used, total);
}

}  // extern "C"
