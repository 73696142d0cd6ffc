// The simulated driver's ring of samples for one sampling type, served the
// way NVML serves it: only samples newer than the caller's cursor, oldest
// first, and 6 (not found) when nothing is newer. The test fakes borrow it,
// so both answer reads alike.
#ifndef GPUSAMPLER_SIM_SAMPLE_RING_H
#define GPUSAMPLER_SIM_SAMPLE_RING_H

#include <stdint.h>

#include <deque>

#include "vendor/nvml_api.h"

namespace sim {

struct RingSample {
  uint64_t timeStamp;
  uint32_t value;
};

// Writes `count` records as NVML lays them out, the value as `uiVal`.
void WriteSamples(const RingSample *records, uint32_t count, nvmlSample_t *out);

class SampleRing {
 public:
  explicit SampleRing(uint32_t capacity = 100) : capacity_(capacity) {}

  // Keeps the newest `capacity` samples.
  void Push(RingSample sample);
  void SetCapacity(uint32_t capacity);
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return samples_.empty(); }

  // A read into an array of `*sampleCount` records: 2 for no room, 6 when
  // nothing is newer than `cursor`, else 0 with the count written.
  nvmlReturn_t Serve(uint64_t cursor, unsigned int *sampleCount,
                     nvmlSample_t *samples) const;

 private:
  void Trim();

  uint32_t capacity_;
  std::deque<RingSample> samples_;
};

}  // namespace sim

#endif
