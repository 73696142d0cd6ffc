// The two measurements: utilization samples new since the previous call,
// and the memory in use.
//
// The vendor leaves open what NVML's sizing call counts (the ring's
// capacity, or only what is waiting, or nothing at all on a decoder never
// used) and in which order a read returns its samples. A stream therefore
// takes "nothing yet" from the sizing call as an idle stream, grows when a
// read shows that NVML holds more than the buffer, and hands its values
// over oldest first whatever order they came in.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "diagnostics.h"
#include "sampler.h"

// A stream's common road (an idle stream, or an in-order batch) is inlined
// into GetMetrics: on an idle device a call would cost more than the read.
// The rare roads (a buffer that grows, a batch out of order) stay out of
// line, so that the common one stays small.
#if defined(__GNUC__)
#define GPUSAMPLER_INLINE inline __attribute__((always_inline))
#define GPUSAMPLER_RARE __attribute__((cold, noinline))
#else
#define GPUSAMPLER_INLINE inline
#define GPUSAMPLER_RARE
#endif

namespace {

// NVML's sizing call: a null array, and the count of records that a read
// can return. A cursor of 0 counts everything NVML holds.
inline nvmlReturn_t MakeSizingCall(nvmlDevice_t handle, nvmlSamplingType_t type,
                                   unsigned int *count) {
  nvmlValueType_t valueType = 0;
  return nvmlDeviceGetSamples(handle, type, 0, &valueType, count, nullptr);
}

// Prepares the stream: the sizing call, then a buffer of that many records.
// Not found, or a count of 0, is a stream with nothing yet: it stays
// unprepared, with no line, and the next call prepares it again.
SamplerResult PrepareSampleStream(const DiagnosticSink &diagnostics,
                                  int32_t cudaNum, nvmlDevice_t handle,
                                  nvmlSamplingType_t type,
                                  SampleStream &stream) {
  unsigned int count = 0;
  nvmlReturn_t answer = MakeSizingCall(handle, type, &count);
  if (answer == NVML_ERROR_NOT_SUPPORTED) {
    WriteDiagnosticLine(diagnostics,
                        "Metric %d not supported for device with CUDA num: %d",
                        type, cudaNum);
    return SAMPLER_METRIC_NOT_SUPPORTED;
  }
  if (answer == NVML_ERROR_NOT_FOUND ||
      (answer == NVML_SUCCESS && count == 0)) {
    return SAMPLER_SUCCESS;
  }
  if (answer != NVML_SUCCESS) {
    WriteDiagnosticLine(
        diagnostics,
        "Failed to get metric %d with NVML for device with CUDA num: %d", type,
        cudaNum);
    return SAMPLER_FAILURE;
  }

  nvmlSample_t *buffer =
      static_cast<nvmlSample_t *>(calloc(count, sizeof(nvmlSample_t)));
  if (buffer == nullptr) return SAMPLER_FAILURE;
  stream.buffer = buffer;
  stream.capacity = count;
  stream.state = StreamState::kPrepared;
  return SAMPLER_SUCCESS;
}

// One read of the samples newer than the cursor into the stream's buffer.
// `*held` is how many records it holds: a driver that claims more than it
// could write is believed no further than the buffer.
inline bool ReadIntoBuffer(nvmlDevice_t handle, nvmlSamplingType_t type,
                           SampleStream &stream, uint32_t *held) {
  nvmlValueType_t valueType = 0;
  unsigned int written = stream.capacity;
  nvmlReturn_t answer =
      nvmlDeviceGetSamples(handle, type, stream.lastSeenTimeStamp, &valueType,
                           &written, stream.buffer);
  if (answer == NVML_ERROR_NOT_FOUND) {
    // Nothing newer than the cursor: an idle GPU or decoder.
    *held = 0;
    return true;
  }
  if (answer != NVML_SUCCESS) return false;
  *held = std::min(written, stream.capacity);
  return true;
}

// A read that filled the buffer may have left samples behind: a sizing
// count can be smaller than what NVML holds later. When a new sizing call
// counts more, the buffer grows to that count and the read is made again
// from the same cursor. When the sizing call or the allocation fails, the
// records in hand are delivered; a driver that reads oldest first gives
// what was left with a later call.
GPUSAMPLER_RARE bool GrowAndReadAgain(nvmlDevice_t handle,
                                      nvmlSamplingType_t type,
                                      SampleStream &stream, uint32_t *held) {
  unsigned int count = 0;
  if (MakeSizingCall(handle, type, &count) != NVML_SUCCESS ||
      count <= stream.capacity) {
    return true;
  }
  void *grown = realloc(stream.buffer, count * sizeof(nvmlSample_t));
  if (grown == nullptr) return true;
  stream.buffer = static_cast<nvmlSample_t *>(grown);
  stream.capacity = count;
  return ReadIntoBuffer(handle, type, stream, held);
}

// Where a record goes: GetMetrics's plain values, or GetSamplesBounded's
// samples with their timestamps.
inline void Put(uint32_t *values, uint32_t at, const nvmlSample_t &record) {
  values[at] = record.sampleValue.uiVal;
}
inline void Put(SamplerSample *samples, uint32_t at,
                const nvmlSample_t &record) {
  // Field by field, the copy would cost GetSamplesBounded a store more per
  // sample than GetMetrics: the record is copied whole instead, since both
  // layouts agree where it matters (the padding gets the union's rest).
  static_assert(sizeof(SamplerSample) == sizeof(nvmlSample_t) &&
                    offsetof(SamplerSample, timestampUs) ==
                        offsetof(nvmlSample_t, timeStamp) &&
                    offsetof(SamplerSample, value) ==
                        offsetof(nvmlSample_t, sampleValue.uiVal),
                "a host sample is laid out as a driver record");
  memcpy(&samples[at], &record, sizeof record);
}

// Copies the values of the first `count` records to the host while
// checking that each is newer than the one before it (the first, than
// `previous`): the order a chronological driver gives. Stops before the
// first record out of that order and returns false. The sorted batch then
// writes over every value copied up to there: those records are newer than
// the cursor and fitted the room, so it delivers at least as many.
template <typename Out>
inline bool CopyWhileInOrder(const nvmlSample_t *records, uint32_t count,
                             unsigned long long previous, Out *values) {
  if (count == 0) return true;
  if (records[0].timeStamp <= previous) return false;
  Put(values, 0, records[0]);
  for (uint32_t i = 1; i < count; ++i) {
    if (records[i].timeStamp <= records[i - 1].timeStamp) return false;
    Put(values, i, records[i]);
  }
  return true;
}

// The same check for the records that the host has no room for this time.
inline bool InOrderAfter(const nvmlSample_t *records, uint32_t count,
                         unsigned long long previous) {
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].timeStamp <= previous) return false;
    previous = records[i].timeStamp;
  }
  return true;
}

// Drops the records not newer than the cursor and sorts the rest oldest
// first, keeping equal timestamps in the driver's order. Returns how many
// remain. An insertion sort: in place, no allocation, and a batch is at
// most a ring of samples.
GPUSAMPLER_RARE uint32_t SortNewerThan(nvmlSample_t *records, uint32_t count,
                                       unsigned long long cursor) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    nvmlSample_t record = records[i];
    if (record.timeStamp <= cursor) continue;
    uint32_t at = kept;
    while (at > 0 && records[at - 1].timeStamp > record.timeStamp) {
      records[at] = records[at - 1];
      --at;
    }
    records[at] = record;
    ++kept;
  }
  return kept;
}

// Hands over the oldest of the `held` records newer than the cursor, at
// most `room` of them, and moves the cursor to the newest of exactly
// those; returns how many. A batch in order is only checked as it is
// copied; one out of order is sorted.
template <typename Out>
inline uint32_t Deliver(SampleStream &stream, uint32_t held, Out *values,
                        uint32_t room) {
  nvmlSample_t *records = stream.buffer;
  unsigned long long cursor = stream.lastSeenTimeStamp;
  uint32_t delivered = std::min(held, room);
  bool inOrder =
      CopyWhileInOrder(records, delivered, cursor, values) &&
      InOrderAfter(records + delivered, held - delivered,
                   delivered > 0 ? records[delivered - 1].timeStamp : cursor);
  if (!inOrder) {
    delivered = std::min(SortNewerThan(records, held, cursor), room);
    for (uint32_t i = 0; i < delivered; ++i) Put(values, i, records[i]);
  }
  if (delivered > 0) {
    stream.lastSeenTimeStamp = records[delivered - 1].timeStamp;
  }
  return delivered;
}

// One stream's part of a call: nothing from a stream not yet prepared or
// idle, else what Deliver hands over. Inline: on an idle device a call
// would cost more than the read.
template <typename Out>
GPUSAMPLER_INLINE bool ReadSamples(nvmlDevice_t handle, nvmlSamplingType_t type,
                                   SampleStream &stream, Out *values,
                                   uint32_t room, uint32_t *count) {
  uint32_t held = 0;
  if (stream.state != StreamState::kPrepared) {
    *count = 0;
    return true;
  }
  if (!ReadIntoBuffer(handle, type, stream, &held)) return false;
  if (held == 0) {
    *count = 0;
    return true;
  }
  if (held == stream.capacity &&
      !GrowAndReadAgain(handle, type, stream, &held)) {
    return false;
  }
  *count = Deliver(stream, held, values, room);
  return true;
}

// The line of a read that failed, with the words each stream's has always
// had.
GPUSAMPLER_RARE void WriteReadFailure(const DiagnosticSink &diagnostics,
                                      int32_t cudaNum,
                                      nvmlSamplingType_t type) {
  if (type == NVML_GPU_UTILIZATION_SAMPLES) {
    WriteDiagnosticLine(
        diagnostics,
        "Failed to get GPU utilization with NVML for device with CUDA num: %d",
        cudaNum);
  } else {
    WriteDiagnosticLine(diagnostics,
                        "Failed to get decoding utilization with NVML for "
                        "device with CUDA num: %d",
                        cudaNum);
  }
}

}  // namespace

SamplerResult Sampler::GetMetrics(int32_t cudaNum, uint32_t *gpuUtilization,
                                  uint32_t gpuRoom,
                                  uint32_t *gpuUtilizationCount,
                                  uint32_t *decoderUtilization,
                                  uint32_t decoderRoom,
                                  uint32_t *decoderUtilizationCount) {
  DeviceRecord *device = nullptr;
  SamplerResult result = FindDevice(cudaNum, &device);
  if (result != SAMPLER_SUCCESS) return result;

  if (device->gpuStream.state != StreamState::kPrepared) {
    result =
        PrepareSampleStream(diagnostics, cudaNum, device->handle,
                            NVML_GPU_UTILIZATION_SAMPLES, device->gpuStream);
    if (result != SAMPLER_SUCCESS) return result;
  }
  if (device->decoderStream.state != StreamState::kPrepared) {
    result = PrepareSampleStream(diagnostics, cudaNum, device->handle,
                                 NVML_DEC_UTILIZATION_SAMPLES,
                                 device->decoderStream);
    if (result != SAMPLER_SUCCESS) return result;
  }

  if (!ReadSamples(device->handle, NVML_GPU_UTILIZATION_SAMPLES,
                   device->gpuStream, gpuUtilization, gpuRoom,
                   gpuUtilizationCount)) {
    WriteReadFailure(diagnostics, cudaNum, NVML_GPU_UTILIZATION_SAMPLES);
    return SAMPLER_FAILURE;
  }
  if (!ReadSamples(device->handle, NVML_DEC_UTILIZATION_SAMPLES,
                   device->decoderStream, decoderUtilization, decoderRoom,
                   decoderUtilizationCount)) {
    WriteReadFailure(diagnostics, cudaNum, NVML_DEC_UTILIZATION_SAMPLES);
    return SAMPLER_FAILURE;
  }
  return SAMPLER_SUCCESS;
}

// One stream of GetSamples: prepared on first use as GetMetrics prepares
// it, then read. Writes `out.count` only when the read succeeds. Inline,
// as ReadSamples is into GetMetrics.
GPUSAMPLER_INLINE SamplerResult Sampler::ReadStream(int32_t cudaNum,
                                                    DeviceRecord &device,
                                                    nvmlSamplingType_t type,
                                                    SampleStream &stream,
                                                    SamplerStream &out) {
  if (stream.state != StreamState::kPrepared) {
    SamplerResult result =
        PrepareSampleStream(diagnostics, cudaNum, device.handle, type, stream);
    if (result != SAMPLER_SUCCESS) return result;
  }
  if (!ReadSamples(device.handle, type, stream, out.samples, out.room,
                   &out.count)) {
    WriteReadFailure(diagnostics, cudaNum, type);
    return SAMPLER_FAILURE;
  }
  return SAMPLER_SUCCESS;
}

// The streams stand alone: one that fails, or that the device lacks, does
// not keep the other from being read. A stream without room is not touched.
SamplerResult Sampler::GetSamples(int32_t cudaNum, SamplerStream &gpu,
                                  SamplerStream &decoder) {
  gpu.count = 0;
  gpu.result = SAMPLER_SUCCESS;
  decoder.count = 0;
  decoder.result = SAMPLER_SUCCESS;
  if (gpu.room == 0 && decoder.room == 0) return SAMPLER_SUCCESS;

  DeviceRecord *device = nullptr;
  SamplerResult result = FindDevice(cudaNum, &device);
  if (result != SAMPLER_SUCCESS) {
    if (gpu.room > 0) gpu.result = result;
    if (decoder.room > 0) decoder.result = result;
    return result;
  }
  if (gpu.room > 0) {
    gpu.result = ReadStream(cudaNum, *device, NVML_GPU_UTILIZATION_SAMPLES,
                            device->gpuStream, gpu);
  }
  if (decoder.room > 0) {
    decoder.result = ReadStream(cudaNum, *device, NVML_DEC_UTILIZATION_SAMPLES,
                                device->decoderStream, decoder);
  }
  return gpu.result != SAMPLER_SUCCESS ? gpu.result : decoder.result;
}

// NVML's memory figures of a usable device. A total of 0 would make the
// share non-finite: the figures are unusable.
SamplerResult Sampler::ReadMemory(int32_t cudaNum, nvmlMemory_t *memory) {
  DeviceRecord *device = nullptr;
  SamplerResult result = FindDevice(cudaNum, &device);
  if (result != SAMPLER_SUCCESS) return result;

  if (nvmlDeviceGetMemoryInfo(device->handle, memory) != NVML_SUCCESS ||
      memory->total == 0) {
    WriteDiagnosticLine(
        diagnostics,
        "Failed to get memory info with NVML for device with CUDA num: %d",
        cudaNum);
    return SAMPLER_FAILURE;
  }
  return SAMPLER_SUCCESS;
}

SamplerResult Sampler::GetUsedMemoryPercent(int32_t cudaNum,
                                            float *usedMemoryPercent) {
  nvmlMemory_t memory = {};
  SamplerResult result = ReadMemory(cudaNum, &memory);
  if (result != SAMPLER_SUCCESS) return result;
  // Single precision, divide then scale: this order pins the rounding.
  float share =
      static_cast<float>(memory.used) / static_cast<float>(memory.total);
  *usedMemoryPercent = share * 100.0f;
  return SAMPLER_SUCCESS;
}

SamplerResult Sampler::GetMemoryBytes(int32_t cudaNum, uint64_t *used,
                                      uint64_t *total) {
  nvmlMemory_t memory = {};
  SamplerResult result = ReadMemory(cudaNum, &memory);
  if (result != SAMPLER_SUCCESS) return result;
  *used = memory.used;
  *total = memory.total;
  return SAMPLER_SUCCESS;
}
