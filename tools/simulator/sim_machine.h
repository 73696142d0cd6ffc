// The simulated machine behind the simulated NVML and CUDA modules: its
// settings, its clock and what its devices do over time. Both modules read
// the same settings, so they agree on the devices and their bus ids.
//
// Settings: sim_settings.h.
#ifndef GPUSAMPLER_SIM_MACHINE_H
#define GPUSAMPLER_SIM_MACHINE_H

#include <stddef.h>
#include <stdint.h>

#include "sim_settings.h"
#include "vendor/nvml_api.h"

#if defined(_WIN32)
#define SIM_EXPORT __declspec(dllexport)
#else
#define SIM_EXPORT __attribute__((visibility("default")))
#endif

namespace sim {

constexpr uint32_t kRingCapacity = 100;

// The settings of this process; false after writing one line on standard
// error that names the bad variable: the modules then fail to initialise
// rather than simulate another machine than the one asked for.
bool CheckedSettings(Settings *settings);

// The text cuDeviceGetPCIBusId gives and NVML looks devices up by.
void FormatBusId(int ordinal, char *out, size_t size);
// A device's name and its UUID in NVIDIA's "GPU-" form: made from the
// device, so the same on every run and different for every device.
void FormatName(int ordinal, char *out, size_t size);
void FormatUuid(int ordinal, char *out, size_t size);
// The driver whose answers the simulator plays.
constexpr char kDriverVersion[] = "535.309.01";
constexpr unsigned int kPciVendorNvidia = 0x10de;
// A PCI device id of no real part.
constexpr unsigned int kPciDeviceId = 0x1fff;

// CUDA's numbering of the machine, as the CUDA driver makes it from
// CUDA_DEVICE_ORDER (`order`: "PCI_BUS_ID", or fastest first for anything
// else) and CUDA_VISIBLE_DEVICES (`visible`, null when unset). Fills
// `devices` with each CUDA ordinal's place in PCI order; returns how many
// devices CUDA shows.
int NumberDevicesForCuda(const Settings &settings, const char *order,
                         const char *visible, int devices[kMaxDevices]);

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

// Sample number `k` (taken at k sample periods) of a device; false while
// the GPU or decoder is idle, when the driver records nothing.
bool GpuSampleAt(int ordinal, uint64_t k, uint32_t *value);
bool DecoderSampleAt(int ordinal, uint64_t k, uint32_t *value);
nvmlMemory_t MemoryAt(int ordinal, uint64_t nowUs, uint64_t periodUs);
// The memory the driver reserves on a device of `total` bytes, in `used`
// whatever runs.
constexpr uint64_t ReservedMemory(uint64_t total) { return total / 32; }

}  // namespace sim

#endif
