#include "sample_ring.h"

namespace sim {

void WriteSamples(const RingSample *records, uint32_t count,
                  nvmlSample_t *out) {
  for (uint32_t i = 0; i < count; ++i) {
    out[i].timeStamp = records[i].timeStamp;
    out[i].sampleValue.ullVal = 0;
    out[i].sampleValue.uiVal = records[i].value;
  }
}

void SampleRing::Push(RingSample sample) {
  samples_.push_back(sample);
  Trim();
}

void SampleRing::SetCapacity(uint32_t capacity) {
  capacity_ = capacity;
  Trim();
}

void SampleRing::Trim() {
  while (samples_.size() > capacity_) samples_.pop_front();
}

nvmlReturn_t SampleRing::Serve(uint64_t cursor, unsigned int *sampleCount,
                               nvmlSample_t *samples) const {
  uint32_t room = *sampleCount;
  if (room == 0) return NVML_ERROR_INVALID_ARGUMENT;
  uint32_t written = 0;
  for (const RingSample &sample : samples_) {
    if (written == room) break;
    if (sample.timeStamp <= cursor) continue;
    WriteSamples(&sample, 1, samples + written);
    ++written;
  }
  if (written == 0) return NVML_ERROR_NOT_FOUND;
  *sampleCount = written;
  return NVML_SUCCESS;
}

}  // namespace sim
