// The safe file replacement, on Windows.
#include "output/safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "driver/host_library.h"
#include "output/output.h"
#include "quote.h"

namespace safe_file {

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
    *id = {info.dwVolumeSerialNumber,
           uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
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
void ForEachEntry(const std::string &dir, const std::string &prefix,
                  const std::function<void(const std::string &)> &remove) {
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

}  // namespace safe_file

using namespace safe_file;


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
