// The safe file replacement's parts that each system does its own way
// (safe_file_posix.cpp, safe_file_windows.cpp) and the shared ones that
// they use (output.cpp).
#ifndef GPUSAMPLER_WATCH_SAFE_FILE_H
#define GPUSAMPLER_WATCH_SAFE_FILE_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace safe_file {

// Shared.
void SplitPath(const std::string &path, std::string *dir, std::string *name);
std::string FolderName(const std::string &dir);
std::string ErrnoText(int error);
std::string LockPath(const std::string &file);
std::string HolderOf(const char *text, size_t length);
std::string HeldBy(const std::string &holder);

// Each system's own.
uint64_t OwnPid();

// A file as the system knows it, whatever name reached it.
struct FileId {
  uint64_t volume;
  uint64_t index;
  bool operator==(const FileId &other) const {
    return volume == other.volume && index == other.index;
  }
};
bool IdentifyFile(const std::string &path, FileId *id);
std::string ProgramPath();
std::vector<std::string> LoadedModules();
#if defined(_WIN32)
bool IsReservedName(const std::string &name);
#endif
bool ResolveFile(const std::string &path, std::string *target,
                 std::string *why);
bool IsFolder(const std::string &dir, std::string *why);
bool Replaceable(const std::string &file, std::string *why);
void ForEachEntry(const std::string &dir, const std::string &prefix,
                  const std::function<void(const std::string &)> &remove);
int CreateNew(const std::string &path, int mode);
int CreateFor(const std::string &temporary, const std::string &file,
              int create(const std::string &, int));
bool SyncFile(int fd);
void SyncFolder(const std::string &dir);
FILE *StreamOf(int fd);
int CloseFd(int fd);
int RemoveFile(const std::string &path);
bool Replace(const std::string &from, const std::string &to, bool *held,
             std::string *why);

}  // namespace safe_file

#endif
