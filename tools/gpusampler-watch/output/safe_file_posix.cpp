// The safe file replacement, on POSIX systems.
#include "output/safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "driver/host_library.h"
#include "output/output.h"
#include "quote.h"

namespace safe_file {

uint64_t OwnPid() { return static_cast<uint64_t>(getpid()); }

bool IdentifyFile(const std::string &path, FileId *id) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  *id = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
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

void ForEachEntry(const std::string &dir, const std::string &prefix,
                  const std::function<void(const std::string &)> &remove) {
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

}  // namespace safe_file

using namespace safe_file;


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
