/*
 * Loads driver and library modules at run time and turns their exports into typed function
 * pointers, on top of the OpenModule and FindSymbol that each platform supplies. Driver modules
 * come first, either simulated ones by full path or the installed ones by name, and the sampler
 * library after them. A missing module or export comes back as false or as text.
 */
#include "host_library.h"

#include <vector>

namespace host {


bool PreloadSimulator(const std::string &dir, std::string *error) {
  for (const char *file : {kNvmlFile, kCudaFile}) {
    // Stops at the first failure; a module opened before it stays loaded.
    if (OpenModule(JoinPath(dir, file), error) == nullptr) return false;
  }
  return true;
}

std::string MissingDriverModule() {
  for (const char *file : {kNvmlFile, kCudaFile}) {
    if (OpenModule(file, nullptr) == nullptr) return file;
  }
  return std::string();
}

std::string BusIdOf(int32_t ordinal) {
  // The driver's own types: a CUresult and a CUdevice are ints.
  using Init = int (*)(unsigned int);
  using DeviceGet = int (*)(int *, int);
  using GetBusId = int (*)(char *, int, int);
  // Opened once per process: a null result is kept too, so later calls do not try again.
  static void *cuda = OpenModule(kCudaFile, nullptr);
  if (cuda == nullptr) return std::string();
  auto init = FindFunction<Init>(cuda, "cuInit");
  auto deviceGet = FindFunction<DeviceGet>(cuda, "cuDeviceGet");
  auto getBusId = FindFunction<GetBusId>(cuda, "cuDeviceGetPCIBusId");
  if (init == nullptr || deviceGet == nullptr || getBusId == nullptr ||
      init(0) != 0) {
    return std::string();
  }
  int device = 0;
  // Zero-filled and passed as 95 of its 96 bytes, so the text stays terminated.
  char text[96] = {};
  if (deviceGet(&device, ordinal) != 0 ||
      getBusId(text, static_cast<int>(sizeof text - 1), device) != 0) {
    return std::string();
  }
  return text;
}

// A function pointer from the module's export of that name.
template <typename Function>
bool Bind(void *module, const char *name, Function *function,
          std::string *error) {
  void *address = FindSymbol(module, name);
  if (address == nullptr) {
    *error = std::string("the library has no ") + name;
    return false;
  }
  *function = reinterpret_cast<Function>(address);
  return true;
}

bool LoadSamplerApi(const std::string &path, SamplerApi *api,
                    std::string *error) {
  void *module = OpenModule(path, error);
  if (module == nullptr) return false;
  // The chain stops at the first missing export, which `error` then names; fields bound before it
  // stay set, so use `api` only after true.
  return Bind(module, "CreateSampler", &api->createSampler, error) &&
         Bind(module, "DisposeSampler", &api->disposeSampler, error) &&
         Bind(module, "GetMetricsBounded", &api->getMetricsBounded, error) &&
         Bind(module, "GetUsedMemoryPercent", &api->getUsedMemoryPercent,
              error) &&
         Bind(module, "GetSamplesBounded", &api->getSamplesBounded, error) &&
         Bind(module, "GetMemoryBytes", &api->getMemoryBytes, error);
}

}  // namespace host
