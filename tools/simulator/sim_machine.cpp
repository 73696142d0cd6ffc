/*
 * Computes what the simulated devices look like and do from a device's ordinal and a sample
 * number, so the same question gets the same answer without any stored history. Time enters
 * through Clock, whose microseconds divided by the sample period give that number. GpuLoad drives
 * both the GPU samples and the memory figures, so the two rise and fall together. The CUDA
 * numbering is worked out separately, from the settings and two environment strings.
 */
#include "sim_machine.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "vendor/nvml_info_api.h"

namespace sim {
namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

// SplitMix64's mixing, cut to the low 32 bits: neighbouring seeds give unrelated values, with no
// generator state to carry between calls.
uint32_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return static_cast<uint32_t>(x ^ (x >> 31));
}

// -range..+range, the same for the same sample every time.
int Jitter(int ordinal, int type, uint64_t k, int range) {
  uint64_t seed = (k << 8) ^ (static_cast<uint64_t>(ordinal) << 3) ^
                  static_cast<uint64_t>(type);
  // For a range of 5 the remainder is 0 to 10, which the subtraction moves to -5 to 5.
  return static_cast<int>(Mix(seed) % static_cast<uint32_t>(2 * range + 1)) -
         range;
}

uint32_t Clamp(int percent) {
  return static_cast<uint32_t>(percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

// One load cycle of about 30 s: rise, busy, fall, idle. Devices are out of
// step with each other. 0 means idle.
constexpr uint64_t kGpuCycle = 180;
// The load climbs from 8 to 93 over 48 samples, holds 94 for 36, falls from 95 to 10 over 48 and
// is 0 for the last 48. A busy device never gives 0, which is why callers can take 0 for idle.
int GpuLoad(int ordinal, uint64_t k) {
  uint64_t p = (k + 67ull * static_cast<uint64_t>(ordinal)) % kGpuCycle;
  if (p < 48) return 8 + static_cast<int>(87 * p / 48);
  if (p < 84) return 94;
  if (p < 132) return 95 - static_cast<int>(87 * (p - 84) / 48);
  return 0;
}

// Decoder bursts of 4 s every 12 s.
constexpr uint64_t kDecoderCycle = 72;
constexpr uint64_t kDecoderBurst = 24;

}  // namespace

bool CheckedSettings(Settings *settings) {
  std::string error;
  if (ReadSettings(settings, &error)) return true;
  fprintf(stderr, "gpusampler simulator: %s\n", error.c_str());
  fflush(stderr);
  return false;
}

void FormatBusId(int ordinal, char *out, size_t size) {
  snprintf(out, size, "0000:%02x:00.0", 0x10 + ordinal);
}

void FormatName(int ordinal, char *out, size_t size) {
  snprintf(out, size, "Simulated GPU %d (%d GiB)", ordinal,
           static_cast<int>(MemoryAt(ordinal, 0, kDefaultPeriodUs).total >> 30));
}

void FormatUuid(int ordinal, char *out, size_t size) {
  // The final shift leaves the low two bits free for the +1 to +3 below, so no two devices share a
  // seed.
  uint64_t seed = (0x6770757361ull << 16 | static_cast<uint64_t>(ordinal)) << 2;
  uint32_t a = Mix(seed), b = Mix(seed + 1), c = Mix(seed + 2), d = Mix(seed + 3);
  snprintf(out, size, "GPU-%08x-%04x-%04x-%04x-%04x%08x", a, b >> 16,
           b & 0xffffu, c >> 16, c & 0xffffu, d);
}

int NumberDevicesForCuda(const Settings &settings, const char *order,
                         const char *visible, int devices[kMaxDevices]) {
  int all[kMaxDevices];
  int count = settings.deviceCount;
  for (int i = 0; i < count; ++i) all[i] = i;
  bool byBus = order != nullptr && strcmp(order, "PCI_BUS_ID") == 0;
  if (!byBus) {
    // Equal speeds keep their PCI order.
    std::stable_sort(all, all + count, [&settings](int a, int b) {
      return settings.speed[a] > settings.speed[b];
    });
  }
  // Unset shows every device, but an empty string shows none: its single empty entry names no
  // device and ends the list.
  if (visible == nullptr) {
    std::copy(all, all + count, devices);
    return count;
  }
  // Indices (in the order above) or UUIDs; the list ends at the first entry
  // that names no device, or one already listed.
  std::string list = visible;
  bool listed[kMaxDevices] = {};
  int shown = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry = list.substr(start, comma - start);
    int device = -1;
    // An empty entry would pass the digit search too, and std::stoi throws on it.
    if (!entry.empty() &&
        entry.find_first_not_of("0123456789") == std::string::npos) {
      // The length limit comes first so that a long run of digits cannot make std::stoi throw. It
      // also means "001" names no device.
      if (entry.size() <= 2 && std::stoi(entry) < count) {
        device = all[std::stoi(entry)];
      }
    } else {
      for (int i = 0; i < count; ++i) {
        char uuid[NVML_DEVICE_UUID_BUFFER_SIZE];
        FormatUuid(i, uuid, sizeof uuid);
        if (entry == uuid) device = i;
      }
    }
    if (device < 0 || listed[device]) break;
    listed[device] = true;
    devices[shown++] = device;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return shown;
}

void Clock::Configure(const Settings &settings) {
  stepped_ = settings.stepped;
  stepUs_ = settings.stepUs;
  nowUs_ = settings.startUs;
}

void Clock::Tick() {
  if (stepped_) nowUs_ += stepUs_;
}

// A stepped clock gives the same time until the next Tick, so reading it does not move it.
uint64_t Clock::NowUs() const {
  if (stepped_) return nowUs_;
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch)
          .count());
}

bool GpuSampleAt(int ordinal, uint64_t k, uint32_t *value) {
  int load = GpuLoad(ordinal, k);
  // A load of 8 to 95 with jitter of at most 5 gives 3 to 100, so a recorded sample is never 0.
  // When idle, the value is left untouched.
  if (load == 0) return false;
  *value = Clamp(load + Jitter(ordinal, NVML_GPU_UTILIZATION_SAMPLES, k, 5));
  return true;
}

bool DecoderSampleAt(int ordinal, uint64_t k, uint32_t *value) {
  // Device 1 starts 29 samples into the cycle, past the burst, so its first burst begins at sample
  // 43.
  uint64_t p = (k + 29ull * static_cast<uint64_t>(ordinal)) % kDecoderCycle;
  if (p >= kDecoderBurst) return false;
  *value = Clamp(45 + Jitter(ordinal, NVML_DEC_UTILIZATION_SAMPLES, k, 20));
  return true;
}

// What the driver keeps for itself is part of `used`, so an idle GPU does
// not read 0 %; the rest follows the load, with a slow drift of its own.
nvmlMemory_t MemoryAt(int ordinal, uint64_t nowUs, uint64_t periodUs) {
  // The period must not be 0.
  uint64_t k = nowUs / periodUs;
  uint64_t total = (ordinal % 2 == 0 ? 8 : 16) * kGiB;
  uint64_t drift = (k / 6) % 20;
  // A triangle wave: up from 0 to 10 and back down to 1, one step every six samples.
  uint64_t wave = drift < 10 ? drift : 20 - drift;
  uint64_t permille =
      120 + 5 * static_cast<uint64_t>(GpuLoad(ordinal, k)) + 10 * wave;
  // Rounded down to whole MiB. Device 0 at time 0 has load 8 and wave 0, so 160 permille: 1310 MiB
  // plus 256 reserved. At most 695 permille plus the reserve is used, so the free figure cannot
  // wrap below zero.
  uint64_t used = ReservedMemory(total) + total / 1000 * permille / kMiB * kMiB;
  return nvmlMemory_t{total, total - used, used};
}

}  // namespace sim
