// The descriptor calls on POSIX systems.
#include "driver/descriptors.h"

#include <errno.h>
#include <fcntl.h>

#include <unistd.h>

namespace descriptors {

// Only EBADF means closed; any other error still counts as open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }
int OpenNullDevice() { return open("/dev/null", O_RDWR); }
// Starting at 3 keeps the copy off the standard descriptors, even if one of them is closed.
int Duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }
bool DuplicateOnto(int from, int to) { return dup2(from, to) == to; }
void Close(int fd) { close(fd); }
bool MakePipe(int ends[2]) {
  if (pipe(ends) != 0) return false;
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  // Only the read end is non-blocking, so ReadAvailable returns 0 on an empty pipe.
  return fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0;
}
int ReadAvailable(int fd, char *buffer, unsigned size) {
  ssize_t got = read(fd, buffer, size);
  return got > 0 ? static_cast<int>(got) : 0;
}

}  // namespace descriptors
