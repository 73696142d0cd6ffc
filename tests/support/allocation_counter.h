// The C allocator (malloc, calloc, realloc, free) defined again in the
// program that links this file. On Linux the library, the C++ runtime and
// everything else in the process bind to these, which count the
// allocations and pass them on to the allocator that comes next (the C
// library's, or a sanitizer's); they can also make one allocation, or every
// one from some point on, fail.
//
// Windows are per thread: only allocations made on a thread inside a
// counting window, and outside the vendor driver, are counted, so that the
// fake driver's own bookkeeping is not taken for the library's.
#ifndef GPUSAMPLER_TESTS_ALLOCATION_COUNTER_H
#define GPUSAMPLER_TESTS_ALLOCATION_COUNTER_H

#include <stdint.h>

enum class Shortage {
  None,
  Once,     // only the allocation numbered `failAt` fails
  FromNow,  // that one and every later one in the window fail
};

// Opens a counting window on this thread; allocations are numbered from 1.
void BeginCounting(Shortage shortage = Shortage::None, int64_t failAt = 0);
// Closes it; returns how many allocations were attempted inside.
int64_t EndCounting();
// Counted allocations not yet freed (frees inside windows are counted too).
int64_t LiveCountedAllocations();
// Allocations failed on purpose since the program started.
int64_t FailedAllocations();

// Marks the current thread as inside the vendor driver while alive.
class DriverScope {
 public:
  DriverScope();
  ~DriverScope();
  DriverScope(const DriverScope &) = delete;
  DriverScope &operator=(const DriverScope &) = delete;
};

// Calls of the vendor entry points that went through driver_interposer.cpp,
// which puts each in a DriverScope: shows that the library's calls are the
// ones seen there. Only in programs that link that file.
uint64_t InterposedDriverCalls();

// Runs `call` inside a window; the count of allocations goes to `attempts`.
template <typename Call>
auto Counted(int64_t *attempts, Shortage shortage, int64_t failAt, Call call)
    -> decltype(call()) {
  BeginCounting(shortage, failAt);
  struct Closer {
    int64_t *attempts;
    ~Closer() {
      int64_t n = EndCounting();
      if (attempts) *attempts = n;
    }
  } closer{attempts};
  return call();
}

#endif
