/*
 * Asks NVML directly for names, UUIDs, the driver version and lost GPUs, resolving each function
 * by name. Both entry points open the module, pair one init with one shutdown, and find a device
 * by its bus id, so busId must be filled in beforehand. Failures are not reported: they leave the
 * fields as they were, or a text empty.
 */
#include "driver/nvml_identity.h"

#include "driver/host_library.h"

namespace {

// NVML's own types: an nvmlReturn_t is an int, a device an opaque pointer.
using Device = void *;
using Init = int (*)();
using Shutdown = int (*)();
using HandleByBusId = int (*)(const char *, Device *);
using DeviceText = int (*)(Device, char *, unsigned int);
using SystemText = int (*)(char *, unsigned int);

// Room enough for what NVML documents (96 bytes for a name, 80 for a UUID
// and a version); a longer answer is refused by NVML and stays empty.
constexpr unsigned int kRoom = 128;
// The nvmlReturn_t value for a GPU that has fallen off the bus or is otherwise unreachable.
constexpr int kGpuIsLost = 15;

// The text a call writes, cut at its terminator; empty when refused.
template <typename Call>
std::string TextOf(Call call) {
  char text[kRoom] = {};
  // The last byte is held back from the call and stays zero, so the text is terminated.
  if (call(text, kRoom - 1) != 0) return std::string();
  return std::string(text);
}

}  // namespace

void ReadIdentities(std::vector<DeviceFigures> *devices, MachineInfo *machine) {
  void *nvml = host::OpenModule(host::kNvmlFile, nullptr);
  if (nvml == nullptr) return;
  auto init = host::FindFunction<Init>(nvml, "nvmlInit_v2");
  auto shutdown = host::FindFunction<Shutdown>(nvml, "nvmlShutdown");
  // init() is tested last, so NVML is never initialized without a shutdown to match it.
  if (init == nullptr || shutdown == nullptr || init() != 0) return;

  auto driverVersion =
      host::FindFunction<SystemText>(nvml, "nvmlSystemGetDriverVersion");
  if (driverVersion != nullptr) {
    machine->driverVersion = TextOf([&](char *text, unsigned int length) {
      return driverVersion(text, length);
    });
  }
  auto byBusId = host::FindFunction<HandleByBusId>(
      nvml, "nvmlDeviceGetHandleByPciBusId_v2");
  auto name = host::FindFunction<DeviceText>(nvml, "nvmlDeviceGetName");
  auto uuid = host::FindFunction<DeviceText>(nvml, "nvmlDeviceGetUUID");
  for (DeviceFigures &d : *devices) {
    Device device = nullptr;
    // A device that cannot be looked up is skipped and the others are still asked.
    if (byBusId == nullptr || d.busId.empty() ||
        byBusId(d.busId.c_str(), &device) != 0) {
      continue;
    }
    if (name != nullptr) {
      d.name = TextOf([&](char *text, unsigned int length) {
        return name(device, text, length);
      });
    }
    if (uuid != nullptr) {
      d.uuid = TextOf([&](char *text, unsigned int length) {
        return uuid(device, text, length);
      });
    }
  }
  shutdown();
}

void ReadLost(std::vector<DeviceFigures> *devices) {
  bool anyFailed = false;
  for (DeviceFigures &d : *devices) {
    // Cleared before any early return, so a mark from an earlier interval cannot survive.
    d.lost = false;
    if (FirstFailure(d) != SAMPLER_SUCCESS) anyFailed = true;
  }
  // With no failed figure, NVML is not opened or initialized at all.
  if (!anyFailed) return;
  void *nvml = host::OpenModule(host::kNvmlFile, nullptr);
  if (nvml == nullptr) return;
  auto init = host::FindFunction<Init>(nvml, "nvmlInit_v2");
  auto shutdown = host::FindFunction<Shutdown>(nvml, "nvmlShutdown");
  auto byBusId = host::FindFunction<HandleByBusId>(
      nvml, "nvmlDeviceGetHandleByPciBusId_v2");
  auto uuid = host::FindFunction<DeviceText>(nvml, "nvmlDeviceGetUUID");
  // All four functions are needed, and init() again comes last so that each return here leaves
  // nothing to shut down.
  if (init == nullptr || shutdown == nullptr || byBusId == nullptr ||
      uuid == nullptr || init() != 0) {
    return;
  }
  for (DeviceFigures &d : *devices) {
    if (FirstFailure(d) == SAMPLER_SUCCESS || d.busId.empty()) continue;
    Device device = nullptr;
    int answer = byBusId(d.busId.c_str(), &device);
    if (answer == 0) {
      char text[kRoom] = {};
      answer = uuid(device, text, kRoom - 1);
    }
    // Either call may report the loss: a lookup of 0 followed by a UUID answer of 15 sets it, as
    // does a lookup of 15. Another error code leaves it false.
    d.lost = answer == kGpuIsLost;
  }
  shutdown();
}
