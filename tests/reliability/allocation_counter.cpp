/*
 * Replaces the global operator new and delete so that a test can count the allocations of its own
 * thread and make chosen ones fail. BeginCounting opens a window on the calling thread and
 * EndCounting closes it and returns the attempts made; allocations outside a window, or inside a
 * DriverScope, are served but not counted. Each form of new goes through Allocate and each form of
 * delete through Release. The window is kept per thread, while the live and failed totals are
 * shared by all threads and are not reset by a new window.
 */
#include "allocation_counter.h"

#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {

thread_local bool tCounting = false;
// A depth and not a flag, so that nested DriverScopes resume counting only when the outermost one
// ends.
thread_local int tDriverDepth = 0;
thread_local int64_t tAttempts = 0;
thread_local Shortage tShortage = Shortage::None;
thread_local int64_t tFailAt = 0;

std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gFailed{0};

bool Counted() { return tCounting && tDriverDepth == 0; }

// True when this allocation is to fail.
bool NoteAttempt() {
  if (!Counted()) return false;
  ++tAttempts;
  // The attempt is counted before the test, so failAt is 1-based: with 3, Once refuses the third
  // attempt only, and FromNow the third and all after it.
  bool fail = (tShortage == Shortage::Once && tAttempts == tFailAt) ||
              (tShortage == Shortage::FromNow && tAttempts >= tFailAt);
  if (fail) ++gFailed;
  return fail;
}

void *Allocate(size_t size, size_t alignment) {
  if (NoteAttempt()) return nullptr;
  // operator new must return a non-null pointer even for size 0, while malloc(0) may return null,
  // which would be taken for a failure.
  if (size == 0) size = 1;
  void *p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p != nullptr && Counted()) ++gLive;
  return p;
}

void Release(void *p) {
  if (p == nullptr) return;
  // Only a release inside a window lowers the total, so a block counted when allocated but freed
  // after EndCounting still shows as live.
  if (Counted()) --gLive;
  // free accepts blocks from both malloc and posix_memalign, so no delete needs the size or
  // alignment it is given.
  free(p);
}

void *AllocateOrThrow(size_t size, size_t alignment) {
  void *p = Allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void BeginCounting(Shortage shortage, int64_t failAt) {
  tAttempts = 0;
  tShortage = shortage;
  tFailAt = failAt;
  tCounting = true;
}

int64_t EndCounting() {
  tCounting = false;
  tShortage = Shortage::None;
  return tAttempts;
}

int64_t LiveCountedAllocations() { return gLive.load(); }
int64_t FailedAllocations() { return gFailed.load(); }

DriverScope::DriverScope() { ++tDriverDepth; }
DriverScope::~DriverScope() { --tDriverDepth; }

// ---- every form of the global allocation functions ----------------------

constexpr size_t kPlain = alignof(std::max_align_t);

void *operator new(size_t size) { return AllocateOrThrow(size, kPlain); }
void *operator new[](size_t size) { return AllocateOrThrow(size, kPlain); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return Allocate(size, kPlain);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return Allocate(size, kPlain);
}
void *operator new(size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<size_t>(alignment));
}
void *operator new[](size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<size_t>(alignment));
}
void *operator new(size_t size, std::align_val_t alignment,
                   const std::nothrow_t &) noexcept {
  return Allocate(size, static_cast<size_t>(alignment));
}
void *operator new[](size_t size, std::align_val_t alignment,
                     const std::nothrow_t &) noexcept {
  return Allocate(size, static_cast<size_t>(alignment));
}

void operator delete(void *p) noexcept { Release(p); }
void operator delete[](void *p) noexcept { Release(p); }
void operator delete(void *p, size_t) noexcept { Release(p); }
void operator delete[](void *p, size_t) noexcept { Release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { Release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { Release(p); }
void operator delete(void *p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void *p, std::align_val_t) noexcept { Release(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void *p, std::align_val_t,
                     const std::nothrow_t &) noexcept {
  Release(p);
}
void operator delete[](void *p, std::align_val_t,
                       const std::nothrow_t &) noexcept {
  Release(p);
}
