// The descriptor calls as the C runtime on Windows names them.
#include "driver/descriptors.h"

#include <errno.h>
#include <fcntl.h>

#include <io.h>
#include <windows.h>

namespace descriptors {

// Negative answers cover both an invalid descriptor and one with no handle behind it.
bool IsOpen(int fd) { return _get_osfhandle(fd) >= 0; }
int OpenNullDevice() { return _open("NUL", _O_RDWR | _O_BINARY); }
int Duplicate(int fd) { return _dup(fd); }
// _dup2 returns 0 on success, not the new descriptor as POSIX dup2 does.
bool DuplicateOnto(int from, int to) { return _dup2(from, to) == 0; }
void Close(int fd) { _close(fd); }
bool MakePipe(int ends[2]) {
  return _pipe(ends, 65536, _O_BINARY | _O_NOINHERIT) == 0;
}
int ReadAvailable(int fd, char *buffer, unsigned size) {
  // _read would wait on an empty pipe, so the pipe is peeked first.
  DWORD available = 0;
  HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) ||
      available == 0) {
    return 0;
  }
  return _read(fd, buffer, available < size ? available : size);
}

}  // namespace descriptors
