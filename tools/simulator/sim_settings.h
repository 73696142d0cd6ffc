// The simulated machine's settings: environment variables of the process,
// read by both simulated modules (so they agree on the machine) and checked
// by gpusampler-watch before it loads them.
//
//   GPUSAMPLER_SIM_DEVICES=N        number of devices (default 2, 0 to 64)
//   GPUSAMPLER_SIM_NO_DECODER=1,3   ordinals without decoder sampling
//   GPUSAMPLER_SIM_LOST=0           ordinals whose NVML calls answer 15
//   GPUSAMPLER_SIM_DECODER_READ_FAILS=1
//                                   ordinals whose decoder sample reads
//                                   (not the sizing calls) answer 999
//   GPUSAMPLER_SIM_STEP_US=N        stepped clock: every sample read moves
//                                   time on by N us instead of following
//                                   the real clock (for reproducible runs)
//   GPUSAMPLER_SIM_START_US=T       where the stepped clock starts
//   GPUSAMPLER_SIM_PERIOD_US=N      time between two samples (default
//                                   166000); tests shorten it to overflow
//                                   the ring in seconds
// An empty variable counts as unset.
#ifndef GPUSAMPLER_SIM_SETTINGS_H
#define GPUSAMPLER_SIM_SETTINGS_H

#include <stdint.h>

#include <string>

namespace sim {

constexpr int kMaxDevices = 64;
constexpr int kDefaultDevices = 2;
constexpr uint64_t kDefaultStartUs = 1700000000000000ull;
constexpr uint64_t kDefaultPeriodUs = 166000;
constexpr uint64_t kMinPeriodUs = 1000;
constexpr uint64_t kMaxPeriodUs = 60000000;
constexpr uint64_t kMaxStepUs = 86400000000ull;
constexpr uint64_t kMaxStartUs = 100000000000000000ull;

struct Settings {
  int deviceCount = kDefaultDevices;
  bool noDecoder[kMaxDevices] = {};
  bool lost[kMaxDevices] = {};
  bool decoderReadFails[kMaxDevices] = {};
  bool stepped = false;
  uint64_t stepUs = 0;
  uint64_t startUs = kDefaultStartUs;
  uint64_t periodUs = kDefaultPeriodUs;
};

// The settings of this process's environment; false, with `error` naming
// the variable and what it accepts, when one is unknown or unreadable.
bool ReadSettings(Settings *settings, std::string *error);

}  // namespace sim

#endif
