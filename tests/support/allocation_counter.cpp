/*
 * Interposes on the C allocator, numbering allocations and failing chosen ones before they reach
 * the next allocator, which dlsym finds. An entry point first serves a lookup in progress from a
 * static buffer, then lets NoteAttempt number the request and perhaps refuse it, and adjusts the
 * live count only after that. Window settings and driver depth are thread-local, so one thread's
 * window does not affect another's requests, while the live and failed totals are shared by the
 * process and therefore atomic.
 */
#include "allocation_counter.h"

#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

thread_local bool tCounting = false;
thread_local int tDriverDepth = 0;
thread_local int64_t tAttempts = 0;
thread_local Shortage tShortage = Shortage::None;
thread_local int64_t tFailAt = 0;

// Frees count by where they happen, not by where the block came from, so the total balances only
// when a block is both allocated and freed inside windows.
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gFailed{0};

bool Counted() { return tCounting && tDriverDepth == 0; }

// True when this allocation is to fail.
bool NoteAttempt() {
  if (!Counted()) return false;
  ++tAttempts;
  // With failAt 3, Once refuses attempt 3 and lets 4 through, while FromNow refuses 3, 4 and all
  // later ones.
  bool fail = (tShortage == Shortage::Once && tAttempts == tFailAt) ||
              (tShortage == Shortage::FromNow && tAttempts >= tFailAt);
  if (fail) ++gFailed;
  return fail;
}

// The allocator these calls are passed on to.
struct NextAllocator {
  void *(*malloc)(size_t);
  void *(*calloc)(size_t, size_t);
  void *(*realloc)(void *, size_t);
  void (*free)(void *);
};
NextAllocator gNext;
// Stored with release after the four pointers are set, so a thread that loads true with acquire
// also sees the pointers.
std::atomic<bool> gNextFound{false};

// Looking the allocator up may itself allocate: such blocks come from
// here, and are never freed.
alignas(alignof(max_align_t)) char gBootstrap[8192];
size_t gBootstrapUsed = 0;
thread_local bool tLookingUp = false;

void *FromBootstrap(size_t size) {
  // Rounds up to keep the next block aligned: with an alignment of 16, a size of 20 becomes 35 and
  // is masked to 32.
  size_t aligned =
      (size + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
  if (gBootstrapUsed + aligned > sizeof gBootstrap) return nullptr;
  void *block = gBootstrap + gBootstrapUsed;
  gBootstrapUsed += aligned;
  return block;
}

bool InBootstrap(void *block) {
  char *p = static_cast<char *>(block);
  return p >= gBootstrap && p < gBootstrap + sizeof gBootstrap;
}

template <typename Fn>
Fn Next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

const NextAllocator &Allocator() {
  if (!gNextFound.load(std::memory_order_acquire)) {
    tLookingUp = true;
    gNext.malloc = Next<decltype(gNext.malloc)>("malloc");
    gNext.calloc = Next<decltype(gNext.calloc)>("calloc");
    gNext.realloc = Next<decltype(gNext.realloc)>("realloc");
    gNext.free = Next<decltype(gNext.free)>("free");
    tLookingUp = false;
    gNextFound.store(true, std::memory_order_release);
  }
  return gNext;
}

// Found before main, while the process has one thread.
__attribute__((constructor)) void FindNextAllocator() { Allocator(); }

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

// A depth rather than a flag, so that leaving a nested scope does not resume counting while an
// outer one is alive.
DriverScope::DriverScope() { ++tDriverDepth; }
DriverScope::~DriverScope() { --tDriverDepth; }

// ---- the C allocator ------------------------------------------------------

extern "C" {

void *malloc(size_t size) noexcept {
  if (tLookingUp) return FromBootstrap(size);
  if (NoteAttempt()) return nullptr;
  void *block = Allocator().malloc(size);
  if (block != nullptr && Counted()) ++gLive;
  return block;
}

void *calloc(size_t count, size_t size) noexcept {
  if (tLookingUp) return FromBootstrap(count * size);  // zeroed: static
  if (NoteAttempt()) return nullptr;
  void *block = Allocator().calloc(count, size);
  if (block != nullptr && Counted()) ++gLive;
  return block;
}

void *realloc(void *block, size_t size) noexcept {
  if (InBootstrap(block) || tLookingUp) {
    // The malloc call does its own numbering and live counting, so this branch returns without
    // repeating them.
    void *moved = tLookingUp ? FromBootstrap(size) : malloc(size);
    if (moved != nullptr && block != nullptr) {
      // A bootstrap block's old size is not stored, so the copy is limited by the end of the
      // buffer instead.
      size_t room = static_cast<size_t>(gBootstrap + sizeof gBootstrap -
                                        static_cast<char *>(block));
      memcpy(moved, block, size < room ? size : room);
    }
    return moved;
  }
  if (NoteAttempt()) return nullptr;
  void *moved = Allocator().realloc(block, size);
  if (Counted()) {
    if (block == nullptr && moved != nullptr) ++gLive;
    if (block != nullptr && size == 0) --gLive;
  }
  return moved;
}

void free(void *block) noexcept {
  if (block == nullptr || InBootstrap(block)) return;
  if (Counted()) --gLive;
  Allocator().free(block);
}

}  // extern "C"
