// The library's diagnostic lines, which it writes to standard output. They
// are moved off it onto a pipe, which the tool drains after each call and
// passes on to standard error: a line that repeats for a device is shown
// once, and the count of its repeats when an interval goes by without it.
#ifndef GPUSAMPLER_WATCH_LIBRARY_LINES_H
#define GPUSAMPLER_WATCH_LIBRARY_LINES_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>

class LibraryLines {
 public:
  // Makes sure that descriptors 0 to 2 are open, putting the null device on
  // any that is closed, so that nothing opened later takes their place (and
  // the library's lines never land in the figures). Returns whether
  // standard output was open.
  static bool OpenStandardDescriptors();

  // Moves standard output onto the pipe; returns a stream on a copy of the
  // old standard output, for the figures, or null with `error` set.
  FILE *Capture(std::string *error);

  // Passes on what the library wrote since the last call, as lines about
  // `device`.
  void Collect(int32_t device);

  // The tool's own line about what the library did for `device`, shown as
  // "gpusampler-watch: device N: <text>" and counted when it repeats, as
  // the library's lines are.
  void Note(int32_t device, const std::string &text);

  // An interval has ended: lines that did not come in it stop repeating.
  void EndInterval();

  // Counts still pending, at the end of the run.
  void Finish();

 private:
  struct Repeat {
    uint64_t times = 0;  // after the first
    bool seen = false;   // in this interval
  };

  // `line` as it repeats; `shown` as it is shown the first time.
  void Pass(int32_t device, const std::string &line, const std::string &shown);
  static void ReportRepeats(int32_t device, const std::string &line,
                            uint64_t times);

  int readEnd_ = -1;
  std::string partial_;
  std::map<std::pair<int32_t, std::string>, Repeat> repeats_;
};

#endif
