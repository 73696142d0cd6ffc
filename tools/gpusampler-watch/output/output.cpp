#include "output/output.h"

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
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include "driver/host_library.h"
#include "quote.h"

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

#if defined(_WIN32)

uint64_t OwnPid() { return GetCurrentProcessId(); }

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

// Every module the process has loaded: the program, the library, the
// driver's DLLs and the system's.
std::vector<std::string> LoadedModules() {
  std::vector<std::string> modules;
  HANDLE snapshot =
      CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) return modules;
  MODULEENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Module32FirstW(snapshot, &entry); more;
       more = Module32NextW(snapshot, &entry)) {
    modules.push_back(host::Narrow(entry.szExePath));
  }
  CloseHandle(snapshot);
  return modules;
}

// CON, NUL, COM1 and the rest name a device in every folder, whatever
// follows a dot and with spaces before it.
bool IsReservedName(const std::string &name) {
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char &c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
      stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  if (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0) {
    return false;
  }
  std::string number = stem.substr(3);
  // 1 to 9, and the superscript digits 1, 2 and 3 in UTF-8.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') ||
         number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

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
             ? "its folder " + Quote(folder) + " does not exist"
             : Quote(folder) + " is not a folder";
  return false;
}

// Whether the rename could replace `file` (false with `why` set): not
// over a read-only file, which would fail as if a reader held it.
bool Replaceable(const std::string &file, std::string *why) {
  DWORD attributes = GetFileAttributesW(host::WidePath(file).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return true;
  }
  *why = "a read-only file, which cannot be replaced";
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

int CreateNew(const std::string &path, int) {
  return _wopen(host::WidePath(path).c_str(),
                _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                _S_IREAD | _S_IWRITE);
}
// A new file takes the folder's access rules, as the one it replaces did.
int CreateFor(const std::string &temporary, const std::string &,
              int create(const std::string &, int)) {
  return create(temporary, 0);
}
bool SyncFile(int fd) { return _commit(fd) == 0; }
void SyncFolder(const std::string &) {}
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

int AddLoadedModule(struct dl_phdr_info *info, size_t, void *modules) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
    static_cast<std::vector<std::string> *>(modules)->push_back(
        info->dlpi_name);
  }
  return 0;
}

// Every file the process has mapped: what the loader loaded (the library,
// the driver's modules, whatever the loader's search found them by), and
// whatever else the kernel shows in /proc/self/maps.
std::vector<std::string> LoadedModules() {
  std::vector<std::string> modules;
  dl_iterate_phdr(AddLoadedModule, &modules);
  FILE *maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return modules;
  char line[PATH_MAX + 128];
  while (fgets(line, sizeof line, maps) != nullptr) {
    char *path = strchr(line, '/');
    if (path == nullptr) continue;
    std::string name(path);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() &&
        name.compare(name.size() - deleted.size(), deleted.size(), deleted) ==
            0) {
      continue;
    }
    modules.push_back(name);
  }
  fclose(maps);
  return modules;
}

// The file descriptor that `path` names when it is one of a process's open
// files: /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/PID/fd/N.
// `own` tells whether the process is this one. -1 otherwise.
int OpenFileNamed(const std::string &path, bool *own) {
  std::string dir, name;
  SplitPath(path, &dir, &name);
  char real[PATH_MAX];
  std::string full =
      realpath(FolderName(dir).c_str(), real) == nullptr
          ? path
          : std::string(real) + (strcmp(real, "/") == 0 ? "" : "/") + name;
  *own = true;
  const char *const standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    if (full == standard[fd]) return fd;
  }
  size_t fds = full.rfind("/fd/");
  if (full.compare(0, 6, "/proc/") != 0 || fds == std::string::npos) {
    return -1;
  }
  std::string process = full.substr(6, full.find('/', 6) - 6);
  *own = process == "self" || process == "thread-self" ||
         process == std::to_string(getpid());
  return atoi(full.c_str() + fds + 4);
}

// Why `path`, an open file of a process, is refused.
std::string OpenFileRefusal(int fd, bool own) {
  if (!own || fd != 1) {
    return "an open file of a process (/dev/std*, /dev/fd, /proc/*/fd), not "
           "a file to replace";
  }
  struct stat info;
  const char *kind = fstat(1, &info) != 0     ? ""
                     : S_ISFIFO(info.st_mode) ? ", which is a pipe"
                     : isatty(1)              ? ", which is a terminal"
                     : S_ISREG(info.st_mode)  ? ", which is a file"
                                              : "";
  return std::string("standard output") + kind +
         ", not a file to replace: leave out --output to write to it";
}

// The kernel's rule for links (fs.protected_symlinks), which a link that
// the tool follows itself would escape: in a sticky, world-writable
// folder, only the caller's links and the folder owner's are followed.
bool LinkMayBeFollowed(const std::string &link, const struct stat &info,
                       std::string *why) {
  std::string dir, name;
  SplitPath(link, &dir, &name);
  struct stat folder;
  if (stat(FolderName(dir).c_str(), &folder) != 0) return true;
  bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  if (!shared || info.st_uid == geteuid() || info.st_uid == folder.st_uid) {
    return true;
  }
  *why =
      "a link that another user made in the sticky, world-writable "
      "folder " +
      Quote(FolderName(dir)) + ", which the system would not follow";
  return false;
}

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
    bool own = false;
    int fd = OpenFileNamed(current, &own);
    if (fd >= 0) {
      *why = OpenFileRefusal(fd, own);
      return false;
    }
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
    if (!LinkMayBeFollowed(current, info, why)) return false;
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
  *why = errno == ENOENT ? "its folder " + Quote(folder) + " does not exist"
                         : Quote(folder) + " is not a folder";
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

// Never through a link someone else put in its place.
int CreateNew(const std::string &path, int mode) {
  return open(path.c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The replacement of `file`: the mode and (for root, who may give them)
// the owner and group of the file it replaces, so that a private file
// stays private; made private until then. A new file is made with the mode
// it keeps (0666 less the umask: 0644 as a rule), for a reader such as
// node_exporter running as another user.
int CreateFor(const std::string &temporary, const std::string &file,
              int create(const std::string &, int)) {
  struct stat old;
  if (stat(file.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
    return create(temporary, 0666);
  }
  int fd = create(temporary, 0600);
  if (fd < 0) return fd;
  if (geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0)) {
    // Where root may not give them (a squashed share), the mode still
    // keeps the file as private as it was.
    (void)!fchown(fd, old.st_uid, old.st_gid);
  }
  if (fchmod(fd, old.st_mode & 07777) != 0) {
    int error = errno;
    close(fd);
    unlink(temporary.c_str());
    errno = error;
    return -1;
  }
  return fd;
}

bool SyncFile(int fd) { return fsync(fd) == 0; }

// The rename itself reaches the disk with its folder.
void SyncFolder(const std::string &dir) {
  int fd = open(FolderName(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Whether the rename could replace `file` (false with `why` set): an
// immutable or append-only file cannot be, nor another user's file in a
// sticky folder, unless root renames it.
bool Replaceable(const std::string &file, std::string *why) {
  struct stat info;
  if (lstat(file.c_str(), &info) != 0) return true;
  struct statx attributes;
  if (statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS,
            &attributes) == 0 &&
      (attributes.stx_attributes &
       (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0) {
    *why = "an immutable or append-only file, which cannot be replaced";
    return false;
  }
  std::string dir, name;
  SplitPath(file, &dir, &name);
  struct stat folder;
  if (stat(FolderName(dir).c_str(), &folder) == 0 &&
      (folder.st_mode & S_ISVTX) && geteuid() != 0 &&
      info.st_uid != geteuid() && folder.st_uid != geteuid()) {
    *why = "another user's file in a sticky folder, which cannot be replaced";
    return false;
  }
  return true;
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

}  // namespace

#if defined(_WIN32)

bool OutputLock::Take(const std::string &file, std::string *why) {
  path_ = LockPath(file);
  // Gone with the last handle, whenever the tool ends: a lock file is never
  // left behind.
  HANDLE lock = CreateFileW(
      host::WidePath(path_).c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (lock == INVALID_HANDLE_VALUE) {
    *why = "cannot make its lock file " + Quote(path_) + ": " +
           SystemError(GetLastError());
    return false;
  }
  // A byte far past the process id, which others read.
  OVERLAPPED at = {};
  at.Offset = 0x7FFFFFFF;
  if (!LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                  1, 0, &at)) {
    DWORD code = GetLastError();
    char text[16] = {};
    DWORD got = 0;
    OVERLAPPED start = {};
    ReadFile(lock, text, sizeof text - 1, &got, &start);
    CloseHandle(lock);
    *why = code == ERROR_LOCK_VIOLATION
               ? HeldBy(HolderOf(text, got))
               : "cannot lock " + Quote(path_) + ": " + SystemError(code);
    return false;
  }
  std::string pid = std::to_string(OwnPid()) + "\n";
  DWORD wrote = 0;
  OVERLAPPED start = {};
  WriteFile(lock, pid.data(), static_cast<DWORD>(pid.size()), &wrote, &start);
  handle_ = lock;
  return true;
}

OutputLock::~OutputLock() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

#else

bool OutputLock::Take(const std::string &file, std::string *why) {
  const std::string path = LockPath(file);
  // The holder before removes the file as it ends: the lock taken must be
  // on the file that the name still gives.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd =
        open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Another user's lock file is still locked through a reading one.
    if (fd < 0 && errno == EACCES) {
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      *why =
          "cannot make its lock file " + Quote(path) + ": " + ErrnoText(errno);
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      char text[16];
      ssize_t got = pread(fd, text, sizeof text, 0);
      close(fd);
      *why =
          error == EWOULDBLOCK
              ? HeldBy(HolderOf(text, got > 0 ? static_cast<size_t>(got) : 0))
              : "cannot lock " + Quote(path) + ": " + ErrnoText(error);
      return false;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      std::string pid = std::to_string(OwnPid()) + "\n";
      if (ftruncate(fd, 0) == 0) {
        (void)!pwrite(fd, pid.data(), pid.size(), 0);
      }
      fd_ = fd;
      path_ = path;
      return true;
    }
    close(fd);
  }
  *why = "its lock file " + Quote(path) + " keeps changing";
  return false;
}

// Removed while still held, so that no tool takes a lock on a file that
// is going.
OutputLock::~OutputLock() {
  if (fd_ < 0) return;
  unlink(path_.c_str());
  close(fd_);
}

#endif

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
