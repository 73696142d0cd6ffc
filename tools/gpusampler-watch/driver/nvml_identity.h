// What NVML says of each device and of the driver, for the formats that
// name them: asked by the tool itself, since the library does not pass it on.
#ifndef GPUSAMPLER_WATCH_NVML_IDENTITY_H
#define GPUSAMPLER_WATCH_NVML_IDENTITY_H

#include <vector>

#include "report/report.h"

// Sets each device's UUID and name (found by its bus id) and the driver's
// version, asked of the NVML module that the library has loaded, within one
// nvmlInit_v2 / nvmlShutdown pair of the tool's own. A call that is refused
// or missing leaves its text empty.
void ReadIdentities(std::vector<DeviceFigures> *devices, MachineInfo *machine);

// Sets `lost` for each device with a failed figure whose NVML answers
// GPU_IS_LOST (looked up by its bus id, then asked for its UUID), and
// clears it for the others. Asked only when a figure failed, as the
// library does not tell a lost GPU from other failures.
void ReadLost(std::vector<DeviceFigures> *devices);

#endif
