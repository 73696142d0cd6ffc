// The simulated machine's settings: environment variables of the process,
// read by both simulated modules (so they agree on the machine) and checked
// by gpusampler-watch before it loads them.
//
//   GPUSAMPLER_SIM_DEVICES=N        number of devices (default 2, 0 to 64)
// Devices are named by their place in PCI order (NVML's index), which is
// not CUDA's numbering.
//   GPUSAMPLER_SIM_NO_DECODER=1,3   devices without decoder sampling
//   GPUSAMPLER_SIM_LOST=0           devices whose NVML calls answer 15
//   GPUSAMPLER_SIM_DECODER_READ_FAILS=1
//                                   devices whose decoder sample reads
//                                   (not the sizing calls) answer 999
//   GPUSAMPLER_SIM_STEP_US=N        stepped clock: every call for samples
//                                   (a read or a sizing call) moves time
//                                   on by N us instead of following the
//                                   real clock (for reproducible runs)
//   GPUSAMPLER_SIM_START_US=T       where the stepped clock starts
//   GPUSAMPLER_SIM_PERIOD_US=N      time between two samples (default
//                                   166000); tests shorten it to overflow
//                                   the ring in seconds
//   GPUSAMPLER_SIM_DRIVER=NAME      how NVML answers where its text is
//                                   silent: ring (default), available,
//                                   unordered (sample_ring.h), or
//                                   available-unordered (both at once)
//   GPUSAMPLER_SIM_SPEEDS=a,b,...   each device's speed, in PCI order,
//                                   by which CUDA numbers them fastest
//                                   first (default: distinct, and not in
//                                   PCI order)
//   GPUSAMPLER_SIM_NO_KERNEL_DRIVER=1
//                                   the driver's libraries without its
//                                   kernel driver: cuInit answers 100,
//                                   NVML's init 9
//   GPUSAMPLER_SIM_RECORD=PATH      at the last nvmlShutdown, write to
//                                   PATH what each stream's reads could
//                                   see after the first memory query that
//                                   followed a read (count, sum, maximum,
//                                   busy seconds) and what the ring let go
//                                   of unread: the record a host's figures
//                                   are checked against
// An empty variable counts as unset.
#ifndef GPUSAMPLER_SIM_SETTINGS_H
#define GPUSAMPLER_SIM_SETTINGS_H

#include <stdint.h>

#include <string>

#include "sample_ring.h"

namespace sim {

constexpr int kMaxDevices = 64;
constexpr int kDefaultDevices = 2;
constexpr uint64_t kDefaultStartUs = 1700000000000000ull;
constexpr uint64_t kDefaultPeriodUs = 166000;
constexpr uint64_t kMinPeriodUs = 1000;
constexpr uint64_t kMaxPeriodUs = 60000000;
constexpr uint64_t kMaxStepUs = 86400000000ull;
constexpr uint64_t kMaxStartUs = 100000000000000000ull;
constexpr uint64_t kMaxSpeed = 1000000;

// What the sizing call counts and the order of a read, each one of the
// ring's readings.
struct DriverAnswers {
  DriverReading sizing = DriverReading::kRing;
  DriverReading order = DriverReading::kRing;
};

struct Settings {
  int deviceCount = kDefaultDevices;
  bool noDecoder[kMaxDevices] = {};
  bool lost[kMaxDevices] = {};
  bool decoderReadFails[kMaxDevices] = {};
  uint64_t speed[kMaxDevices] = {};  // by PCI order
  bool noKernelDriver = false;
  bool stepped = false;
  uint64_t stepUs = 0;
  uint64_t startUs = kDefaultStartUs;
  uint64_t periodUs = kDefaultPeriodUs;
  std::string recordPath;  // empty: no record
  DriverAnswers driver;
};

// The default machine's speeds: every device's its own, the fastest second
// in PCI order, so that CUDA's default numbering is not NVML's.
constexpr uint64_t DefaultSpeed(int device, int deviceCount) {
  return 1000 + 250 * static_cast<uint64_t>((deviceCount - device) % deviceCount);
}

// The settings of this process's environment; false, with `error` naming
// the variable and what it accepts, when one is unknown or unreadable.
bool ReadSettings(Settings *settings, std::string *error);

}  // namespace sim

#endif
