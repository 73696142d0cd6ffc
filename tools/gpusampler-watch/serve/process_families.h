// What both systems' process figures share: the families' help texts, as
// Prometheus' own client libraries word them, and how a family is written.
#ifndef GPUSAMPLER_WATCH_PROCESS_FAMILIES_H
#define GPUSAMPLER_WATCH_PROCESS_FAMILIES_H

#include <string>

namespace process_families {

void Family(std::string *text, const char *name, const char *type,
            const char *help, double value);

inline constexpr char kCpuHelp[] =
    "Total user and system CPU time spent in seconds.";
inline constexpr char kResidentHelp[] = "Resident memory size in bytes.";
inline constexpr char kVirtualHelp[] = "Virtual memory size in bytes.";
inline constexpr char kStartHelp[] =
    "Start time of the process since unix epoch in seconds.";
inline constexpr char kOpenHelp[] = "Number of open file descriptors.";
inline constexpr char kMaxHelp[] = "Maximum number of open file descriptors.";

}  // namespace process_families

#endif
