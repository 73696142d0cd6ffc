// What each device did in one interval, and how it is printed.
#ifndef GPUSAMPLER_WATCH_REPORT_H
#define GPUSAMPLER_WATCH_REPORT_H

#include <stdint.h>
#include <stdio.h>

#include <array>
#include <string>
#include <vector>

#include "gpusampler.h"

// Count, mean and maximum of a run of utilization samples.
struct SampleSummary {
  uint32_t count = 0;
  uint64_t sum = 0;
  uint32_t max = 0;

  void Add(const uint32_t *values, uint32_t n);
  double Mean() const { return count == 0 ? 0.0 : double(sum) / count; }
};

// One figure's samples in an interval, and what the library said of them:
// the last failure of the interval's reads, else success.
struct Utilization {
  SamplerResult result = SAMPLER_SUCCESS;
  SampleSummary samples;
  // Samples delivered since the run began, and the sum of their values.
  uint64_t total = 0;
  uint64_t totalSum = 0;

  void Deliver(const uint32_t *values, uint32_t n) {
    uint64_t before = samples.sum;
    samples.Add(values, n);
    total += n;
    totalSum += samples.sum - before;
  }
  // What the driver held before the run is not news.
  void ForgetHistory() { total = totalSum = 0; }
  // The total runs on across intervals.
  void StartInterval() {
    result = SAMPLER_SUCCESS;
    samples = SampleSummary();
  }
};

struct DeviceFigures {
  int32_t device = 0;
  std::string busId;  // empty when the driver does not say
  // As NVML names the device; empty when it does not say.
  std::string uuid;
  std::string name;
  Utilization gpu;
  Utilization decoder;
  SamplerResult memoryResult = SAMPLER_SUCCESS;
  float memoryUsedPercent = 0;
  // NVML answered GPU_IS_LOST when asked why a figure failed.
  bool lost = false;
};

// What NVML says of the machine; empty when it does not say.
struct MachineInfo {
  std::string driverVersion;
};

// The interval that the figures cover.
struct IntervalTime {
  uint64_t number = 0;          // 1 for the first
  double seconds = 0;           // as long as it lasted, stalls included
  int64_t endMilliseconds = 0;  // wall clock, since 1970 UTC
};

// "UnknownCudaDevice" and so on; a code the library does not document is
// shown by number.
std::string ResultName(SamplerResult result);

// For the writers of the formats.

// The wall-clock time in UTC: `iso` 2026-12-22T17:15:33.250Z, else the
// table's 17:15:33.250.
std::string FormatTime(int64_t milliseconds, bool iso);

// A figure's name, as the formats label it, and the library's result.
struct FigureResult {
  const char *name;
  SamplerResult result;
};

// The three figures in the order every format names them: gpu, decoder,
// memory.
std::array<FigureResult, 3> FigureResults(const DeviceFigures &d);

// The first failure of the figures, in that order; success when all three
// succeeded.
SamplerResult FirstFailure(const DeviceFigures &d);

// The device's status in the text formats: "GpuLost" for a lost GPU, else
// the name of the first failure, else "Success".
std::string StatusName(const DeviceFigures &d);

// Count, mean and maximum as texts: `none` for what the figure lacks (all
// three when it failed; mean and maximum when it has no samples).
struct SummaryTexts {
  std::string count, mean, max;
};
SummaryTexts Texts(const Utilization &figure, const char *none);

// Text from the driver is data, never markup: whatever bytes it holds.
// A csv field: control characters and bytes that are not UTF-8 with C
// escapes (\n, \x1b, \xff), as the tool's messages show them, then in
// double quotes, with quotes doubled, when it holds a comma or a quote.
std::string CsvField(const std::string &text);
// A JSON string, quotes included: the text's own characters, with JSON's
// escapes for quotes, backslashes and control characters (C1 ones and DEL
// too), and U+FFFD for each byte that is not UTF-8.
std::string JsonString(const std::string &text);

// The memory in use in printf's `format`, or `none` when it failed.
std::string MemoryText(const DeviceFigures &d, const char *format,
                       const char *none);

#endif
