// Loading modules and naming files as Windows does.
#include "host_library.h"

#include <windows.h>

#include <vector>

namespace host {

const char *const kLibraryFile = "gpusampler.dll";
const char *const kNvmlFile = "nvml.dll";
const char *const kCudaFile = "nvcuda.dll";

namespace {

// UTF-8 to UTF-16; a path also gets the backslashes LoadLibrary wants.
std::wstring Wide(const std::string &text) {
  // The length of -1 makes the count include the terminator: "a/b" gives 4. Zero means the
  // conversion failed.
  int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  // At least one character, so that &wide[0] exists and a failed conversion ends as an empty text.
  std::wstring wide(length > 0 ? static_cast<size_t>(length) : 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], length);
  // Drops the terminator that was counted above; kept, it would sit inside any path joined later.
  wide.resize(wcslen(wide.c_str()));
  for (wchar_t &c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

}  // namespace

std::wstring WidePath(const std::string &path) { return Wide(path); }

std::string Narrow(const std::wstring &wide) {
  // Sized, converted and trimmed as in Wide, but with the separators left as they are.
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0,
                                   nullptr, nullptr);
  std::string text(length > 0 ? static_cast<size_t>(length) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &text[0], length, nullptr,
                      nullptr);
  text.resize(strlen(text.c_str()));
  return text;
}

void *OpenModule(const std::string &path, std::string *error) {
  HMODULE module = LoadLibraryW(Wide(path).c_str());
  if (module == nullptr && error != nullptr) {
    *error =
        path + ": cannot load (error " + std::to_string(GetLastError()) + ")";
  }
  return reinterpret_cast<void *>(module);
}

void *FindSymbol(void *module, const char *name) {
  return reinterpret_cast<void *>(
      GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

std::string ProgramFile() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(),
                                      static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    // A name that does not fit is cut and the buffer's size returned, so only a smaller length is
    // a whole name. Otherwise the buffer doubles, 260 to 520 and so on, and the call is made
    // again.
    if (length < path.size()) break;
    path.resize(path.size() * 2);
  }
  return Narrow(path.data());
}

std::string ProgramDir() {
  std::string text = ProgramFile();
  // Takes either separator, whichever comes last.
  size_t slash = text.find_last_of("\\/");
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string JoinPath(const std::string &dir, const std::string &name) {
  return dir + "\\" + name;
}

bool FileExists(const std::string &path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  // Whatever exists and is not a folder counts as a file.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace host
