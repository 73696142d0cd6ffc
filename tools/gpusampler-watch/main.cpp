// gpusampler-watch: polls GPUs through the library, loaded at run time the
// way a host loads it, and prints what each device did in each interval.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_status.h"
#include "driver/host_library.h"
#include "driver/library_lines.h"
#include "driver/nvml_identity.h"
#include "options.h"
#include "output/output.h"
#include "quote.h"
#include "report/formats.h"
#include "report/report.h"
#include "serve/metrics_server.h"
#include "serve/process_metrics.h"
#include "sim_settings.h"
#include "stop_handler.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

volatile sig_atomic_t stopRequested = 0;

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

// One line, whatever the message echoes.
void Fail(const std::string &message) {
  fprintf(stderr, "gpusampler-watch: %s\n", Escape(message).c_str());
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
  Fail("the simulated driver was not found in " + Quote(folders[0]) + " or " +
       Quote(folders[1]));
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

bool BindLibrary(const Options &options, const std::string &path,
                 host::SamplerApi *api) {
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
  std::string error;
  if (host::LoadSamplerApi(path, api, &error)) return true;
  Fail("cannot load " + Quote(path) + ": " + error +
       " (give the library's path with --library)");
  return false;
}

// Room we give each stream; more waiting samples are fetched in more calls.
constexpr uint32_t kRoom = 32;
// Enough calls to drain a full driver ring several times over.
constexpr int kMaxCallsPerRead = 64;
// The driver keeps about ten seconds of samples: reading at least this
// often loses none, whatever the interval.
constexpr std::chrono::milliseconds kLongestRead(1000);
// A count and a result the library never writes, to see whether it wrote
// them.
constexpr uint32_t kNotWritten = UINT32_MAX;
constexpr SamplerResult kResultNotWritten = static_cast<SamplerResult>(-1);

using Clock = std::chrono::steady_clock;

// Every ordinal up to the first that the sampler does not know, at most
// kMaxProbedDevices of them.
std::vector<int32_t> FindDevices(const host::SamplerApi &api, Sampler *sampler,
                                 LibraryLines *lines) {
  std::vector<int32_t> devices;
  for (int32_t ordinal = 0; ordinal < kMaxProbedDevices; ++ordinal) {
    uint64_t used = 0, total = 0;
    SamplerResult result = api.getMemoryBytes(sampler, ordinal, &used, &total);
    lines->Collect(ordinal);
    if (result == SAMPLER_UNKNOWN_CUDA_DEVICE) break;
    devices.push_back(ordinal);
  }
  return devices;
}

// Whether the library's `count` fits the room it was given. A count above
// it is the library's fault: the figure fails, with one line, and nothing
// past the array is read.
bool CountFits(uint32_t count, const char *figure, int32_t device,
               LibraryLines *lines) {
  if (count <= kRoom) return true;
  std::string what =
      count == kNotWritten
          ? std::string("left the ") + figure + " count unwritten"
          : std::string("gave a ") + figure + " count of " +
                std::to_string(count) + " for room for " +
                std::to_string(kRoom);
  lines->Note(device, "library fault: GetSamplesBounded " + what + ", so the " +
                          figure + " figure fails");
  return false;
}

// Takes what one call gave a stream into `figure`; true when the stream is
// done for this read: it failed, or left room unused.
bool Take(const SamplerStream &stream, SamplerResult returned,
          const char *name, int32_t device, LibraryLines *lines,
          Utilization *figure) {
  // A call refused whole writes no stream's result.
  SamplerResult result =
      stream.result == kResultNotWritten ? returned : stream.result;
  if (result != SAMPLER_SUCCESS) {
    figure->result = result;
    return true;
  }
  if (!CountFits(stream.count, name, device, lines)) {
    figure->result = SAMPLER_FAILURE;
    return true;
  }
  figure->Deliver(stream.samples, stream.count);
  return stream.count < kRoom;
}

// Adds to `figures` every sample new since the last read, `kRoom` at a time
// and each stream on its own: a call that fills a stream's array leaves the
// rest waiting for the next one, and a stream that is done is not asked
// again in this read.
void Read(const host::SamplerApi &api, Sampler *sampler, LibraryLines *lines,
          DeviceFigures *figures) {
  SamplerSample gpu[kRoom], decoder[kRoom];
  bool gpuDone = false, decoderDone = false;
  figures->gpu.StartRead();
  figures->decoder.StartRead();
  for (int call = 0; call < kMaxCallsPerRead && !(gpuDone && decoderDone);
       ++call) {
    SamplerStream gpuStream = {gpu, gpuDone ? 0 : kRoom, kNotWritten,
                               kResultNotWritten};
    SamplerStream decoderStream = {decoder, decoderDone ? 0 : kRoom,
                                   kNotWritten, kResultNotWritten};
    SamplerResult returned = api.getSamplesBounded(sampler, figures->device,
                                                   &gpuStream, &decoderStream);
    lines->Collect(figures->device);
    if (!gpuDone) {
      gpuDone = Take(gpuStream, returned, "GPU", figures->device, lines,
                     &figures->gpu);
    }
    if (!decoderDone) {
      decoderDone = Take(decoderStream, returned, "decoder", figures->device,
                         lines, &figures->decoder);
    }
  }
  figures->gpu.EndRead();
  figures->decoder.EndRead();
}

// False when a stop was asked for first.
bool SleepUntil(Clock::time_point deadline) {
  const auto slice = std::chrono::milliseconds(50);
  for (;;) {
    if (stopRequested) return false;
    auto now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(deadline - now < slice ? deadline - now
                                                       : slice);
  }
}

int64_t WallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs the intervals, reporting each to `output` and `server` (either may be
// null); false after a failed write, with `error` set.
bool Watch(const host::SamplerApi &api, Sampler *sampler,
           const std::vector<int32_t> &devices, const Options &options,
           LibraryLines *lines, Output *output, MetricsServer *server,
           std::string *error) {
  std::vector<DeviceFigures> figures(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    figures[i].device = devices[i];
    figures[i].busId = host::BusIdOf(devices[i]);
    // The driver's history is not news: count from now on.
    Read(api, sampler, lines, &figures[i]);
    figures[i].gpu.ForgetHistory();
    figures[i].decoder.ForgetHistory();
  }
  lines->EndInterval();
  MachineInfo machine;
  ReadIdentities(&figures, &machine);

  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.intervalSeconds));
  if (server != nullptr) {
    server->Start(interval, PrometheusText(IntervalTime(), machine, figures) +
                                ProcessMetrics());
  }
  bool firstReport = true;
  auto start = Clock::now();
  for (uint64_t n = 1; options.count == 0 || n <= options.count; ++n) {
    for (DeviceFigures &d : figures) {
      d.gpu.StartInterval();
      d.decoder.StartInterval();
    }
    const auto end = start + interval;
    Clock::time_point now;
    do {
      auto next = Clock::now() + kLongestRead;
      if (!SleepUntil(next < end ? next : end)) return true;
      for (DeviceFigures &d : figures) Read(api, sampler, lines, &d);
      now = Clock::now();
    } while (now < end);

    IntervalTime time;
    time.number = n;
    time.seconds = std::chrono::duration<double>(now - start).count();
    time.endMilliseconds = WallMilliseconds();
    for (DeviceFigures &d : figures) {
      d.memoryResult = api.getMemoryBytes(sampler, d.device, &d.memoryUsedBytes,
                                          &d.memoryTotalBytes);
      lines->Collect(d.device);
    }
    lines->EndInterval();
    ReadLost(&figures);

    // The tool's own cost is for its scrapers only: in node_exporter's
    // textfiles it would clash with node_exporter's own.
    if (server != nullptr) {
      server->Publish(PrometheusText(time, machine, figures) +
                      ProcessMetrics());
    }
    if (output != nullptr) {
      FILE *out = output->Begin(error);
      if (out == nullptr) return false;
      WriteReport(out, options.format, time, machine, figures,
                  firstReport || output->replacesFile());
      std::string warning;
      if (!output->End(error, &warning)) return false;
      if (!warning.empty()) Fail(warning);
    }
    firstReport = false;

    // After a stall the next interval starts now: the missed ones are not
    // made up for with rows back to back.
    start = now - end >= interval / 2 ? now : end;
  }
  return true;
}

// Whether the simulator's record can be written where it goes once the
// run ends; a file made to try is taken away again.
bool RecordWritable(const std::string &path, std::string *why) {
  FILE *existing = fopen(path.c_str(), "rb");
  if (existing != nullptr) fclose(existing);
  FILE *file = fopen(path.c_str(), "ab");
  if (file == nullptr) {
    *why = strerror(errno);
    return false;
  }
  fclose(file);
  if (existing == nullptr) remove(path.c_str());
  return true;
}

// The simulated driver reads its settings from the environment: a bad one
// is refused here, before anything is polled, as is a record that tests
// rely on and that could not be written.
bool CheckSimulatorSettings() {
  sim::Settings settings;
  std::string error;
  if (!sim::ReadSettings(&settings, &error)) {
    Fail(error);
    return false;
  }
  std::string why;
  if (!settings.recordPath.empty() &&
      !RecordWritable(settings.recordPath, &why)) {
    Fail("GPUSAMPLER_SIM_RECORD: " + Quote(settings.recordPath) +
         " cannot be written (" + why +
         "): give a file in a folder the tool can write to");
    return false;
  }
  return true;
}

#if defined(_WIN32)
// The command line as Windows keeps it, in UTF-16, in UTF-8: main's argv
// has it in the ANSI code page, which cannot hold every name.
std::vector<std::string> WideArguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(host::Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}
#endif

}  // namespace

int main(int argc, char **argv) {
  // First of all: a stop asked for at any moment from here on ends the run
  // between two steps, with nothing half made left behind.
  InstallStopHandler();
#if defined(_WIN32)
  std::vector<std::string> arguments = WideArguments();
  std::vector<char *> pointers;
  for (std::string &argument : arguments) pointers.push_back(&argument[0]);
  if (!pointers.empty()) {
    argc = static_cast<int>(pointers.size());
    pointers.push_back(nullptr);
    argv = pointers.data();
  }
#endif
  bool stdoutOpen = LibraryLines::OpenStandardDescriptors();
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    Fail(error);
    return 2;
  }
  if (options.simulate && !CheckSimulatorSettings()) return 2;
  // A server alone prints nothing; --format asks for reports too.
  bool toStdout = options.output.empty() &&
                  (options.listen.empty() || options.formatGiven);
  if ((options.help || toStdout) && !stdoutOpen) {
    Fail("cannot write to standard output: it is closed");
    return 1;
  }
  if (options.help) {
    if (fputs(Usage().c_str(), stdout) < 0 || fflush(stdout) != 0) {
      Fail(std::string("cannot write to standard output: ") + strerror(errno));
      return 1;
    }
    return 0;
  }

  host::SamplerApi api;
  if (!BindLibrary(options, LibraryPath(options), &api)) return 1;
  // A wrong --output is refused as a wrong option is, before any poll; the
  // files it must not be are the ones now loaded. Before the library's
  // lines move off standard output, which --output may name.
  OutputLock lock;
  std::string outputFile, why;
  if (!options.output.empty() &&
      !CheckOutputFile(options.output, &lock, &outputFile, &why)) {
    Fail(Refusal("--output", options.output, why));
    return 2;
  }

  // A wrong --listen likewise, and the port is taken before any poll.
  MetricsServer server;
  ListenResult listening = options.listen.empty()
                               ? ListenResult::kListening
                               : server.Listen(options.listenAddress, &why);
  if (listening == ListenResult::kInUse) {
    Fail("cannot listen on " + Quote(options.listen) + " for --listen: " +
         why + " by another program; give another port, or stop that one");
    return 2;
  }
  if (listening != ListenResult::kListening) {
    Fail(Refusal("--listen", options.listen, why));
    return 2;
  }

  LibraryLines lines;
  FILE *figuresStream = lines.Capture(&error);
  if (figuresStream == nullptr) {
    Fail(error);
    return 1;
  }

  Sampler *sampler = api.createSampler();
  lines.Collect(-1);
  if (sampler == nullptr) {
    Fail("the library could not create a sampler");
    return 1;
  }
  std::vector<int32_t> devices = options.devices.empty()
                                     ? FindDevices(api, sampler, &lines)
                                     : options.devices;
  int status = 0;
  if (devices.empty()) {
    Fail("no CUDA devices found: " + DriverStatus());
    status = 1;
  } else {
    bool reports = toStdout || !outputFile.empty();
    Output output = toStdout ? Output(figuresStream) : Output(outputFile);
    if (!Watch(api, sampler, devices, options, &lines,
               reports ? &output : nullptr,
               options.listen.empty() ? nullptr : &server, &error)) {
      Fail(error);
      status = 1;
    }
    // A file of figures that outlived its writer would look alive to
    // node_exporter: a run stopped by a signal takes it away. One that
    // reached its --count keeps it, as a timer's --count 1 wants.
    if (stopRequested && !outputFile.empty() &&
        options.format == FindFormat("prometheus") &&
        !output.RemoveReport(&error)) {
      Fail(error);
      status = 1;
    }
  }
  api.disposeSampler(sampler);
  lines.Collect(-1);
  lines.Finish();
  return status;
}
