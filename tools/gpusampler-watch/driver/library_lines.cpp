#include "driver/library_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
bool IsOpen(int fd) { return _get_osfhandle(fd) >= 0; }
int OpenNullDevice() { return _open("NUL", _O_RDWR | _O_BINARY); }
int Duplicate(int fd) { return _dup(fd); }
bool DuplicateOnto(int from, int to) { return _dup2(from, to) == 0; }
void Close(int fd) { _close(fd); }
bool MakePipe(int ends[2]) {
  return _pipe(ends, 65536, _O_BINARY | _O_NOINHERIT) == 0;
}
// What the pipe holds, without waiting for more.
int ReadAvailable(int fd, char *buffer, unsigned size) {
  DWORD available = 0;
  HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) ||
      available == 0) {
    return 0;
  }
  return _read(fd, buffer, available < size ? available : size);
}
#else
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }
int OpenNullDevice() { return open("/dev/null", O_RDWR); }
int Duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }
bool DuplicateOnto(int from, int to) { return dup2(from, to) == to; }
void Close(int fd) { close(fd); }
bool MakePipe(int ends[2]) {
  if (pipe(ends) != 0) return false;
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  return fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0;
}
int ReadAvailable(int fd, char *buffer, unsigned size) {
  ssize_t got = read(fd, buffer, size);
  return got > 0 ? static_cast<int>(got) : 0;
}
#endif

}  // namespace

bool LibraryLines::OpenStandardDescriptors() {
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
