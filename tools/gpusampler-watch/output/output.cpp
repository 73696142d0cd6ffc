#include "output/output.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include "driver/host_library.h"
#include "output/safe_file.h"
#include "quote.h"

namespace safe_file {

// Folder and file name; the folder keeps its separator.
void SplitPath(const std::string &path, std::string *dir, std::string *name) {
  size_t slash = path.find_last_of("/\\");
  *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder of SplitPath as the system names it: without its separator,
// unless it is the root; "." for the current one.
std::string FolderName(const std::string &dir) {
  return dir.size() > 1 ? dir.substr(0, dir.size() - 1)
         : dir.empty()  ? "."
                        : dir;
}

// The tool's temporary files: hidden, and without the target's extension at
// the end, so that a collector that reads the folder (node_exporter takes
// *.prom) skips them; named after the file and the process that writes
// them, so that a later run knows which of them an earlier one left:
// .NAME.gpusampler-watch.PID.
constexpr char kTemporaryTag[] = ".gpusampler-watch.";
// The longest file name that file systems take, in bytes, and the most
// digits of a process id.
constexpr size_t kNameMax = 255;
constexpr size_t kPidDigits = 10;

// NAME as the temporary names give it: a name too long to fit is cut, and
// a hash of the whole name stands for the rest.
std::string TemporaryStem(const std::string &name) {
  const size_t room = kNameMax - 1 - (sizeof kTemporaryTag - 1) - kPidDigits;
  if (name.size() <= room) return name;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  char hex[17];
  snprintf(hex, sizeof hex, "%016" PRIx64, hash);
  size_t keep = room - 1 - 16;
  // Not inside a UTF-8 character.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return name.substr(0, keep) + "~" + hex;
}

std::string TemporaryPrefix(const std::string &name) {
  return "." + TemporaryStem(name) + kTemporaryTag;
}

// Whether `entry` is one of the temporary names of the file whose names
// start with `prefix`: the prefix and a process id.
bool IsTemporaryOf(const std::string &entry, const std::string &prefix) {
  if (entry.compare(0, prefix.size(), prefix) != 0) return false;
  std::string digits = entry.substr(prefix.size());
  return !digits.empty() && digits.size() <= kPidDigits &&
         digits.find_first_not_of("0123456789") == std::string::npos;
}

// The lock file's: the temporary names' prefix and no process id.
constexpr char kLockSuffix[] = "lock";

std::string ErrnoText(int error) { return strerror(error); }


// A new temporary file of this process: one left by an earlier process of
// the same id is taken away first.
int CreateTemporary(const std::string &path, int mode) {
  int fd = CreateNew(path, mode);
  if (fd < 0 && errno == EEXIST && RemoveFile(path) == 0) {
    fd = CreateNew(path, mode);
  }
  return fd;
}

// Removes the temporary files of `name` in `dir`, which only the holder of
// its lock may do: no other tool writes that file, so they are what runs
// that were killed left, whatever process ids (of whatever PID namespace)
// they carry.
void RemoveLeftovers(const std::string &dir, const std::string &name) {
  const std::string prefix = TemporaryPrefix(name);
  ForEachEntry(dir, prefix, [&](const std::string &entry) {
    if (IsTemporaryOf(entry, prefix)) RemoveFile(dir + entry);
  });
}

std::string TemporaryPath(const std::string &file) {
  std::string dir, name;
  SplitPath(file, &dir, &name);
  return dir + TemporaryPrefix(name) + std::to_string(OwnPid());
}

std::string LockPath(const std::string &file) {
  std::string dir, name;
  SplitPath(file, &dir, &name);
  return dir + TemporaryPrefix(name) + kLockSuffix;
}

// The process id that the holder wrote into its lock file, as text; empty
// when it cannot be read.
std::string HolderOf(const char *text, size_t length) {
  std::string digits(text, length);
  digits = digits.substr(0, digits.find_first_not_of("0123456789"));
  return digits.size() <= kPidDigits ? digits : std::string();
}

std::string HeldBy(const std::string &holder) {
  return "another gpusampler-watch" +
         (holder.empty() ? std::string() : ", process " + holder + ",") +
         " writes it";
}

}  // namespace safe_file

using namespace safe_file;

bool CheckOutputFile(const std::string &path, OutputLock *lock,
                     std::string *file, std::string *why) {
#if defined(_WIN32)
  std::string given, givenName;
  SplitPath(path, &given, &givenName);
  if (IsReservedName(givenName)) {
    *why = "a reserved device name of Windows, not a file";
    return false;
  }
#endif
  std::string target;
  if (!ResolveFile(path, &target, why)) return false;
  FileId id, other;
  if (IdentifyFile(target, &id)) {
    if (IdentifyFile(ProgramPath(), &other) && id == other) {
      *why = "the running program itself";
      return false;
    }
    for (const std::string &module : LoadedModules()) {
      if (IdentifyFile(module, &other) && id == other) {
        *why = "a module that the tool has loaded, " + Quote(module);
        return false;
      }
    }
  }
  std::string dir, name;
  SplitPath(target, &dir, &name);
  if (!IsFolder(dir, why)) return false;
  if (!Replaceable(target, why)) return false;
  if (!lock->Take(target, why)) return false;
  RemoveLeftovers(dir, name);
  // A file made and taken away again: whether each report can be written.
  std::string probe = TemporaryPath(target);
  int fd = CreateTemporary(probe, 0666);
  if (fd < 0) {
    *why = "cannot write in its folder: " + ErrnoText(errno);
    return false;
  }
  CloseFd(fd);
  RemoveFile(probe);
  *file = target;
  return true;
}

Output::Output(std::string file) : path_(std::move(file)) {}

Output::~Output() { Discard(); }

void Output::Discard() {
  if (temporary_.empty()) return;
  if (stream_ != nullptr) fclose(stream_);
  stream_ = nullptr;
  RemoveFile(temporary_);
  temporary_.clear();
}

FILE *Output::Begin(std::string *error) {
  if (path_.empty()) return stream_;
  temporary_ = TemporaryPath(path_);
  int fd = CreateFor(temporary_, path_, CreateTemporary);
  stream_ = fd < 0 ? nullptr : StreamOf(fd);
  if (stream_ != nullptr) return stream_;
  *error = "cannot write " + Quote(temporary_) + " beside " + Quote(path_) +
           ": " + ErrnoText(errno);
  if (fd < 0) {
    temporary_.clear();
  } else {
    CloseFd(fd);
  }
  Discard();
  return nullptr;
}

bool Output::RemoveReport(std::string *error) {
  if (path_.empty() || RemoveFile(path_) == 0 || errno == ENOENT) return true;
  *error = "cannot remove " + Quote(path_) + ": " + ErrnoText(errno);
  return false;
}

bool Output::End(std::string *error, std::string *warning) {
  if (path_.empty()) {
    errno = 0;
    if (fflush(stream_) == 0 && !ferror(stream_)) return true;
    *error = "cannot write to standard output: " +
             ErrnoText(errno != 0 ? errno : EIO);
    return false;
  }
  errno = 0;
  // On the disk before its name moves: after a power loss the name gives
  // the old report or the new one, never an empty file.
  bool written =
      fflush(stream_) == 0 && !ferror(stream_) && SyncFile(fileno(stream_));
  int closed = fclose(stream_);
  stream_ = nullptr;
  if (!written || closed != 0) {
    *error = "cannot write " + Quote(temporary_) + " beside " + Quote(path_) +
             ": " + ErrnoText(errno != 0 ? errno : EIO);
    Discard();
    return false;
  }
  bool held = false;
  std::string why;
  if (!Replace(temporary_, path_, &held, &why)) {
    Discard();
    if (!held) {
      *error = "cannot replace " + Quote(path_) + ": " + why;
      return false;
    }
    if (dropped_++ == 0) {
      *warning = "warning: cannot replace " + Quote(path_) +
                 " while a reader holds it open: " + why +
                 ", trying again at each interval";
    }
    return true;
  }
  temporary_.clear();
  std::string dir, name;
  SplitPath(path_, &dir, &name);
  SyncFolder(dir);
  if (dropped_ > 0) {
    *warning = "replaced " + Quote(path_) + " again, after dropping " +
               std::to_string(dropped_) +
               (dropped_ == 1 ? " report" : " reports");
    dropped_ = 0;
  }
  return true;
}
