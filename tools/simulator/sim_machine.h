// The simulated machine behind the simulated NVML and CUDA modules: its
// settings, its clock and what its devices do over time. Both modules read
// the same settings, so they agree on the devices and their bus ids.
//
// Settings (environment of the process, read at cuInit and at the first
// nvmlInit_v2):
//   GPUSAMPLER_SIM_DEVICES=N        number of devices (default 2, at most 64)
//   GPUSAMPLER_SIM_NO_DECODER=1,3   ordinals without decoder sampling
//   GPUSAMPLER_SIM_LOST=0           ordinals whose NVML calls answer 15
//   GPUSAMPLER_SIM_STEP_US=N        stepped clock: every sample read moves
//                                   time on by N us instead of following
//                                   the real clock (for reproducible runs)
//   GPUSAMPLER_SIM_START_US=T       where the stepped clock starts
#ifndef GPUSAMPLER_SIM_MACHINE_H
#define GPUSAMPLER_SIM_MACHINE_H

#include <stddef.h>
#include <stdint.h>

#include "vendor/nvml_api.h"

#if defined(_WIN32)
#define SIM_EXPORT __declspec(dllexport)
#else
#define SIM_EXPORT __attribute__((visibility("default")))
#endif

namespace sim {

constexpr int kMaxDevices = 64;
constexpr int kDefaultDevices = 2;
constexpr uint64_t kSamplePeriodUs = 166000;
constexpr uint32_t kRingCapacity = 100;

struct Settings {
  int deviceCount = kDefaultDevices;
  bool noDecoder[kMaxDevices] = {};
  bool lost[kMaxDevices] = {};
  bool stepped = false;
  uint64_t stepUs = 0;
  uint64_t startUs = 0;
};

Settings ReadSettings();

// The text cuDeviceGetPCIBusId gives and NVML looks devices up by.
void FormatBusId(int ordinal, char *out, size_t size);

// Either the real clock (CPU microseconds) or the stepped one.
class Clock {
 public:
  void Configure(const Settings &settings);
  // Moves a stepped clock on; the real clock moves by itself.
  void Tick();
  uint64_t NowUs() const;

 private:
  bool stepped_ = false;
  uint64_t stepUs_ = 0;
  uint64_t nowUs_ = 0;
};

// Sample number `k` (taken at k * kSamplePeriodUs) of a device; false while
// the GPU or decoder is idle, when the driver records nothing.
bool GpuSampleAt(int ordinal, uint64_t k, uint32_t *value);
bool DecoderSampleAt(int ordinal, uint64_t k, uint32_t *value);
nvmlMemory_t MemoryAt(int ordinal, uint64_t nowUs);

}  // namespace sim

#endif
