/*
 * Ties each format's name to its writer, so that choosing a format, listing the names and writing
 * a report all work from one array. A caller looks a format up once by name and passes the pointer
 * to WriteReport for each interval.
 */
#include "report/formats.h"

void WriteTable(FILE *, const IntervalTime &, const MachineInfo &,
                const std::vector<DeviceFigures> &, bool);
void WriteCsv(FILE *, const IntervalTime &, const MachineInfo &,
              const std::vector<DeviceFigures> &,
              bool);
void WriteJsonl(FILE *, const IntervalTime &, const MachineInfo &,
                const std::vector<DeviceFigures> &, bool);
void WritePrometheus(FILE *, const IntervalTime &, const MachineInfo &,
                     const std::vector<DeviceFigures> &, bool);

// The order matters: the first row is the default, and FormatNames lists the rows as they stand.
const Format kFormats[] = {
    {"table", WriteTable, true,
     "a row per device and interval in columns, for a terminal"},
    {"csv", WriteCsv, true, "a row per device and interval, comma-separated"},
    {"jsonl", WriteJsonl, false, "a JSON object per device and interval"},
    {"prometheus", WritePrometheus, false,
     "Prometheus's text exposition format"},
};
const size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

const Format *FindFormat(const std::string &name) {
  for (size_t i = 0; i < kFormatCount; ++i) {
    // The match is exact, case included. The pointer is into the static array, so nobody frees it.
    if (name == kFormats[i].name) return &kFormats[i];
  }
  return nullptr;
}

std::string FormatNames() {
  std::string names;
  for (size_t i = 0; i < kFormatCount; ++i) {
    // With four rows, i = 1 and 2 put ", " before the name and i = 3 puts " or ".
    if (i > 0) names += i + 1 == kFormatCount ? " or " : ", ";
    names += kFormats[i].name;
  }
  return names;
}

void WriteReport(FILE *out, const Format *format, const IntervalTime &time,
                 const MachineInfo &machine,
                 const std::vector<DeviceFigures> &devices, bool withHeader) {
  // `format` must not be null, so a failed FindFormat has to be handled before this call. A format
  // without a header gets false whatever the caller asks.
  format->write(out, time, machine, devices, format->hasHeader && withHeader);
}
