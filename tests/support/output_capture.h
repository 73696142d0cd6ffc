// Captures what reaches standard output (or error) between its construction
// and Stop(); a capture that a failed ASSERT leaves open is closed by the
// destructor, so that the next test writes to the real stream again.
//
// Stop() does not flush the stream: it returns only what reached the file
// descriptor, as a host that reads the process's output through a pipe
// sees it. A line that the library leaves in stdio's buffer is missed.
#ifndef GPUSAMPLER_TESTS_OUTPUT_CAPTURE_H
#define GPUSAMPLER_TESTS_OUTPUT_CAPTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

class OutputCapture {
 public:
  // `stream` is stdout or stderr.
  explicit OutputCapture(FILE *stream = stdout) : stream_(stream) {
    fflush(stream_);  // what was written before belongs to the real stream
    file_ = OpenTemporaryFile();
    if (file_ < 0) {
      ADD_FAILURE() << "no temporary file to capture the output in";
      return;
    }
    saved_ = Dup(Fileno(stream_));
    Dup2(file_, Fileno(stream_));
  }
  ~OutputCapture() { Stop(); }
  OutputCapture(const OutputCapture &) = delete;
  OutputCapture &operator=(const OutputCapture &) = delete;

  // The text captured so far; the stream writes to where it did before.
  // Later calls return the same text.
  std::string Stop() {
    if (file_ < 0) return text_;
    Dup2(saved_, Fileno(stream_));
    Close(saved_);
    Seek(file_);
    char chunk[4096];
    for (int got; (got = Read(file_, chunk, sizeof chunk)) > 0;) {
      text_.append(chunk, static_cast<size_t>(got));
    }
    Close(file_);
    file_ = -1;
    return text_;
  }

 private:
#if defined(_WIN32)
  static int OpenTemporaryFile() {
    char folder[MAX_PATH], path[MAX_PATH];
    if (GetTempPathA(sizeof folder, folder) == 0 ||
        GetTempFileNameA(folder, "gsc", 0, path) == 0) {
      return -1;
    }
    // Binary, as the stream's own descriptor is while captured: "\n" stays
    // "\n". Removed when closed.
    return _open(path, _O_RDWR | _O_BINARY | _O_TRUNC | _O_TEMPORARY);
  }
  static int Fileno(FILE *stream) { return _fileno(stream); }
  static int Dup(int fd) { return _dup(fd); }
  static void Dup2(int from, int to) { _dup2(from, to); }
  static void Close(int fd) { _close(fd); }
  static void Seek(int fd) { _lseek(fd, 0, SEEK_SET); }
  static int Read(int fd, char *into, unsigned size) {
    return _read(fd, into, size);
  }
#else
  static int OpenTemporaryFile() {
    const char *folder = getenv("TMPDIR");
    std::string path =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
        "/gpusampler-capture-XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd >= 0) unlink(path.c_str());
    return fd;
  }
  static int Fileno(FILE *stream) { return fileno(stream); }
  static int Dup(int fd) { return dup(fd); }
  static void Dup2(int from, int to) { dup2(from, to); }
  static void Close(int fd) { close(fd); }
  static void Seek(int fd) { lseek(fd, 0, SEEK_SET); }
  static int Read(int fd, char *into, unsigned size) {
    return static_cast<int>(read(fd, into, size));
  }
#endif

  FILE *stream_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

#endif
