// Loading modules and naming files as POSIX systems do.
#include "host_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

const char *const kLibraryFile = "libgpusampler.so.1";
const char *const kNvmlFile = "libnvidia-ml.so.1";
const char *const kCudaFile = "libcuda.so.1";

void *OpenModule(const std::string &path, std::string *error) {
  // RTLD_NOW resolves the module's functions here, so an unresolved one fails the load instead of
  // a later call.
  void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr && error != nullptr) *error = dlerror();
  return module;
}

void *FindSymbol(void *module, const char *name) { return dlsym(module, name); }

std::string ProgramFile() {
  char path[PATH_MAX];
  // readlink writes no terminator, so the text is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  return std::string(path, static_cast<size_t>(length));
}

std::string ProgramDir() {
  std::string text = ProgramFile();
  size_t slash = text.find_last_of('/');
  // "/opt/bin/tool" gives "/opt/bin"; a name without a slash gives the current folder.
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string JoinPath(const std::string &dir, const std::string &name) {
  return dir + "/" + name;
}

bool FileExists(const std::string &path) {
  struct stat info;
  // stat follows links, so a link to a regular file counts, while a folder does not.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace host
