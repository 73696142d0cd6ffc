// Why CUDA shows no device, asked of the driver's modules themselves, as
// nvidia-smi does: the library only says that an ordinal is unknown.
#ifndef GPUSAMPLER_WATCH_DRIVER_STATUS_H
#define GPUSAMPLER_WATCH_DRIVER_STATUS_H

#include <string>

// What the answers of cuInit(0) and nvmlInit_v2 (and NVML's device count
// after a successful init, -1 when it was not asked) say, with both codes:
// "the NVIDIA driver's libraries are installed but the driver is not
// running (NVML: Driver Not Loaded); cuInit 100, nvmlInit_v2 9".
std::string DescribeDriver(int cuInit, int nvmlInit, int nvmlDevices,
                           bool visibleDevicesSet);

// The same, asked of the driver modules that the library has loaded.
std::string DriverStatus();

#endif
