/*
 * Swaps standard output for a pipe, keeping a copy of the old one for the figures, and turns what
 * arrives in the pipe into lines on standard error. Capture comes first, since Collect does
 * nothing without its read end. Collect and Note both go through Pass, which shows a line once per
 * device and counts the rest in a shared map. EndInterval and Finish empty that map and report the
 * counts.
 */
#include "driver/library_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>

#include "driver/descriptors.h"

using namespace descriptors;

bool LibraryLines::OpenStandardDescriptors() {
  // Asked before the loop, which would make a closed descriptor 1 look open.
  bool stdoutOpen = IsOpen(1);
  for (int fd = 0; fd <= 2; ++fd) {
    if (IsOpen(fd)) continue;
    // The lowest free descriptor is the closed one.
    int null = OpenNullDevice();
    if (null >= 0 && null != fd) {
      DuplicateOnto(null, fd);
      Close(null);
    }
  }
  return stdoutOpen;
}

FILE *LibraryLines::Capture(std::string *error) {
  // Text still buffered belongs to the old output; unflushed, it would go into the pipe.
  fflush(stdout);
  int ends[2];
  if (!MakePipe(ends)) {
    *error = std::string("cannot make a pipe for the library's lines: ") +
             strerror(errno);
    return nullptr;
  }
  int figures = Duplicate(1);
  if (figures < 0 || !DuplicateOnto(ends[1], 1)) {
    *error = std::string("cannot move the library's lines off standard "
                         "output: ") +
             strerror(errno);
    if (figures >= 0) Close(figures);
    Close(ends[0]);
    Close(ends[1]);
    return nullptr;
  }
  // Descriptor 1 is now the pipe's write end, so this spare is not needed.
  Close(ends[1]);
  readEnd_ = ends[0];
#if defined(_WIN32)
  FILE *out = _fdopen(figures, "w");
#else
  FILE *out = fdopen(figures, "w");
#endif
  if (out == nullptr) *error = "cannot open a stream on standard output";
  return out;
}

void LibraryLines::Collect(int32_t device) {
  if (readEnd_ < 0) return;
  char buffer[4096];
  for (;;) {
    int got = ReadAvailable(readEnd_, buffer, sizeof buffer);
    if (got <= 0) break;
    partial_.append(buffer, static_cast<size_t>(got));
  }
  size_t start = 0;
  // Only whole lines pass: "ab\ncd" passes "ab" and keeps "cd" in partial_ until a later call
  // brings its line end.
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = partial_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Pass(device, line, line);
  }
  partial_.erase(0, start);
}

void LibraryLines::Note(int32_t device, const std::string &text) {
  Pass(device, text,
       "gpusampler-watch: device " + std::to_string(device) + ": " + text);
}

void LibraryLines::Pass(int32_t device, const std::string &line,
                        const std::string &shown) {
  auto found = repeats_.find({device, line});
  if (found != repeats_.end()) {
    ++found->second.times;
    found->second.seen = true;
    return;
  }
  // Creates the entry with times 0, as the first showing is no repeat.
  repeats_[{device, line}].seen = true;
  fprintf(stderr, "%s\n", shown.c_str());
  fflush(stderr);
}

void LibraryLines::ReportRepeats(int32_t device, const std::string &line,
                                 uint64_t times) {
  if (times == 0) return;
  fprintf(stderr,
          "gpusampler-watch: device %" PRId32 ": \"%s\" repeated %" PRIu64
          " more time%s\n",
          device, line.c_str(), times, times == 1 ? "" : "s");
  fflush(stderr);
}

void LibraryLines::EndInterval() {
  for (auto entry = repeats_.begin(); entry != repeats_.end();) {
    // A line that comes three times in one interval has times 2 and is kept here with its mark
    // cleared. If the next interval goes by without it, "repeated 2 more times" is reported and
    // the entry erased, so a later return is shown in full again.
    if (entry->second.seen) {
      entry->second.seen = false;
      ++entry;
      continue;
    }
    ReportRepeats(entry->first.first, entry->first.second,
                  entry->second.times);
    entry = repeats_.erase(entry);
  }
}

void LibraryLines::Finish() {
  for (const auto &entry : repeats_) {
    ReportRepeats(entry.first.first, entry.first.second, entry.second.times);
  }
  repeats_.clear();
}
