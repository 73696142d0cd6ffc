#include "sample_ring.h"

namespace sim {

namespace {

// One hex field of a bus id: at least one digit, at most 32 bits' worth.
// Returns the first character after it, or null when there is no field.
const char *ParseHexField(const char *text, uint32_t *value) {
  uint32_t result = 0;
  int digits = 0;
  for (;; ++text, ++digits) {
    char c = *text;
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    if (result > (UINT32_MAX >> 4)) return nullptr;
    result = (result << 4) | digit;
  }
  if (digits == 0) return nullptr;
  *value = result;
  return text;
}

}  // namespace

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
  if (samples_.empty()) return 0;
  // Sample number n (0 = first pushed) sits in slot (n + capacity - 1) mod
  // capacity: the first in the last slot.
  uint64_t oldestNumber = pushed_ - samples_.size();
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
    if (sample.timeStamp <= cursor) continue;
    WriteSamples(&sample, 1, samples + written);
    ++written;
  }
  if (written == 0) return NVML_ERROR_NOT_FOUND;
  *sampleCount = written;
  return NVML_SUCCESS;
}

bool ParseBusId(const char *text, BusAddress *address) {
  if (text == nullptr) return false;
  uint32_t fields[4] = {};
  char separators[3] = {};
  int count = 0;
  const char *at = text;
  for (;;) {
    at = ParseHexField(at, &fields[count]);
    if (at == nullptr) return false;
    ++count;
    if (*at == '\0') break;
    if (count == 4 || (*at != ':' && *at != '.')) return false;
    separators[count - 1] = *at++;
  }
  BusAddress parsed = {};
  if (count == 4 && separators[0] == ':' && separators[1] == ':' &&
      separators[2] == '.') {
    parsed = BusAddress{fields[0], fields[1], fields[2], fields[3]};
  } else if (count == 3 && separators[0] == ':' && separators[1] == ':') {
    parsed = BusAddress{fields[0], fields[1], fields[2], 0};
  } else if (count == 3 && separators[0] == ':' && separators[1] == '.') {
    parsed = BusAddress{0, fields[0], fields[1], fields[2]};
  } else {
    return false;
  }
  *address = parsed;
  return true;
}

bool SameBusAddress(const BusAddress &a, const BusAddress &b) {
  return a.domain == b.domain && a.bus == b.bus && a.device == b.device &&
         a.function == b.function;
}

}  // namespace sim
