/*
 * Replaces the global operator new and delete with versions over malloc and free, and keeps one
 * process-wide count of allocation requests. The throwing and nothrow forms both go through
 * Allocate, so they count alike. The count only grows.
 */
#include "allocation_counter.h"

#include <stdlib.h>

#include <atomic>
#include <new>

namespace {
std::atomic<uint64_t> allocations{0};

void *Allocate(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may answer a size of 0 with null, which the throwing form would report as bad_alloc.
  return malloc(size == 0 ? 1 : size);
}
}  // namespace

uint64_t AllocationCount() {
  return allocations.load(std::memory_order_relaxed);
}

void *operator new(size_t size) {
  void *block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  return Allocate(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return Allocate(size);
}
void operator delete(void *block) noexcept { free(block); }
void operator delete[](void *block) noexcept { free(block); }
void operator delete(void *block, size_t) noexcept { free(block); }
void operator delete[](void *block, size_t) noexcept { free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept {
  free(block);
}
void operator delete[](void *block, const std::nothrow_t &) noexcept {
  free(block);
}
