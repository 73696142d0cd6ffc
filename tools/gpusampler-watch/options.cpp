#include "options.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

const char *const kUsage =
    "usage: gpusampler-watch [OPTION]...\n"
    "Polls each device through the library and prints, per device and\n"
    "interval, the number, mean and maximum of the new GPU and decoder\n"
    "utilization samples and the memory in use, each figure with its status.\n"
    "\n"
    "  --interval SECONDS   length of an interval, decimal, 0.001 to 86400\n"
    "                       (default 1); the library is read at least once\n"
    "                       a second whatever the interval\n"
    "  --devices LIST       CUDA ordinals, comma-separated, each once, 0 to\n"
    "                       2147483647 (default: 0 up to the first the\n"
    "                       library does not know, at most 0 to 63)\n"
    "  --count N            stop after N intervals, 1 to\n"
    "                       18446744073709551615 (default: until Ctrl-C or\n"
    "                       SIGTERM)\n"
    "  --format FORMAT      table, csv, jsonl or prometheus (default table)\n"
    "  --output FILE        replace FILE with each interval's report, written\n"
    "                       beside it and renamed (default: standard output)\n"
    "  --simulate           watch the simulated driver shipped with the tool\n"
    "                       (default: the NVIDIA driver)\n"
    "  --library PATH       the gpusampler library to load (default: beside\n"
    "                       the program, its installed or built place, then\n"
    "                       the loader's search)\n"
    "  --help               print this and exit\n"
    "\n"
    "The library's own lines go to standard error; a line that repeats for\n"
    "a device is shown once, then counted when it stops.\n";

namespace {

constexpr char kDigits[] = "0123456789";

// Plain decimal digits only: no sign, no spaces, no exponent.
bool ReadUnsigned(const std::string &text, uint64_t low, uint64_t high,
                  uint64_t *value) {
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of(kDigits) != std::string::npos) {
    return false;
  }
  errno = 0;
  unsigned long long number = strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || number < low || number > high) return false;
  *value = number;
  return true;
}

// Decimal seconds such as 2, 0.25 or .5: no sign, exponent or hex.
bool ReadInterval(const std::string &text, double *seconds) {
  size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string fraction =
      point == std::string::npos ? std::string() : text.substr(point + 1);
  if (whole.find_first_not_of(kDigits) != std::string::npos ||
      fraction.find_first_not_of(kDigits) != std::string::npos ||
      whole.size() + fraction.size() == 0 || whole.size() > 6) {
    return false;
  }
  double value = strtod(text.c_str(), nullptr);
  if (value < kMinIntervalSeconds || value > kMaxIntervalSeconds) return false;
  *seconds = value;
  return true;
}

// False with `repeated` set when an ordinal comes twice.
bool ReadDevices(const std::string &list, std::vector<int32_t> *devices,
                 std::string *repeated) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma - start);
    uint64_t ordinal = 0;
    if (!ReadUnsigned(item, 0, INT32_MAX, &ordinal)) return false;
    for (int32_t seen : *devices) {
      if (seen == static_cast<int32_t>(ordinal)) {
        *repeated = item;
        return false;
      }
    }
    devices->push_back(static_cast<int32_t>(ordinal));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool ReadFormat(const std::string &text, Format *format) {
  const struct {
    const char *name;
    Format format;
  } formats[] = {{"table", Format::kTable},
                 {"csv", Format::kCsv},
                 {"jsonl", Format::kJsonl},
                 {"prometheus", Format::kPrometheus}};
  for (const auto &candidate : formats) {
    if (text == candidate.name) {
      *format = candidate.format;
      return true;
    }
  }
  return false;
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
    const char *accepted = nullptr;
    if (name == "--interval") {
      accepted = "decimal seconds from 0.001 to 86400";
    } else if (name == "--devices") {
      accepted = "CUDA ordinals from 0 to 2147483647, comma-separated, each "
                 "once";
    } else if (name == "--count") {
      accepted = "a whole number from 1 to 18446744073709551615";
    } else if (name == "--format") {
      accepted = "table, csv, jsonl or prometheus";
    } else if (name == "--output" || name == "--library") {
      accepted = "a path";
    } else {
      *error = "unknown option '" + name + "' (see --help)";
      return false;
    }
    if (i + 1 == argc) {
      *error = name + " needs a value: " + accepted;
      return false;
    }
    std::string value = argv[++i];
    std::string repeated;
    bool read = true;
    if (name == "--interval") {
      read = ReadInterval(value, &options->intervalSeconds);
    } else if (name == "--devices") {
      options->devices.clear();
      read = ReadDevices(value, &options->devices, &repeated);
    } else if (name == "--count") {
      read = ReadUnsigned(value, 1, UINT64_MAX, &options->count);
    } else if (name == "--format") {
      read = ReadFormat(value, &options->format);
    } else if (name == "--output") {
      options->output = value;
      read = !value.empty();
    } else {
      options->library = value;
      read = !value.empty();
    }
    if (!read) {
      *error = "bad value '" + value + "' for " + name +
               (repeated.empty() ? "" : " (" + repeated + " comes twice)") +
               ": give " + accepted;
      return false;
    }
  }
  return true;
}
