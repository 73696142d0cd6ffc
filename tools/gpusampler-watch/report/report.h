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

  void Add(uint32_t value);
  double Mean() const { return count == 0 ? 0.0 : double(sum) / count; }
};

// The period a stream's driver samples at, learned from the gaps between
// its samples: the median of the last kGaps, so that the long gaps of idle
// time (no samples) and a driver's jitter both leave it alone. 0 until a
// first gap.
class SamplePeriod {
 public:
  static constexpr size_t kGaps = 15;
  void Observe(uint64_t gapUs);
  uint64_t Us() const { return periodUs_; }

 private:
  std::array<uint64_t, kGaps> gaps_ = {};
  size_t seen_ = 0;
  uint64_t periodUs_ = 0;
};

// A read that brought this many samples of a stream emptied a full ring of
// the driver's (some 100 samples): what came before its oldest was let go.
constexpr uint32_t kDriverRingSamples = 100;

// One figure's samples in an interval, and what the library said of them:
// the last failure of the interval's reads, else success.
struct Utilization {
  SamplerResult result = SAMPLER_SUCCESS;
  SampleSummary samples;
  // Busy seconds of the interval (see Deliver).
  double busySeconds = 0;
  // Since the run began: samples delivered, the sum of their values, busy
  // seconds, and seconds of the driver's time lost before a read.
  uint64_t total = 0;
  uint64_t totalSum = 0;
  double totalBusySeconds = 0;
  double totalLostSeconds = 0;

  // Each sample covers the time since the previous one of its stream: the
  // gap, when it is the driver's own period give or take its jitter (up to
  // 1.5 periods); else one period, since the gap held idle time, which the
  // driver does not sample. It adds its value's share of that time.
  void Deliver(const SamplerSample *delivered, uint32_t n);
  // Around the calls of one read: a read that emptied a full ring after a
  // gap longer than the driver's period counts that gap, less one period,
  // as lost.
  void StartRead();
  void EndRead();
  // What the driver held before the run is not news; its timestamps and
  // period are kept.
  void ForgetHistory();
  // The totals run on across intervals.
  void StartInterval();

 private:
  // Seconds that a sample `gapUs` after its predecessor covers.
  double Covered(uint64_t gapUs) const;
  uint64_t lastUs_ = 0;  // 0: no sample yet
  SamplePeriod period_;
  uint32_t readCount_ = 0;
  uint64_t readGapUs_ = 0;  // before the read's first sample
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
  uint64_t memoryUsedBytes = 0;
  uint64_t memoryTotalBytes = 0;
  double MemoryUsedPercent() const {
    return memoryTotalBytes == 0 ? 0.0
                                 : 100.0 * double(memoryUsedBytes) /
                                       double(memoryTotalBytes);
  }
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

// Count, mean, busy share and maximum as texts: `none` for what the figure
// lacks (all four when it failed; mean and maximum when it has no samples).
// The busy share is the interval's busy seconds over its `seconds`, in
// percent.
struct SummaryTexts {
  std::string count, mean, busy, max;
};
SummaryTexts Texts(const Utilization &figure, double seconds, const char *none);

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
