// The descriptor calls that LibraryLines makes, each system's own
// (descriptors_posix.cpp, descriptors_windows.cpp).
#ifndef GPUSAMPLER_WATCH_DESCRIPTORS_H
#define GPUSAMPLER_WATCH_DESCRIPTORS_H

namespace descriptors {

bool IsOpen(int fd);
int OpenNullDevice();
int Duplicate(int fd);
bool DuplicateOnto(int from, int to);
void Close(int fd);
bool MakePipe(int ends[2]);
// What the pipe holds, without waiting for more.
int ReadAvailable(int fd, char *buffer, unsigned size);

}  // namespace descriptors

#endif
