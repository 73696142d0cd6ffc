// Where each interval's report goes: a stream (standard output), or a file
// that is replaced whole, by a new file written beside it and renamed over
// it, so that a reader never sees half a report.
#ifndef GPUSAMPLER_WATCH_OUTPUT_H
#define GPUSAMPLER_WATCH_OUTPUT_H

#include <stdio.h>

#include <string>

class Output {
 public:
  explicit Output(FILE *stream) : stream_(stream) {}
  explicit Output(std::string path) : path_(std::move(path)) {}
  ~Output();

  // Whether each report is a whole file, headers and all.
  bool replacesFile() const { return !path_.empty(); }

  // The stream to write one report to; null with `error` set.
  FILE *Begin(std::string *error);
  // Hands the report over: flushed, or renamed into place. False with
  // `error` set when any write of it failed.
  bool End(std::string *error);

 private:
  void Discard();

  FILE *stream_ = nullptr;
  std::string path_;
  std::string temporary_;
};

#endif
