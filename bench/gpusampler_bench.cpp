// Steady-state cost of the library's calls against the same vendor calls
// made by hand (the direct twin), both served by the same instant fake
// driver, so that the driver's cost cancels in the ratio printed at the end.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "bench_fake.h"
#include "direct_host.h"
#include "gpusampler.h"

namespace {

// Shared by the benchmarks. GetMetrics is told no room, so the arrays must hold the most the fake
// returns in one read, its ring capacity.
uint32_t gpu[BENCH_FAKE_RING_CAPACITY];
uint32_t decoder[BENCH_FAKE_RING_CAPACITY];

// Allocations per iteration of the timed loop, which should be none.
class AllocationCounter {
 public:
  AllocationCounter() { BeginCounting(); }
  void Report(benchmark::State &state) {
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(EndCounting()), benchmark::Counter::kAvgIterations);
  }
};

// A sampler knowing `devices` devices, device 0 resolved and its streams
// prepared, so that what follows is the steady state.
Sampler *SteadySampler(benchmark::State &state, int devices) {
  // The count has to be set before CreateSampler, which finds the devices.
  bench_fake_set_device_count(devices);
  Sampler *sampler = CreateSampler();
  uint32_t gpuCount = 0, decoderCount = 0;
  float percent = 0;
  // The warm-up GetMetrics makes the sizing calls and allocates both sample buffers, work that
  // would otherwise fall in the first timed iteration. With 0 new samples it still succeeds, as
  // not found counts as idle.
  if (sampler == nullptr ||
      GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount) !=
          SAMPLER_SUCCESS ||
      GetUsedMemoryPercent(sampler, 0, &percent) != SAMPLER_SUCCESS) {
    // After SkipWithError the timed loop does not run its body, and DisposeSampler ignores a null
    // sampler.
    state.SkipWithError("the library refused the fake driver");
  }
  return sampler;
}

void RunLibraryGetMetrics(benchmark::State &state, uint32_t samples,
                          int devices) {
  bench_fake_set_new_samples(samples);
  Sampler *sampler = SteadySampler(state, devices);
  uint32_t gpuCount = 0, decoderCount = 0;
  AllocationCounter allocations;
  for (auto _ : state) {
    SamplerResult result =
        GetMetrics(sampler, 0, gpu, &gpuCount, decoder, &decoderCount);
    benchmark::DoNotOptimize(result);
    // Makes the compiler treat the sample arrays as read, so that the writes into them stay in the
    // loop.
    benchmark::ClobberMemory();
  }
  allocations.Report(state);
  DisposeSampler(sampler);
  // The device count is global to the fake driver, so it goes back to its default for the
  // benchmarks that follow.
  bench_fake_set_device_count(1);
}

void GetMetrics_Library(benchmark::State &state, uint32_t samples) {
  RunLibraryGetMetrics(state, samples, 1);
}

void GetMetrics_Direct(benchmark::State &state, uint32_t samples) {
  bench_fake_set_new_samples(samples);
  DirectDevice device;
  // The bus id is the one the fake CUDA driver gives ordinal 0, so both twins read the same
  // device. The buffers are sized here, ahead of the timed loop.
  if (nvmlInit_v2() != NVML_SUCCESS ||
      !OpenDirectDevice("0000:01:00.0", device)) {
    state.SkipWithError("the fake driver refused the direct host");
  }
  uint32_t gpuCount = 0, decoderCount = 0;
  AllocationCounter allocations;
  for (auto _ : state) {
    int result =
        DirectGetMetrics(device, gpu, &gpuCount, decoder, &decoderCount);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  allocations.Report(state);
  nvmlShutdown();
}

void GetUsedMemoryPercent_Library(benchmark::State &state) {
  Sampler *sampler = SteadySampler(state, 1);
  float percent = 0;
  AllocationCounter allocations;
  for (auto _ : state) {
    SamplerResult result = GetUsedMemoryPercent(sampler, 0, &percent);
    benchmark::DoNotOptimize(result);
    // The fake reports 2 GiB used of 8 GiB, so a successful call writes 25.
    benchmark::DoNotOptimize(percent);
  }
  allocations.Report(state);
  DisposeSampler(sampler);
}

void GetUsedMemoryPercent_Direct(benchmark::State &state) {
  DirectDevice device;
  if (nvmlInit_v2() != NVML_SUCCESS ||
      !OpenDirectDevice("0000:01:00.0", device)) {
    state.SkipWithError("the fake driver refused the direct host");
  }
  float percent = 0;
  AllocationCounter allocations;
  for (auto _ : state) {
    int result = DirectGetUsedMemoryPercent(device, &percent);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(percent);
  }
  allocations.Report(state);
  nvmlShutdown();
}

void CreateDispose(benchmark::State &state, int devices) {
  bench_fake_set_device_count(devices);
  // Setup and teardown are the measured work here, so both stay inside the loop. No metric call is
  // made, hence no sample stream is prepared.
  for (auto _ : state) {
    Sampler *sampler = CreateSampler();
    benchmark::DoNotOptimize(sampler);
    DisposeSampler(sampler);
  }
  bench_fake_set_device_count(1);
}

// Device 0 of a sampler knowing this many devices, one new sample per
// stream per call.
void GetMetricsOnDevice0(benchmark::State &state, int devices) {
  // The sample count stays at 1 whatever the device count, so that only the number of known
  // devices differs between the runs.
  RunLibraryGetMetrics(state, 1, devices);
}

// With 0 the fake answers not found and nothing is copied. With 100 a read fills the library's
// 100-record buffer, so each call also makes a sizing call to see whether NVML holds more. It
// counts 100 again and the buffer stays as it is; the twin has no such step.
const uint32_t kSampleCounts[] = {0, 1, 16, BENCH_FAKE_RING_CAPACITY};

// Each library figure right beside its twin, so that both see the same
// machine.
void RegisterAll() {
  for (uint32_t samples : kSampleCounts) {
    std::string suffix = "/samples:" + std::to_string(samples);
    // PrintSummary builds the same names to look the figures up, so a suffix changed in one place
    // only makes the ratio line disappear without a message.
    benchmark::RegisterBenchmark(("GetMetrics_Library" + suffix).c_str(),
                                 GetMetrics_Library, samples);
    benchmark::RegisterBenchmark(("GetMetrics_Direct" + suffix).c_str(),
                                 GetMetrics_Direct, samples);
  }
  benchmark::RegisterBenchmark("GetUsedMemoryPercent_Library",
                               GetUsedMemoryPercent_Library);
  benchmark::RegisterBenchmark("GetUsedMemoryPercent_Direct",
                               GetUsedMemoryPercent_Direct);
  for (int devices : {1, 8, 64}) {
    benchmark::RegisterBenchmark(
        ("CreateDispose/devices:" + std::to_string(devices)).c_str(),
        CreateDispose, devices);
  }
  for (int devices : {1, 64}) {
    benchmark::RegisterBenchmark(
        ("GetMetricsOnDevice0/devices:" + std::to_string(devices)).c_str(),
        GetMetricsOnDevice0, devices);
  }
}

// Keeps the CPU time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the default reporter does.
  RatioReporter()
      : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // The median of repetitions when there are some, else the one run.
      bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((median || run.run_type == Run::RT_Iteration) &&
          !run.error_occurred) {
        // The function name is the same for single runs and their median, and aggregates are
        // reported after the runs, so the median overwrites them. The time comes in the run's own
        // unit: 2 us becomes 2 * 1e9 / 1e6 = 2000 ns.
        nanoseconds[run.run_name.function_name] =
            run.GetAdjustedCPUTime() *
            benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
            benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio(const std::string &name, const std::string &baseline) {
    auto run = nanoseconds.find(name);
    auto base = nanoseconds.find(baseline);
    // A benchmark that was filtered out on the command line or ended in an error has no entry, and
    // its ratio is left out.
    if (run == nanoseconds.end() || base == nanoseconds.end()) return;
    char line[160];
    snprintf(line, sizeof line, "%-40s %8.2f ns / %8.2f ns = %5.2f\n",
             name.c_str(), run->second, base->second,
             run->second / base->second);
    GetOutputStream() << line;
  }

  void PrintSummary() {
    GetOutputStream()
        << "\nLibrary against the direct twin (CPU time per call):\n";
    for (uint32_t samples : kSampleCounts) {
      std::string suffix = "/samples:" + std::to_string(samples);
      PrintRatio("GetMetrics_Library" + suffix, "GetMetrics_Direct" + suffix);
    }
    PrintRatio("GetUsedMemoryPercent_Library", "GetUsedMemoryPercent_Direct");
    GetOutputStream()
        << "\nGetMetrics on device 0, 64 known devices against 1:\n";
    PrintRatio("GetMetricsOnDevice0/devices:64",
               "GetMetricsOnDevice0/devices:1");
  }

 private:
  std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char **argv) {
  RegisterAll();
  // Initialize removes the flags it knows from argv, so whatever is left is reported as
  // unrecognized. The summary must wait until the runs have filled the reporter's map.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
