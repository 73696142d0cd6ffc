// The simulated driver's ring of samples for one sampling type, served the
// way NVML serves it: only samples newer than the caller's cursor, and 6
// (not found) when nothing is newer. The vendor leaves the sizing count and
// the order of a read open, so the ring answers under each reading that its
// text allows. The test fakes borrow it, so both answer reads alike.
#ifndef GPUSAMPLER_SIM_SAMPLE_RING_H
#define GPUSAMPLER_SIM_SAMPLE_RING_H

#include <stddef.h>
#include <stdint.h>

#include <deque>

#include "vendor/nvml_api.h"

namespace sim {

// How the stand-in NVML reads its documentation where the vendor is silent.
enum class DriverReading {
  // The sizing call gives the ring's capacity; reads come oldest first.
  kRing,
  // The sizing call gives the number of samples newer than the timestamp
  // passed, and 6 (not found) when there are none; reads oldest first.
  kAvailable,
  // The sizing call gives the capacity; reads come in the ring's slot
  // order, which is not chronological once the ring has wrapped.
  kUnordered,
};

// Every reading, by the name that GPUSAMPLER_SIM_DRIVER gives it.
struct NamedReading {
  DriverReading reading;
  const char *name;
};
constexpr NamedReading kDriverReadings[] = {
    {DriverReading::kRing, "ring"},
    {DriverReading::kAvailable, "available"},
    {DriverReading::kUnordered, "unordered"},
};

struct RingSample {
  uint64_t timeStamp;
  uint32_t value;
};

// Writes `count` records as NVML lays them out, the value as `uiVal`.
void WriteSamples(const RingSample *records, uint32_t count, nvmlSample_t *out);

// Slots of a fixed array, written in turn. The first sample goes to the
// last slot, as in a ring that had been running before: from the second
// sample on, the newest samples sit in the slots before the oldest, and a
// read in slot order hands them over first.
class SampleRing {
 public:
  explicit SampleRing(uint32_t capacity = 100) : capacity_(capacity) {}

  // Keeps the newest `capacity` samples.
  void Push(RingSample sample);
  void SetCapacity(uint32_t capacity);

  // The sizing call (a null array) for `cursor`: 0 with the count written,
  // or 6 under kAvailable when nothing is newer.
  nvmlReturn_t Size(DriverReading reading, uint64_t cursor,
                    unsigned int *sampleCount) const;
  // A read into an array of `*sampleCount` records: 2 for no room, 6 when
  // nothing is newer than `cursor`, else 0 with the count written. As many
  // as fit, taken in the reading's order: a read with less room than what
  // waits gets the first of that order, which under kUnordered are not
  // the oldest.
  nvmlReturn_t Serve(DriverReading reading, uint64_t cursor,
                     unsigned int *sampleCount, nvmlSample_t *samples) const;

 private:
  void Trim();
  // Index in `samples_` of the sample in slot 0, or 0 when slot 0 holds
  // the oldest (the ring has not wrapped).
  size_t FirstInSlotOrder() const;

  uint32_t capacity_;
  uint64_t pushed_ = 0;             // samples ever pushed
  std::deque<RingSample> samples_;  // oldest first
};

}  // namespace sim

#endif
