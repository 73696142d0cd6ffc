// The formats of --format. Each is one writer (format_<name>.cpp) and one
// row of kFormats: --help, the refusal of an unknown name and a test that
// holds the docs' table of formats to --help all read the rows.
#ifndef GPUSAMPLER_WATCH_FORMATS_H
#define GPUSAMPLER_WATCH_FORMATS_H

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "report/report.h"

// Writes one interval's report; `withHeader` only where the format has a
// header line, for the first report and for each whole file.
using FormatWriter = void (*)(FILE *out, const IntervalTime &time,
                              const MachineInfo &machine,
                              const std::vector<DeviceFigures> &devices,
                              bool withHeader);

struct Format {
  const char *name;
  FormatWriter write;
  bool hasHeader;      // a line of column names before the rows
  const char *prints;  // what a report holds, for --help
};

// The first is the default.
extern const Format kFormats[];
extern const size_t kFormatCount;

// The format of that name, or null.
const Format *FindFormat(const std::string &name);

// "table, csv, jsonl or prometheus".
std::string FormatNames();

// Writes one interval's report in `format`; `withHeader` puts its header
// line first, when the format has one.
void WriteReport(FILE *out, const Format *format, const IntervalTime &time,
                 const MachineInfo &machine,
                 const std::vector<DeviceFigures> &devices, bool withHeader);

// The Prometheus exposition of the interval, as --format prometheus writes
// it and --listen serves it. Before the first interval (`time.number` 0) it
// holds what is known already: the identities and the counters.
std::string PrometheusText(const IntervalTime &time, const MachineInfo &machine,
                           const std::vector<DeviceFigures> &devices);

#endif
