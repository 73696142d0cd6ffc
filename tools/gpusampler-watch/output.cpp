#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <limits.h>
#include <signal.h>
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

// The process id in `entry` when it is one of the temporary names of the
// file whose names start with `prefix`.
bool TemporaryOf(const std::string &entry, const std::string &prefix,
                 uint64_t *pid) {
  if (entry.compare(0, prefix.size(), prefix) != 0) return false;
  std::string digits = entry.substr(prefix.size());
  if (digits.empty() || digits.size() > kPidDigits ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *pid = strtoull(digits.c_str(), nullptr, 10);
  return true;
}

std::string ErrnoText(int error) { return strerror(error); }

#if defined(_WIN32)

uint64_t OwnPid() { return GetCurrentProcessId(); }

bool Running(uint64_t pid) {
  if (pid > UINT32_MAX) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  bool running =
      GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

// The system's own words for `code`, and its number.
std::string SystemError(DWORD code) {
  wchar_t *text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string words =
      length > 0 ? host::Narrow(std::wstring(text, length)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!words.empty() && strchr(" .\r\n", words.back()) != nullptr) {
    words.pop_back();
  }
  return (words.empty() ? "error" : words) + " (error " + std::to_string(code) +
         ")";
}

struct FileId {
  DWORD volume;
  DWORD high, low;
  bool operator==(const FileId &other) const {
    return volume == other.volume && high == other.high && low == other.low;
  }
};

// An open handle of what `path` names in the end, links followed; or
// INVALID_HANDLE_VALUE.
HANDLE OpenForQuery(const std::string &path) {
  return CreateFileW(host::WidePath(path).c_str(), 0,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

bool IdentifyFile(const std::string &path, FileId *id) {
  HANDLE file = OpenForQuery(path);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (known) {
    *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  }
  return known;
}

std::string ProgramPath() { return host::ProgramFile(); }

// What `path` is in the end: false with `why` set when it exists and is not
// a regular file, or cannot be looked at. `target` is the file a link
// names, else `path`.
bool ResolveFile(const std::string &path, std::string *target,
                 std::string *why) {
  *target = path;
  DWORD attributes = GetFileAttributesW(host::WidePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return true;
    }
    *why = "cannot be looked at: " + SystemError(code);
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    *why = "a folder, not a regular file";
    return false;
  }
  HANDLE file = OpenForQuery(path);
  if (file == INVALID_HANDLE_VALUE) {
    *why = "cannot be opened: " + SystemError(GetLastError());
    return false;
  }
  bool isFile = GetFileType(file) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION info;
  if (isFile && GetFileInformationByHandle(file, &info) != 0) {
    isFile = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  if (isFile && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::vector<wchar_t> final(MAX_PATH);
    for (;;) {
      DWORD length = GetFinalPathNameByHandleW(
          file, final.data(), static_cast<DWORD>(final.size()),
          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (length == 0) break;
      if (length < final.size()) {
        std::wstring wide(final.data());
        // \\?\C:\... as C:\...; a share's \\?\UNC\ as \\.
        if (wide.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
          wide = L"\\" + wide.substr(7);
        } else if (wide.compare(0, 4, L"\\\\?\\") == 0) {
          wide = wide.substr(4);
        }
        *target = host::Narrow(wide);
        break;
      }
      final.resize(length);
    }
  }
  CloseHandle(file);
  if (!isFile) *why = "a device or a folder, not a regular file";
  return isFile;
}

// Whether `dir` ("" for the current one) is a folder; `why` set if not.
bool IsFolder(const std::string &dir, std::string *why) {
  std::string folder = FolderName(dir);
  DWORD attributes = GetFileAttributesW(host::WidePath(folder).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return true;
  }
  *why = attributes == INVALID_FILE_ATTRIBUTES
             ? "its folder " + folder + " does not exist"
             : folder + " is not a folder";
  return false;
}

// Calls `remove` with each name in `dir` that starts with `prefix`.
template <typename Remove>
void ForEachEntry(const std::string &dir, const std::string &prefix,
                  Remove remove) {
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileW(host::WidePath(dir + prefix + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    remove(host::Narrow(found.cFileName));
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

int CreateNew(const std::string &path) {
  return _wopen(host::WidePath(path).c_str(),
                _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                _S_IREAD | _S_IWRITE);
}
FILE *StreamOf(int fd) { return _fdopen(fd, "wb"); }
int CloseFd(int fd) { return _close(fd); }
int RemoveFile(const std::string &path) {
  return _wunlink(host::WidePath(path).c_str());
}

// A reader that opened the file without sharing its deletion holds the
// rename off; it is tried again for this long.
constexpr std::chrono::milliseconds kHeldRetryTime(1000);
constexpr std::chrono::milliseconds kHeldRetryStep(10);

// False with `why` set; `held` when a reader held the file all along.
bool Replace(const std::string &from, const std::string &to, bool *held,
             std::string *why) {
  const auto giveUp = std::chrono::steady_clock::now() + kHeldRetryTime;
  for (;;) {
    if (MoveFileExW(host::WidePath(from).c_str(), host::WidePath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING) != 0) {
      return true;
    }
    DWORD code = GetLastError();
    *held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
            code == ERROR_LOCK_VIOLATION;
    if (!*held || std::chrono::steady_clock::now() >= giveUp) {
      *why = SystemError(code);
      return false;
    }
    std::this_thread::sleep_for(kHeldRetryStep);
  }
}

#else

uint64_t OwnPid() { return static_cast<uint64_t>(getpid()); }

bool Running(uint64_t pid) {
  if (pid == 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId &other) const {
    return device == other.device && inode == other.inode;
  }
};

bool IdentifyFile(const std::string &path, FileId *id) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  *id = {info.st_dev, info.st_ino};
  return true;
}

// The kernel's link to the running program's file, whatever its name.
std::string ProgramPath() { return "/proc/self/exe"; }

constexpr int kMaxLinks = 40;

const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// What `path` is in the end: false with `why` set when it exists and is not
// a regular file, or cannot be looked at. `target` is the file that a
// chain of links ends at (which need not exist yet), else `path`.
bool ResolveFile(const std::string &path, std::string *target,
                 std::string *why) {
  std::string current = path;
  for (int links = 0;; ++links) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        *why = "cannot be looked at: " + ErrnoText(errno);
        return false;
      }
      break;
    }
    if (!S_ISLNK(info.st_mode)) {
      if (!S_ISREG(info.st_mode)) {
        *why = std::string(KindOf(info.st_mode)) + ", not a regular file";
        return false;
      }
      break;
    }
    std::vector<char> link(PATH_MAX + 1);
    ssize_t length = readlink(current.c_str(), link.data(), link.size());
    if (links == kMaxLinks || length <= 0 ||
        static_cast<size_t>(length) >= link.size()) {
      *why = links == kMaxLinks ? "a chain of more than 40 links"
                                : "a link that cannot be read";
      return false;
    }
    std::string next(link.data(), static_cast<size_t>(length));
    if (next[0] != '/') {
      std::string dir, name;
      SplitPath(current, &dir, &name);
      next = dir + next;
    }
    current = next;
  }
  *target = current;
  return true;
}

bool IsFolder(const std::string &dir, std::string *why) {
  std::string folder = FolderName(dir);
  struct stat info;
  if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  *why = errno == ENOENT ? "its folder " + folder + " does not exist"
                         : folder + " is not a folder";
  return false;
}

template <typename Remove>
void ForEachEntry(const std::string &dir, const std::string &prefix,
                  Remove remove) {
  DIR *folder = opendir(dir.empty() ? "." : dir.c_str());
  if (folder == nullptr) return;
  while (struct dirent *entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info;
    // Only files: never a folder, nor what a link points to.
    if (lstat((dir + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      remove(name);
    }
  }
  closedir(folder);
}

// Made with the mode it keeps (0666 less the umask: 0644 as a rule), for a
// reader such as node_exporter running as another user; never through a
// link someone else put in its place.
int CreateNew(const std::string &path) {
  return open(path.c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}
FILE *StreamOf(int fd) { return fdopen(fd, "w"); }
int CloseFd(int fd) { return close(fd); }
int RemoveFile(const std::string &path) { return unlink(path.c_str()); }

bool Replace(const std::string &from, const std::string &to, bool *held,
             std::string *why) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *held = false;
  *why = ErrnoText(errno);
  return false;
}

#endif

// A new temporary file of this process: one left by an earlier process of
// the same id is taken away first.
int CreateTemporary(const std::string &path) {
  int fd = CreateNew(path);
  if (fd < 0 && errno == EEXIST && RemoveFile(path) == 0) fd = CreateNew(path);
  return fd;
}

// Removes the temporary files of `name` in `dir` that no running process
// writes: what runs that were killed left.
void RemoveLeftovers(const std::string &dir, const std::string &name) {
  const std::string prefix = TemporaryPrefix(name);
  ForEachEntry(dir, prefix, [&](const std::string &entry) {
    uint64_t pid = 0;
    if (TemporaryOf(entry, prefix, &pid) &&
        (pid == OwnPid() || !Running(pid))) {
      RemoveFile(dir + entry);
    }
  });
}

std::string TemporaryPath(const std::string &file) {
  std::string dir, name;
  SplitPath(file, &dir, &name);
  return dir + TemporaryPrefix(name) + std::to_string(OwnPid());
}

}  // namespace

bool CheckOutputFile(const std::string &path, const std::string &library,
                     std::string *file, std::string *why) {
  std::string target;
  if (!ResolveFile(path, &target, why)) return false;
  FileId id, other;
  if (IdentifyFile(target, &id)) {
    if (IdentifyFile(ProgramPath(), &other) && id == other) {
      *why = "the running program itself";
      return false;
    }
    if (!library.empty() && IdentifyFile(library, &other) && id == other) {
      *why = "the library that the tool loads, " + library;
      return false;
    }
  }
  std::string dir, name;
  SplitPath(target, &dir, &name);
  if (!IsFolder(dir, why)) return false;
  RemoveLeftovers(dir, name);
  // A file made and taken away again: whether each report can be written.
  std::string probe = TemporaryPath(target);
  int fd = CreateTemporary(probe);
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
  int fd = CreateTemporary(temporary_);
  stream_ = fd < 0 ? nullptr : StreamOf(fd);
  if (stream_ != nullptr) return stream_;
  *error = "cannot write " + temporary_ + " beside " + path_ + ": " +
           ErrnoText(errno);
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
  *error = "cannot remove " + path_ + ": " + ErrnoText(errno);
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
  bool written = fflush(stream_) == 0 && !ferror(stream_);
  int closed = fclose(stream_);
  stream_ = nullptr;
  if (!written || closed != 0) {
    *error = "cannot write " + temporary_ + " beside " + path_ + ": " +
             ErrnoText(errno != 0 ? errno : EIO);
    Discard();
    return false;
  }
  bool held = false;
  std::string why;
  if (!Replace(temporary_, path_, &held, &why)) {
    Discard();
    if (!held) {
      *error = "cannot replace " + path_ + ": " + why;
      return false;
    }
    if (dropped_++ == 0) {
      *warning = "warning: cannot replace " + path_ +
                 " while a reader holds it open: " + why +
                 ", trying again at each interval";
    }
    return true;
  }
  temporary_.clear();
  if (dropped_ > 0) {
    *warning = "replaced " + path_ + " again, after dropping " +
               std::to_string(dropped_) +
               (dropped_ == 1 ? " report" : " reports");
    dropped_ = 0;
  }
  return true;
}
