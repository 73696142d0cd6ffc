// Where each interval's report goes: a stream (standard output), or a file
// that is replaced whole, by a new file written beside it and renamed over
// it, so that a reader never sees half a report.
#ifndef GPUSAMPLER_WATCH_OUTPUT_H
#define GPUSAMPLER_WATCH_OUTPUT_H

#include <stdint.h>
#include <stdio.h>

#include <string>

// What --output names, checked once before anything is polled. False with
// `why` set unless it is a regular file, or none yet, in a folder the tool
// can write to, and neither the running program nor `library`. A link is
// followed here, once: `file` is the file it names, replaced from then on.
// What earlier runs left beside that file is removed.
bool CheckOutputFile(const std::string &path, const std::string &library,
                     std::string *file, std::string *why);

class Output {
 public:
  explicit Output(FILE *stream) : stream_(stream) {}
  // A file that CheckOutputFile gave.
  explicit Output(std::string file);
  ~Output();

  // Whether each report is a whole file, headers and all.
  bool replacesFile() const { return !path_.empty(); }

  // The stream to write one report to; null with `error` set.
  FILE *Begin(std::string *error);
  // Hands the report over: flushed, or renamed into place. False with
  // `error` set when any write of it failed. A report that cannot take the
  // file's place while a reader holds the file open (Windows) is dropped,
  // and the next one tries again: `warning` is set when that begins, and
  // when a report takes its place again.
  bool End(std::string *error, std::string *warning);

  // Removes the file, so that a reader sees the figures end rather than
  // the last ones for ever; false with `error` set when it stays.
  bool RemoveReport(std::string *error);

 private:
  void Discard();

  FILE *stream_ = nullptr;
  std::string path_;
  std::string temporary_;
  uint64_t dropped_ = 0;
};

#endif
