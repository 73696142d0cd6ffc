#include "serve/process_metrics.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

void Family(std::string *text, const char *name, const char *type,
            const char *help, double value) {
  char number[48];
  snprintf(number, sizeof number, "%.17g", value);
  *text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name +
           " " + type + "\n" + name + " " + number + "\n";
}

constexpr char kCpuHelp[] = "Total user and system CPU time spent in seconds.";
constexpr char kResidentHelp[] = "Resident memory size in bytes.";
constexpr char kVirtualHelp[] = "Virtual memory size in bytes.";
constexpr char kStartHelp[] =
    "Start time of the process since unix epoch in seconds.";
constexpr char kOpenHelp[] = "Number of open file descriptors.";
constexpr char kMaxHelp[] = "Maximum number of open file descriptors.";

#if defined(_WIN32)

// 100-nanosecond ticks of a FILETIME, as seconds.
double Seconds(const FILETIME &time) {
  ULARGE_INTEGER ticks;
  ticks.LowPart = time.dwLowDateTime;
  ticks.HighPart = time.dwHighDateTime;
  return static_cast<double>(ticks.QuadPart) / 1e7;
}

// From 1601, where Windows counts from, to 1970.
constexpr double kEpochFrom1601 = 11644473600.0;

#else

// The fields of /proc/self/stat after the command's name, which may hold
// spaces and parentheses of its own: field 3 (the state) is at [0].
bool StatFields(char (*fields)[32], int count) {
  FILE *file = fopen("/proc/self/stat", "r");
  if (file == nullptr) return false;
  char line[1024];
  bool read = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  const char *rest = read ? strrchr(line, ')') : nullptr;
  if (rest == nullptr) return false;
  ++rest;
  for (int i = 0; i < count; ++i) {
    int used = 0;
    if (sscanf(rest, " %31s%n", fields[i], &used) != 1) return false;
    rest += used;
  }
  return true;
}

// Seconds since 1970 at which the machine booted.
bool BootTime(double *seconds) {
  FILE *file = fopen("/proc/stat", "r");
  if (file == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, file) != nullptr) {
    unsigned long long boot = 0;
    if (sscanf(line, "btime %llu", &boot) == 1) {
      *seconds = static_cast<double>(boot);
      found = true;
    }
  }
  fclose(file);
  return found;
}

int OpenDescriptors() {
  DIR *folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int count = 0;
  while (const dirent *entry = readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count - 1;  // the folder's own, open while it is read
}

#endif

}  // namespace

std::string ProcessMetrics() {
  std::string text;
#if defined(_WIN32)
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
#else
  struct rusage usage = {};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    Family(&text, "process_cpu_seconds_total", "counter", kCpuHelp, cpu);
  }
  // Fields 23 and 24 of the stat line: virtual bytes, resident pages; 22 the
  // start, in clock ticks after boot.
  char fields[22][32];
  double boot = 0;
  if (StatFields(fields, 22)) {
    double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    Family(&text, "process_resident_memory_bytes", "gauge", kResidentHelp,
           strtod(fields[21], nullptr) * page);
    Family(&text, "process_virtual_memory_bytes", "gauge", kVirtualHelp,
           strtod(fields[20], nullptr));
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks > 0 && BootTime(&boot)) {
      Family(&text, "process_start_time_seconds", "gauge", kStartHelp,
             boot + strtod(fields[19], nullptr) / static_cast<double>(ticks));
    }
  }
  int open = OpenDescriptors();
  if (open >= 0) {
    Family(&text, "process_open_fds", "gauge", kOpenHelp, open);
  }
  struct rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    Family(&text, "process_max_fds", "gauge", kMaxHelp,
           static_cast<double>(limit.rlim_cur));
  }
#endif
  return text;
}
