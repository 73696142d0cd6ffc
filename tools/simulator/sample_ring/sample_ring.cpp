/*
 * Keeps the newest samples in a deque, oldest first, and answers sizing calls and reads from it.
 * Slots exist only as arithmetic: the total pushed tells where a read in slot order starts, and
 * Serve goes round the deque from there. Push and SetCapacity both end in Trim, so the deque never
 * stays above the capacity.
 */
#include "sample_ring.h"

namespace sim {

void WriteSamples(const RingSample *records, uint32_t count,
                  nvmlSample_t *out) {
  for (uint32_t i = 0; i < count; ++i) {
    out[i].timeStamp = records[i].timeStamp;
    // The value is a union: clearing all 64 bits first leaves no stale upper half beside the
    // 32-bit value.
    out[i].sampleValue.ullVal = 0;
    out[i].sampleValue.uiVal = records[i].value;
  }
}

void SampleRing::Push(RingSample sample) {
  samples_.push_back(sample);
  ++pushed_;
  Trim();
}

void SampleRing::SetCapacity(uint32_t capacity) {
  capacity_ = capacity;
  Trim();
}

void SampleRing::Trim() {
  while (samples_.size() > capacity_) samples_.pop_front();
}

size_t SampleRing::FirstInSlotOrder() const {
  // Also keeps a capacity of 0, which leaves the deque empty, from reaching the modulo below.
  if (samples_.empty()) return 0;
  // Sample number n (0 = first pushed) sits in slot (n + capacity - 1) mod
  // capacity: the first in the last slot.
  uint64_t oldestNumber = pushed_ - samples_.size();
  // With capacity 100 and 150 pushed, the oldest is number 50 in slot 49, so slot 0 is at index
  // 51.
  uint64_t oldestSlot = (oldestNumber + capacity_ - 1) % capacity_;
  if (oldestSlot == 0) return 0;
  uint64_t slotZero = capacity_ - oldestSlot;
  return slotZero < samples_.size() ? static_cast<size_t>(slotZero) : 0;
}

nvmlReturn_t SampleRing::Size(DriverReading reading, uint64_t cursor,
                              unsigned int *sampleCount) const {
  if (reading != DriverReading::kAvailable) {
    *sampleCount = capacity_;
    return NVML_SUCCESS;
  }
  unsigned int newer = 0;
  for (const RingSample &sample : samples_) {
    if (sample.timeStamp > cursor) ++newer;
  }
  if (newer == 0) return NVML_ERROR_NOT_FOUND;
  *sampleCount = newer;
  return NVML_SUCCESS;
}

nvmlReturn_t SampleRing::Serve(DriverReading reading, uint64_t cursor,
                               unsigned int *sampleCount,
                               nvmlSample_t *samples) const {
  uint32_t room = *sampleCount;
  if (room == 0) return NVML_ERROR_INVALID_ARGUMENT;
  size_t first = reading == DriverReading::kUnordered ? FirstInSlotOrder() : 0;
  uint32_t written = 0;
  for (size_t i = 0; i < samples_.size() && written < room; ++i) {
    const RingSample &sample = samples_[(first + i) % samples_.size()];
    // Skips instead of stopping, because in slot order newer samples can follow older ones.
    if (sample.timeStamp <= cursor) continue;
    WriteSamples(&sample, 1, samples + written);
    ++written;
  }
  if (written == 0) return NVML_ERROR_NOT_FOUND;
  *sampleCount = written;
  return NVML_SUCCESS;
}

}  // namespace sim
