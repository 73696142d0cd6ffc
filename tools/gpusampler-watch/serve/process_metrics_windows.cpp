// The process' figures as Windows gives them.
#include "serve/process_metrics.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "serve/process_families.h"

namespace {

// 100-nanosecond ticks of a FILETIME, as seconds.
double Seconds(const FILETIME &time) {
  ULARGE_INTEGER ticks;
  ticks.LowPart = time.dwLowDateTime;
  ticks.HighPart = time.dwHighDateTime;
  return static_cast<double>(ticks.QuadPart) / 1e7;
}

// From 1601, where Windows counts from, to 1970.
constexpr double kEpochFrom1601 = 11644473600.0;

}  // namespace

using namespace process_families;

std::string ProcessMetrics() {
  std::string text;
  HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  bool times = GetProcessTimes(self, &created, &exited, &kernel, &user) != 0;
  if (times) {
    Family(&text, "process_cpu_seconds_total", "counter", kCpuHelp,
           Seconds(kernel) + Seconds(user));
  }
  PROCESS_MEMORY_COUNTERS_EX memory = {};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(self,
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&memory),
                           sizeof memory)) {
    Family(&text, "process_resident_memory_bytes", "gauge", kResidentHelp,
           static_cast<double>(memory.WorkingSetSize));
    Family(&text, "process_virtual_memory_bytes", "gauge", kVirtualHelp,
           static_cast<double>(memory.PrivateUsage));
  }
  if (times) {
    Family(&text, "process_start_time_seconds", "gauge", kStartHelp,
           Seconds(created) - kEpochFrom1601);
  }
  // No process runs without a handle: 0 is a system that does not count
  // them (wine).
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles) && handles > 0) {
    Family(&text, "process_open_fds", "gauge", kOpenHelp,
           static_cast<double>(handles));
  }
  return text;
}
