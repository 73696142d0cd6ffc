// A replacement of the global operator new and delete, in the test program,
// that the library binds to as well: it counts the library's allocations and
// can make one of them, or every one from some point on, fail.
//
// Only allocations made on a thread inside a counting window, and outside
// the vendor driver, are counted: the fake driver's own bookkeeping is not
// the library's.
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

// Calls of the vendor entry points that went through the interposer: shows
// that the library's calls are the ones seen here.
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
