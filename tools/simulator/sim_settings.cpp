/*
 * Turns environment variables into a Settings value, or into one error message for the first thing
 * it cannot accept. ReadSettings drives it: it restores the defaults, rejects unknown names under
 * the prefix, then reads the device count before the per-device lists, whose checks depend on it.
 * The readers share one convention: an unset or empty variable succeeds and keeps the default,
 * while a bad value fills the error string and returns false. Nothing is cached, so each call
 * reads the environment afresh.
 */
#include "sim_settings.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "decimal.h"
#include "quote.h"

#if defined(_WIN32)
#define SIM_ENVIRONMENT _environ
#else
// POSIX leaves it to the program to declare environ, so no header is relied on for it.
extern char **environ;
#define SIM_ENVIRONMENT environ
#endif

namespace sim {
namespace {

constexpr char kPrefix[] = "GPUSAMPLER_SIM_";
// CheckNames refuses a prefixed name that is not listed here, so a new setting must be added to
// this table as well as to its reader. The list in the CheckNames message is written out
// separately and needs the same change.
const char *const kKnown[] = {
    "GPUSAMPLER_SIM_DEVICES", "GPUSAMPLER_SIM_NO_DECODER",
    "GPUSAMPLER_SIM_LOST",    "GPUSAMPLER_SIM_STEP_US",
    "GPUSAMPLER_SIM_START_US", "GPUSAMPLER_SIM_PERIOD_US",
    "GPUSAMPLER_SIM_DECODER_READ_FAILS", "GPUSAMPLER_SIM_RECORD",
    "GPUSAMPLER_SIM_DRIVER", "GPUSAMPLER_SIM_SPEEDS",
    "GPUSAMPLER_SIM_NO_KERNEL_DRIVER"};

// The variable's value; false when it is unset or empty.
bool Lookup(const char *name, std::string *value) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') return false;
  *value = text;
  return true;
}

// Returns false in every case, so that a reader can report and fail in one return statement.
bool Refuse(const char *name, const std::string &value, const char *accepted,
            std::string *error) {
  *error = std::string(name) + ": " + Quote(value) + " is not " + accepted;
  return false;
}

// True covers both a good value and no value; `given` tells them apart. When the variable is
// unset, `number` is not touched, so a default already stored there survives.
bool ReadBounded(const char *name, uint64_t low, uint64_t high,
                 uint64_t *number, bool *given, std::string *error) {
  std::string value;
  *given = Lookup(name, &value);
  if (!*given || ReadDecimal(value, low, high, number)) return true;
  return Refuse(name, value,
                ("a number from " + std::to_string(low) + " to " +
                 std::to_string(high))
                    .c_str(),
                error);
}

// "1,3" marks ordinals 1 and 3; every entry is an ordinal of the machine,
// and comes once, as in the tool's --devices.
bool ReadOrdinals(const char *name, int deviceCount, bool *marks,
                  std::string *error) {
  std::string list;
  if (!Lookup(name, &list)) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // At the last entry comma is npos, and the oversized count makes substr stop at the end of the
    // list. For "1,3" the entries are "1" (start 0, comma 1) and "3" (start 2).
    std::string entry = list.substr(start, comma - start);
    uint64_t ordinal = 0;
    // Zero devices must be tested first: deviceCount - 1 would be -1, which the cast turns into
    // the largest uint64_t, and any ordinal would then pass as an index into marks.
    if (deviceCount == 0 ||
        !ReadDecimal(entry, 0, static_cast<uint64_t>(deviceCount - 1),
                    &ordinal)) {
      std::string accepted =
          deviceCount == 0 ? std::string("none: the machine has no devices")
                           : "ordinals from 0 to " +
                                 std::to_string(deviceCount - 1) +
                                 ", separated by commas";
      *error = std::string(name) + ": " + Quote(entry) + " in " + Quote(list) +
               " is not an ordinal of the machine; give " + accepted;
      return false;
    }
    if (marks[ordinal]) {
      *error = std::string(name) + ": " + Quote(entry) + " comes twice in " +
               Quote(list) + "; give each ordinal from 0 to " +
               std::to_string(deviceCount - 1) + " once";
      return false;
    }
    marks[ordinal] = true;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// "1000,1250": one speed for each device, in PCI order.
bool ReadSpeeds(int deviceCount, uint64_t *speeds, std::string *error) {
  const char *name = "GPUSAMPLER_SIM_SPEEDS";
  // The defaults go in before the lookup, so an unset list leaves a complete table: with two
  // devices, 1000 and 1250.
  for (int i = 0; i < deviceCount; ++i) speeds[i] = DefaultSpeed(i, deviceCount);
  std::string list;
  if (!Lookup(name, &list)) return true;
  std::string accepted = std::to_string(deviceCount) +
                         " speeds from 1 to " + std::to_string(kMaxSpeed) +
                         ", one for each device in PCI order, separated by commas";
  size_t start = 0;
  int device = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string entry = list.substr(start, comma - start);
    // The count is tested before the entry is parsed, because &speeds[device] is past the
    // machine's devices once they all have a speed. With two devices, "1,2,3" is refused at its
    // third entry.
    if (device == deviceCount ||
        !ReadDecimal(entry, 1, kMaxSpeed, &speeds[device])) {
      return Refuse(name, list, accepted.c_str(), error);
    }
    ++device;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Catches a list that is too short, such as "1000" for two devices.
  if (device != deviceCount) return Refuse(name, list, accepted.c_str(), error);
  return true;
}

// A reading's name, exactly: one of the ring's, which then decides both
// answers, or a pair of them.
struct DriverName {
  std::string name;
  DriverAnswers answers;
};

std::vector<DriverName> DriverNames() {
  std::vector<DriverName> names;
  for (const NamedReading &named : kDriverReadings) {
    names.push_back({named.name, {named.reading, named.reading}});
  }
  // The sizing call answers as kAvailable and reads are ordered as kUnordered, a mix that no
  // single reading gives.
  names.push_back({"available-unordered",
                   {DriverReading::kAvailable, DriverReading::kUnordered}});
  return names;
}

bool ReadDriver(DriverAnswers *answers, std::string *error) {
  const char *variable = "GPUSAMPLER_SIM_DRIVER";
  std::string value;
  if (!Lookup(variable, &value)) return true;
  std::vector<DriverName> names = DriverNames();
  std::string accepted = "a driver reading; give ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (value == names[i].name) {
      *answers = names[i].answers;
      return true;
    }
    // Builds the list for the error message while searching: commas between names, " or " before
    // the last. It is discarded when a name matches.
    if (i > 0) accepted += i + 1 == names.size() ? " or " : ", ";
    accepted += names[i].name;
  }
  return Refuse(variable, value, accepted.c_str(), error);
}

// A misspelt setting would otherwise be ignored without a word.
bool CheckNames(std::string *error) {
  for (char **entry = SIM_ENVIRONMENT; entry != nullptr && *entry != nullptr;
       ++entry) {
    // sizeof counts the terminating NUL, which must not take part in the comparison. Names are
    // checked even when their value is empty.
    if (strncmp(*entry, kPrefix, sizeof kPrefix - 1) != 0) continue;
    const char *equals = strchr(*entry, '=');
    std::string name(*entry, equals == nullptr ? strlen(*entry)
                                               : static_cast<size_t>(
                                                     equals - *entry));
    bool known = false;
    for (const char *candidate : kKnown) known = known || name == candidate;
    if (!known) {
      *error = Quote(name) + ": not a setting of the simulated driver (known: " +
               "DEVICES, NO_DECODER, LOST, STEP_US, START_US, PERIOD_US, " +
               "DECODER_READ_FAILS, RECORD, DRIVER, SPEEDS, NO_KERNEL_DRIVER after " + kPrefix + ")";
      return false;
    }
  }
  return true;
}

}  // namespace

// On failure `settings` may be partly filled, so use it only when this returns true.
bool ReadSettings(Settings *settings, std::string *error) {
  *settings = Settings();
  if (!CheckNames(error)) return false;
  uint64_t number = 0;
  bool given = false;
  if (!ReadBounded("GPUSAMPLER_SIM_DEVICES", 0, kMaxDevices, &number, &given,
                   error)) {
    return false;
  }
  if (given) settings->deviceCount = static_cast<int>(number);
  // The count read above bounds every ordinal, and its limit of kMaxDevices keeps the marks inside
  // their arrays.
  if (!ReadOrdinals("GPUSAMPLER_SIM_NO_DECODER", settings->deviceCount,
                    settings->noDecoder, error) ||
      !ReadOrdinals("GPUSAMPLER_SIM_LOST", settings->deviceCount,
                    settings->lost, error) ||
      !ReadOrdinals("GPUSAMPLER_SIM_DECODER_READ_FAILS", settings->deviceCount,
                    settings->decoderReadFails, error)) {
    return false;
  }
  if (!ReadSpeeds(settings->deviceCount, settings->speed, error)) return false;
  std::string flag;
  if (Lookup("GPUSAMPLER_SIM_NO_KERNEL_DRIVER", &flag)) {
    // Only "1" turns this on; "0" is an error, not a way to say off.
    if (flag != "1") {
      return Refuse("GPUSAMPLER_SIM_NO_KERNEL_DRIVER", flag, "1", error);
    }
    settings->noKernelDriver = true;
  }
  // Giving a step at all selects the stepped clock, so a step of 0 still sets `stepped`. For the
  // other two, `given` is ignored, since their defaults stay in place.
  if (!ReadBounded("GPUSAMPLER_SIM_STEP_US", 0, kMaxStepUs, &settings->stepUs,
                   &settings->stepped, error) ||
      !ReadBounded("GPUSAMPLER_SIM_START_US", 0, kMaxStartUs,
                   &settings->startUs, &given, error) ||
      !ReadBounded("GPUSAMPLER_SIM_PERIOD_US", kMinPeriodUs, kMaxPeriodUs,
                   &settings->periodUs, &given, error)) {
    return false;
  }
  // The result can be ignored: when unset, the path stays empty, which means no record.
  Lookup("GPUSAMPLER_SIM_RECORD", &settings->recordPath);
  return ReadDriver(&settings->driver, error);
}

}  // namespace sim
