#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host_library.h"

namespace {

// Folder and file name; the folder keeps its separator.
void SplitPath(const std::string &path, std::string *dir, std::string *name) {
  size_t slash = path.find_last_of("/\\");
  *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Output::~Output() { Discard(); }

void Output::Discard() {
  if (temporary_.empty()) return;
  if (stream_ != nullptr) fclose(stream_);
  stream_ = nullptr;
  remove(temporary_.c_str());
  temporary_.clear();
}

FILE *Output::Begin(std::string *error) {
  if (path_.empty()) return stream_;
  // Hidden and without the target's extension, so that a collector that
  // reads the folder (node_exporter takes *.prom) skips it.
  std::string dir, name;
  SplitPath(path_, &dir, &name);
#if defined(_WIN32)
  temporary_ = dir + "." + name + "." + std::to_string(_getpid()) + ".tmp";
  int fd = _wopen(host::WidePath(temporary_).c_str(),
                  _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0666);
  stream_ = fd < 0 ? nullptr : _fdopen(fd, "wb");
#else
  temporary_ = dir + "." + name + ".XXXXXX";
  int fd = mkstemp(&temporary_[0]);
  if (fd >= 0) {
    // mkstemp makes it private; readers such as node_exporter run as
    // another user.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  stream_ = fd < 0 ? nullptr : fdopen(fd, "w");
#endif
  if (stream_ != nullptr) return stream_;
  *error = "cannot write " + temporary_ + ": " + strerror(errno);
  if (fd < 0) temporary_.clear();
  Discard();
  return nullptr;
}

bool Output::End(std::string *error) {
  if (path_.empty()) {
    errno = 0;
    if (fflush(stream_) == 0 && !ferror(stream_)) return true;
    *error = std::string("cannot write to standard output: ") +
             strerror(errno != 0 ? errno : EIO);
    return false;
  }
  errno = 0;
  bool written = fflush(stream_) == 0 && !ferror(stream_);
  int closed = fclose(stream_);
  stream_ = nullptr;
  if (!written || closed != 0) {
    *error = "cannot write " + temporary_ + ": " +
             strerror(errno != 0 ? errno : EIO);
    Discard();
    return false;
  }
#if defined(_WIN32)
  bool renamed = MoveFileExW(host::WidePath(temporary_).c_str(),
                             host::WidePath(path_).c_str(),
                             MOVEFILE_REPLACE_EXISTING) != 0;
  if (!renamed) errno = EACCES;
#else
  bool renamed = rename(temporary_.c_str(), path_.c_str()) == 0;
#endif
  if (!renamed) {
    *error = "cannot replace " + path_ + ": " + strerror(errno);
    Discard();
    return false;
  }
  temporary_.clear();
  return true;
}
