// Loading the library and the driver modules at run time, as a host does.
#ifndef GPUSAMPLER_WATCH_HOST_LIBRARY_H
#define GPUSAMPLER_WATCH_HOST_LIBRARY_H

#include <string>

#include "gpusampler.h"

namespace host {

// The library and the two driver modules under this platform's names.
extern const char *const kLibraryFile;
extern const char *const kNvmlFile;
extern const char *const kCudaFile;

struct SamplerApi {
  Sampler *(*createSampler)(void) = nullptr;
  void (*disposeSampler)(Sampler *) = nullptr;
  // The seed's calls, for the tests that load the library as the tool
  // does; the tool reads through the two below.
  SamplerResult (*getMetricsBounded)(Sampler *, int32_t, uint32_t *, uint32_t,
                                     uint32_t *, uint32_t *, uint32_t,
                                     uint32_t *) = nullptr;
  SamplerResult (*getUsedMemoryPercent)(Sampler *, int32_t, float *) = nullptr;
  SamplerResult (*getSamplesBounded)(Sampler *, int32_t, SamplerStream *,
                                     SamplerStream *) = nullptr;
  SamplerResult (*getMemoryBytes)(Sampler *, int32_t, uint64_t *,
                                  uint64_t *) = nullptr;
};

// A module loaded by `path` (a bare name means the loader's search), or null
// with `error` set (when not null). Modules stay loaded until the process
// ends.
void *OpenModule(const std::string &path, std::string *error);
void *FindSymbol(void *module, const char *name);

// The module's export of that name as a function; null when the module or
// the export is missing.
template <typename Function>
Function FindFunction(void *module, const char *name) {
  return module == nullptr
             ? nullptr
             : reinterpret_cast<Function>(FindSymbol(module, name));
}

#if defined(_WIN32)
// UTF-8 to UTF-16, with the backslashes Windows wants.
std::wstring WidePath(const std::string &path);
// UTF-16, as the system gives names and messages, to UTF-8.
std::string Narrow(const std::wstring &wide);
#endif

// The running program's file; empty when the system does not say.
std::string ProgramFile();
// Folder of the running program, with no separator at the end.
std::string ProgramDir();
std::string JoinPath(const std::string &dir, const std::string &name);
bool FileExists(const std::string &path);

// Loads the simulated driver's modules from `dir` by full path before the
// library is loaded: the loader then takes the already loaded modules for
// the library's driver dependencies, which it knows by name only.
bool PreloadSimulator(const std::string &dir, std::string *error);

// The first driver module that the loader's normal search cannot find, or
// an empty text when both are there.
std::string MissingDriverModule();

// The PCI bus id that the CUDA driver gives for `ordinal`, asked of the
// driver module that the library has loaded (the library does not pass it
// on); empty when the driver does not say.
std::string BusIdOf(int32_t ordinal);

// Loads the library from `path` (a bare name means the loader's search) and
// looks up its exports. The library stays loaded until the process ends.
bool LoadSamplerApi(const std::string &path, SamplerApi *api,
                    std::string *error);

}  // namespace host

#endif
