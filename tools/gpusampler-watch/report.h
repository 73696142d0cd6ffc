// What each device did in one interval, and how it is printed.
#ifndef GPUSAMPLER_WATCH_REPORT_H
#define GPUSAMPLER_WATCH_REPORT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "gpusampler.h"
#include "options.h"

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
  uint64_t total = 0;  // samples delivered since the run began

  void Deliver(const uint32_t *values, uint32_t n) {
    samples.Add(values, n);
    total += n;
  }
  // The total runs on across intervals.
  void StartInterval() {
    result = SAMPLER_SUCCESS;
    samples = SampleSummary();
  }
};

struct DeviceFigures {
  int32_t device = 0;
  std::string busId;  // empty when the driver does not say
  Utilization gpu;
  Utilization decoder;
  SamplerResult memoryResult = SAMPLER_SUCCESS;
  float memoryUsedPercent = 0;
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

// Writes one interval's report; `withHeader` puts the column names first
// (the table's and csv's; the other formats have none).
void WriteReport(FILE *out, Format format, const IntervalTime &time,
                 const std::vector<DeviceFigures> &devices, bool withHeader);

#endif
