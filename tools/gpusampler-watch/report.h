// What one device did in one interval, and how it is printed.
#ifndef GPUSAMPLER_WATCH_REPORT_H
#define GPUSAMPLER_WATCH_REPORT_H

#include <stdint.h>
#include <stdio.h>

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

struct DeviceFigures {
  uint64_t interval = 0;  // 1 for the first
  int32_t device = 0;
  SamplerResult result = SAMPLER_SUCCESS;  // anything else: no figures
  SampleSummary gpu;
  SampleSummary decoder;
  float memoryUsedPercent = 0;
};

// "UnknownCudaDevice" and so on; a code the library does not document is
// shown by number.
const char *ResultName(SamplerResult result, char *spare, size_t spareSize);

class Report {
 public:
  Report(FILE *out, Format format) : out_(out), format_(format) {}

  void Begin();
  void Row(const DeviceFigures &figures);
  // Hands the interval's rows to whoever reads them.
  void EndInterval() { fflush(out_); }

 private:
  void TableRow(const DeviceFigures &figures, const char *status);
  void CsvRow(const DeviceFigures &figures, const char *status);
  void JsonRow(const DeviceFigures &figures, const char *status);

  FILE *out_;
  Format format_;
};

#endif
