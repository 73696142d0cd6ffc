// The process' figures as /proc and POSIX give them.
#include "serve/process_metrics.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "serve/process_families.h"

namespace {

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

}  // namespace

using namespace process_families;

std::string ProcessMetrics() {
  std::string text;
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
  return text;
}
