// The command line of gpusampler-watch.
#ifndef GPUSAMPLER_WATCH_OPTIONS_H
#define GPUSAMPLER_WATCH_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "report/formats.h"

// Highest ordinal probed when no --devices are given, plus one.
constexpr int32_t kMaxProbedDevices = 64;

// Where --listen serves: a numeric address (empty for every address) and a
// port. `host` is as given, without the brackets of an IPv6 address.
struct ListenAddress {
  std::string host;
  bool ipv6 = false;
  uint16_t port = 0;
};

struct Options {
  double intervalSeconds = 1.0;
  std::vector<int32_t> devices;  // empty: every device found
  uint64_t count = 0;            // 0: until interrupted
  const Format *format = &kFormats[0];
  bool formatGiven = false;
  std::string output;  // empty: standard output
  std::string listen;  // as given; empty: no server
  ListenAddress listenAddress;
  bool simulate = false;
  std::string library;  // empty: beside the program, then the loader's search
  bool help = false;
};

// False with `error` set, one line naming the option and what it accepts,
// when the command line is not understood.
bool ParseOptions(int argc, char **argv, Options *options, std::string *error);

// The line that refuses `value` for the option `name`, naming `why` (when
// not empty) and what the option accepts.
std::string Refusal(const std::string &name, const std::string &value,
                    const std::string &why);

// The text of --help: every option with its default and what it accepts.
std::string Usage();

#endif
