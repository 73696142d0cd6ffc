// gpusampler-watch: polls GPUs through the library, loaded at run time the
// way a host loads it, and prints what each device did in each interval.
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_library.h"
#include "options.h"
#include "report.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Where the library and the simulated driver lie relative to the program,
// installed and in the build tree. Set by the build.
#ifndef GPUSAMPLER_WATCH_INSTALLED_LIBRARY_DIR
#define GPUSAMPLER_WATCH_INSTALLED_LIBRARY_DIR "../lib"
#endif
#ifndef GPUSAMPLER_WATCH_BUILD_LIBRARY_DIR
#define GPUSAMPLER_WATCH_BUILD_LIBRARY_DIR "../src"
#endif
#ifndef GPUSAMPLER_WATCH_INSTALLED_SIMULATOR_DIR
#define GPUSAMPLER_WATCH_INSTALLED_SIMULATOR_DIR "../lib/gpusampler/simulator"
#endif
#ifndef GPUSAMPLER_WATCH_BUILD_SIMULATOR_DIR
#define GPUSAMPLER_WATCH_BUILD_SIMULATOR_DIR "simulator"
#endif

// Room we give each array; more waiting samples are fetched in more calls.
constexpr uint32_t kRoom = 32;
// Enough calls to drain a full driver ring several times over.
constexpr int kMaxCallsPerInterval = 64;
// Ordinals probed when no --devices are given.
constexpr int32_t kMaxProbedDevices = 64;

volatile sig_atomic_t stopRequested = 0;

#if defined(_WIN32)
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopRequested = 1;
  return TRUE;
}
void InstallStopHandler() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }
#else
void OnSignal(int) { stopRequested = 1; }
void InstallStopHandler() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
#endif

void Fail(const std::string &message) {
  fprintf(stderr, "gpusampler-watch: %s\n", message.c_str());
}

// The figures go to standard output; the library's own lines, which it
// writes to standard output too, are sent to standard error so that csv and
// jsonl stay clean.
FILE *SeparateLibraryOutput() {
  fflush(stdout);
#if defined(_WIN32)
  int figures = _dup(_fileno(stdout));
  if (figures < 0) return stdout;
  if (_dup2(_fileno(stderr), _fileno(stdout)) != 0) {
    _close(figures);
    return stdout;
  }
  FILE *out = _fdopen(figures, "w");
#else
  int figures = dup(STDOUT_FILENO);
  if (figures < 0) return stdout;
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    close(figures);
    return stdout;
  }
  FILE *out = fdopen(figures, "w");
#endif
  return out != nullptr ? out : stdout;
}

std::string FirstExisting(const std::vector<std::string> &candidates) {
  for (const std::string &path : candidates) {
    if (host::FileExists(path)) return path;
  }
  return std::string();
}

bool LoadSimulator() {
  std::string dir = host::ProgramDir();
  std::vector<std::string> folders = {
      host::JoinPath(dir, GPUSAMPLER_WATCH_BUILD_SIMULATOR_DIR),
      host::JoinPath(dir, GPUSAMPLER_WATCH_INSTALLED_SIMULATOR_DIR)};
  for (const std::string &folder : folders) {
    if (!host::FileExists(host::JoinPath(folder, host::kNvmlFile))) continue;
    std::string error;
    if (host::PreloadSimulator(folder, &error)) return true;
    Fail("cannot load the simulated driver: " + error);
    return false;
  }
  Fail("the simulated driver was not found in " + folders[0] + " or " +
       folders[1]);
  return false;
}

// The library named by --library, else the one beside the program (or in
// its installed or built place), else whatever the loader finds.
std::string LibraryPath(const Options &options) {
  if (!options.library.empty()) return options.library;
  std::string dir = host::ProgramDir();
  std::string found = FirstExisting(
      {host::JoinPath(dir, host::kLibraryFile),
       host::JoinPath(
           host::JoinPath(dir, GPUSAMPLER_WATCH_INSTALLED_LIBRARY_DIR),
           host::kLibraryFile),
       host::JoinPath(host::JoinPath(dir, GPUSAMPLER_WATCH_BUILD_LIBRARY_DIR),
                      host::kLibraryFile)});
  return found.empty() ? host::kLibraryFile : found;
}

bool BindLibrary(const Options &options, host::SamplerApi *api) {
  if (options.simulate) {
    if (!LoadSimulator()) return false;
  } else {
    std::string missing = host::MissingDriverModule();
    if (!missing.empty()) {
      Fail("the NVIDIA driver module " + missing +
           " was not found; install the NVIDIA driver, or run with "
           "--simulate to watch a simulated machine");
      return false;
    }
  }
  std::string path = LibraryPath(options);
  std::string error;
  if (host::LoadSamplerApi(path, api, &error)) return true;
  Fail("cannot load " + path + ": " + error +
       " (give the library's path with --library)");
  return false;
}

// Every ordinal up to the first that the sampler does not know.
std::vector<int32_t> FindDevices(const host::SamplerApi &api,
                                 Sampler *sampler) {
  std::vector<int32_t> devices;
  for (int32_t ordinal = 0; ordinal < kMaxProbedDevices; ++ordinal) {
    float memory = 0;
    if (api.getUsedMemoryPercent(sampler, ordinal, &memory) ==
        SAMPLER_UNKNOWN_CUDA_DEVICE) {
      break;
    }
    devices.push_back(ordinal);
  }
  return devices;
}

// All samples new since the previous call, fetched `kRoom` at a time: a call
// that fills an array leaves the rest waiting for the next one.
void Collect(const host::SamplerApi &api, Sampler *sampler,
             DeviceFigures *figures) {
  uint32_t gpu[kRoom], decoder[kRoom];
  for (int call = 0; call < kMaxCallsPerInterval; ++call) {
    uint32_t gpuCount = 0, decoderCount = 0;
    figures->result =
        api.getMetricsBounded(sampler, figures->device, gpu, kRoom, &gpuCount,
                              decoder, kRoom, &decoderCount);
    if (figures->result != SAMPLER_SUCCESS) return;
    figures->gpu.Add(gpu, gpuCount);
    figures->decoder.Add(decoder, decoderCount);
    if (gpuCount < kRoom && decoderCount < kRoom) break;
  }
  figures->result = api.getUsedMemoryPercent(sampler, figures->device,
                                             &figures->memoryUsedPercent);
}

// False when a stop was asked for first.
bool SleepUntil(std::chrono::steady_clock::time_point deadline) {
  const auto slice = std::chrono::milliseconds(50);
  for (;;) {
    if (stopRequested) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(deadline - now < slice ? deadline - now
                                                       : slice);
  }
}

void Watch(const host::SamplerApi &api, Sampler *sampler,
           const std::vector<int32_t> &devices, const Options &options,
           FILE *out) {
  // The driver's history is not news: count from now on.
  for (int32_t device : devices) {
    DeviceFigures history;
    history.device = device;
    Collect(api, sampler, &history);
  }

  Report report(out, options.format);
  report.Begin();
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::duration<double> interval(options.intervalSeconds);
  for (uint64_t n = 1; options.count == 0 || n <= options.count; ++n) {
    auto deadline =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    interval * static_cast<double>(n));
    if (!SleepUntil(deadline)) return;
    for (int32_t device : devices) {
      DeviceFigures figures;
      figures.interval = n;
      figures.device = device;
      Collect(api, sampler, &figures);
      report.Row(figures);
    }
    report.EndInterval();
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    Fail(error);
    fputs(kUsage, stderr);
    return 2;
  }
  if (options.help) {
    fputs(kUsage, stdout);
    return 0;
  }

  FILE *out = SeparateLibraryOutput();
  host::SamplerApi api;
  if (!BindLibrary(options, &api)) return 1;
  InstallStopHandler();

  Sampler *sampler = api.createSampler();
  if (sampler == nullptr) {
    Fail("the library could not create a sampler");
    return 1;
  }
  std::vector<int32_t> devices =
      options.devices.empty() ? FindDevices(api, sampler) : options.devices;
  if (devices.empty()) {
    Fail("no CUDA devices found");
    api.disposeSampler(sampler);
    return 1;
  }
  Watch(api, sampler, devices, options, out);
  api.disposeSampler(sampler);
  fflush(out);
  return 0;
}
