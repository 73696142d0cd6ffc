// Where each interval's report goes: a stream (standard output), or a file
// that is replaced whole, by a new file written beside it and renamed over
// it, so that a reader never sees half a report.
#ifndef GPUSAMPLER_WATCH_OUTPUT_H
#define GPUSAMPLER_WATCH_OUTPUT_H

#include <stdint.h>
#include <stdio.h>

#include <string>

// The one tool that writes FILE holds this for its whole run: a lock on
// .NAME.gpusampler-watch.lock beside FILE, which it removes as it ends.
class OutputLock {
 public:
  OutputLock() = default;
  ~OutputLock();
  OutputLock(const OutputLock &) = delete;
  OutputLock &operator=(const OutputLock &) = delete;

  // False with `why` set when another tool holds it (naming that tool's
  // process) or it cannot be made.
  bool Take(const std::string &file, std::string *why);

 private:
  std::string path_;
#if defined(_WIN32)
  void *handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// What --output names, checked once before anything is polled, once the
// library and the driver are loaded. False with `why` set unless it is a
// regular file, or none yet, in a folder the tool can write to, that the
// tool can replace, and not a file the process has mapped (the program,
// the library, the driver's modules). A link is followed here, once:
// `file` is the file it names, replaced from then on. On success `lock` is
// held, and what earlier runs left beside that file is removed.
bool CheckOutputFile(const std::string &path, OutputLock *lock,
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
