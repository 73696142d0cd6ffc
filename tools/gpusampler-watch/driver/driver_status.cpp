/*
 * Explains in one line how the CUDA driver's start went. DriverStatus looks the driver's functions
 * up at run time, calls them and counts the devices while NVML is initialised; DescribeDriver
 * turns those answers into words without calling the driver, and ends with both raw codes.
 */
#include "driver/driver_status.h"

#include <stdlib.h>

#include "driver/host_library.h"

namespace {

constexpr int kCudaNoDevice = 100;
constexpr int kNvmlDriverNotLoaded = 9;

}  // namespace

std::string DescribeDriver(int cuInit, int nvmlInit, int nvmlDevices,
                           bool visibleDevicesSet) {
  std::string why;
  // Must come before the plain no-device case, which shares cuInit 100: with the variable set and
  // NVML counting 2 devices they are hidden, with 0 there is no GPU.
  if (cuInit == kCudaNoDevice && visibleDevicesSet && nvmlInit == 0 &&
      nvmlDevices > 0) {
    why = "CUDA_VISIBLE_DEVICES hides every device";
  } else if (nvmlInit == kNvmlDriverNotLoaded) {
    why =
        "the NVIDIA driver's libraries are installed but the driver is not "
        "running (NVML: Driver Not Loaded)";
  } else if (cuInit == kCudaNoDevice) {
    why = "no NVIDIA GPU was found (CUDA: no device)";
  } else if (cuInit != 0) {
    why = "the CUDA driver did not start";
  } else {
    why = "the CUDA driver started";
  }
  return why + "; cuInit " + std::to_string(cuInit) + ", nvmlInit_v2 " +
         std::to_string(nvmlInit);
}

std::string DriverStatus() {
  void *cuda = host::OpenModule(host::kCudaFile, nullptr);
  void *nvml = host::OpenModule(host::kNvmlFile, nullptr);
  auto cuInit = host::FindFunction<int (*)(unsigned int)>(cuda, "cuInit");
  auto nvmlInit = host::FindFunction<int (*)()>(nvml, "nvmlInit_v2");
  auto nvmlShutdown = host::FindFunction<int (*)()>(nvml, "nvmlShutdown");
  auto nvmlCount = host::FindFunction<int (*)(unsigned int *)>(
      nvml, "nvmlDeviceGetCount_v2");
  if (cuInit == nullptr || nvmlInit == nullptr || nvmlShutdown == nullptr) {
    return "the NVIDIA driver's modules could not be asked";
  }
  int cudaAnswer = cuInit(0);
  int nvmlAnswer = nvmlInit();
  // Stays -1 when the count is unknown, which DescribeDriver does not take for hidden devices.
  int devices = -1;
  if (nvmlAnswer == 0) {
    unsigned int count = 0;
    if (nvmlCount != nullptr && nvmlCount(&count) == 0) {
      devices = static_cast<int>(count);
    }
    // Pairs with the successful nvmlInit only.
    nvmlShutdown();
  }
  return DescribeDriver(cudaAnswer, nvmlAnswer, devices,
                        getenv("CUDA_VISIBLE_DEVICES") != nullptr);
}
