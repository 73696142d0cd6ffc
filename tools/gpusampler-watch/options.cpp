#include "options.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

const char *const kUsage =
    "usage: gpusampler-watch [--interval SECONDS] [--devices 0,1,...]\n"
    "                        [--count N] [--format table|csv|jsonl]\n"
    "                        [--simulate] [--library PATH]\n"
    "Polls each device every interval and prints the number, mean and\n"
    "maximum of the new GPU and decoder utilization samples and the memory\n"
    "in use. --simulate runs against the simulated driver shipped with the\n"
    "tool. The library's own messages go to standard error.\n";

namespace {

bool ReadUnsigned(const char *text, uint64_t limit, uint64_t *value) {
  if (*text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long number = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || number > limit) return false;
  *value = number;
  return true;
}

bool ReadInterval(const char *text, double *seconds) {
  char *end = nullptr;
  double value = strtod(text, &end);
  if (end == text || *end != '\0' || !isfinite(value)) return false;
  if (value <= 0 || value > 86400) return false;
  *seconds = value;
  return true;
}

bool ReadDevices(const char *text, std::vector<int32_t> *devices) {
  std::string list(text);
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma - start);
    uint64_t ordinal = 0;
    if (!ReadUnsigned(item.c_str(), INT32_MAX, &ordinal)) return false;
    devices->push_back(static_cast<int32_t>(ordinal));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool ReadFormat(const char *text, Format *format) {
  if (strcmp(text, "table") == 0) {
    *format = Format::kTable;
  } else if (strcmp(text, "csv") == 0) {
    *format = Format::kCsv;
  } else if (strcmp(text, "jsonl") == 0) {
    *format = Format::kJsonl;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool ParseOptions(int argc, char **argv, Options *options, std::string *error) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      options->help = true;
      continue;
    }
    if (name == "--simulate") {
      options->simulate = true;
      continue;
    }
    bool takesValue = name == "--interval" || name == "--devices" ||
                      name == "--count" || name == "--format" ||
                      name == "--library";
    if (!takesValue) {
      *error = "unknown option '" + name + "'";
      return false;
    }
    if (i + 1 == argc) {
      *error = name + " needs a value";
      return false;
    }
    const char *value = argv[++i];
    bool read = true;
    if (name == "--interval") {
      read = ReadInterval(value, &options->intervalSeconds);
    } else if (name == "--devices") {
      options->devices.clear();
      read = ReadDevices(value, &options->devices);
    } else if (name == "--count") {
      read = ReadUnsigned(value, UINT64_MAX, &options->count) &&
             options->count > 0;
    } else if (name == "--format") {
      read = ReadFormat(value, &options->format);
    } else {
      options->library = value;
      read = !options->library.empty();
    }
    if (!read) {
      *error = "bad value '" + std::string(value) + "' for " + name;
      return false;
    }
  }
  return true;
}
