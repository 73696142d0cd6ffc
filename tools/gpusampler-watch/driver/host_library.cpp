#include "host_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <vector>

namespace host {

#if defined(_WIN32)

const char *const kLibraryFile = "gpusampler.dll";
const char *const kNvmlFile = "nvml.dll";
const char *const kCudaFile = "nvcuda.dll";

namespace {

// UTF-8 to UTF-16; a path also gets the backslashes LoadLibrary wants.
std::wstring Wide(const std::string &text) {
  int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(length > 0 ? static_cast<size_t>(length) : 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], length);
  wide.resize(wcslen(wide.c_str()));
  for (wchar_t &c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

}  // namespace

std::wstring WidePath(const std::string &path) { return Wide(path); }

std::string Narrow(const std::wstring &wide) {
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0,
                                   nullptr, nullptr);
  std::string text(length > 0 ? static_cast<size_t>(length) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &text[0], length, nullptr,
                      nullptr);
  text.resize(strlen(text.c_str()));
  return text;
}

void *OpenModule(const std::string &path, std::string *error) {
  HMODULE module = LoadLibraryW(Wide(path).c_str());
  if (module == nullptr && error != nullptr) {
    *error =
        path + ": cannot load (error " + std::to_string(GetLastError()) + ")";
  }
  return reinterpret_cast<void *>(module);
}

void *FindSymbol(void *module, const char *name) {
  return reinterpret_cast<void *>(
      GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

std::string ProgramFile() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(),
                                      static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) break;
    path.resize(path.size() * 2);
  }
  return Narrow(path.data());
}

std::string ProgramDir() {
  std::string text = ProgramFile();
  size_t slash = text.find_last_of("\\/");
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string JoinPath(const std::string &dir, const std::string &name) {
  return dir + "\\" + name;
}

bool FileExists(const std::string &path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

#else

const char *const kLibraryFile = "libgpusampler.so.1";
const char *const kNvmlFile = "libnvidia-ml.so.1";
const char *const kCudaFile = "libcuda.so.1";

void *OpenModule(const std::string &path, std::string *error) {
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr && error != nullptr) *error = dlerror();
  return module;
}

void *FindSymbol(void *module, const char *name) { return dlsym(module, name); }

std::string ProgramFile() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  return std::string(path, static_cast<size_t>(length));
}

std::string ProgramDir() {
  std::string text = ProgramFile();
  size_t slash = text.find_last_of('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string JoinPath(const std::string &dir, const std::string &name) {
  return dir + "/" + name;
}

bool FileExists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

#endif

bool PreloadSimulator(const std::string &dir, std::string *error) {
  for (const char *file : {kNvmlFile, kCudaFile}) {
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
  return Bind(module, "CreateSampler", &api->createSampler, error) &&
         Bind(module, "DisposeSampler", &api->disposeSampler, error) &&
         Bind(module, "GetMetricsBounded", &api->getMetricsBounded, error) &&
         Bind(module, "GetUsedMemoryPercent", &api->getUsedMemoryPercent,
              error) &&
         Bind(module, "GetSamplesBounded", &api->getSamplesBounded, error) &&
         Bind(module, "GetMemoryBytes", &api->getMemoryBytes, error);
}

}  // namespace host
