// The cost of a steady-state call, by counters: vendor calls made and heap
// allocations. This program replaces the global allocation functions; the
// library's calls bind to them through the dynamic loader, like any host's
// replacement would.
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <new>
#include <string>

#include "driver_fixture.h"

namespace {

struct AddressRange {
  uintptr_t low = 0, high = 0;
  bool Holds(uintptr_t address) const {
    return address >= low && address < high;
  }
};

// Set once before any test runs; the allocation functions only read them.
AddressRange gLibrary, gFakeNvml, gFakeCuda;

// Allocations made on this thread: all of them except the fake driver's own
// bookkeeping, and, of those, the ones made directly by the library's code.
// Anything the library makes the C++ runtime allocate counts too.
thread_local uint64_t tAllocations = 0;
thread_local uint64_t tLibraryAllocations = 0;

void CountAllocation(void *caller) {
  uintptr_t address = reinterpret_cast<uintptr_t>(caller);
  if (gFakeNvml.Holds(address) || gFakeCuda.Holds(address)) return;
  ++tAllocations;
  if (gLibrary.Holds(address)) ++tLibraryAllocations;
}

void *Allocate(std::size_t size, void *caller) {
  CountAllocation(caller);
  return malloc(size == 0 ? 1 : size);
}

void *AllocateAligned(std::size_t size, std::align_val_t alignment,
                      void *caller) {
  CountAllocation(caller);
  std::size_t align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void *)) align = sizeof(void *);
  void *memory = nullptr;
  if (posix_memalign(&memory, align, size == 0 ? 1 : size) != 0) return nullptr;
  return memory;
}

void *OrThrow(void *memory) {
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

int FindRanges(struct dl_phdr_info *info, size_t, void *) {
  const char *name = info->dlpi_name;
  AddressRange *range = nullptr;
  if (strstr(name, "libgpusampler.so") != nullptr) range = &gLibrary;
  if (strstr(name, "libnvidia-ml.so") != nullptr) range = &gFakeNvml;
  if (strstr(name, "libcuda.so") != nullptr) range = &gFakeCuda;
  if (range == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    uintptr_t high = low + segment.p_memsz;
    if (range->low == 0 || low < range->low) range->low = low;
    if (high > range->high) range->high = high;
  }
  return 0;
}

}  // namespace

// clang-format off
void *operator new(std::size_t n) { return OrThrow(Allocate(n, __builtin_return_address(0))); }
void *operator new[](std::size_t n) { return OrThrow(Allocate(n, __builtin_return_address(0))); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return Allocate(n, __builtin_return_address(0)); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return Allocate(n, __builtin_return_address(0)); }
void *operator new(std::size_t n, std::align_val_t a) { return OrThrow(AllocateAligned(n, a, __builtin_return_address(0))); }
void *operator new[](std::size_t n, std::align_val_t a) { return OrThrow(AllocateAligned(n, a, __builtin_return_address(0))); }
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return AllocateAligned(n, a, __builtin_return_address(0)); }
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return AllocateAligned(n, a, __builtin_return_address(0)); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, std::size_t) noexcept { free(p); }
void operator delete[](void *p, std::size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
// clang-format on

namespace {

// What one call cost: allocations and vendor calls of each kind.
struct Cost {
  uint64_t allocations = 0;
  uint64_t libraryAllocations = 0;
  uint64_t nvml[FAKE_NVML_CALL_KINDS] = {};
  uint64_t cuda[FAKE_CU_CALL_KINDS] = {};

  static Cost Now() {
    Cost now;
    now.allocations = tAllocations;
    now.libraryAllocations = tLibraryAllocations;
    for (int i = 0; i < FAKE_NVML_CALL_KINDS; ++i) {
      now.nvml[i] = fake_nvml_calls(static_cast<FakeNvmlCall>(i));
    }
    for (int i = 0; i < FAKE_CU_CALL_KINDS; ++i) {
      now.cuda[i] = fake_cuda_calls(static_cast<FakeCudaCall>(i));
    }
    return now;
  }
  Cost Since(const Cost &before) const {
    Cost delta;
    delta.allocations = allocations - before.allocations;
    delta.libraryAllocations = libraryAllocations - before.libraryAllocations;
    for (int i = 0; i < FAKE_NVML_CALL_KINDS; ++i) {
      delta.nvml[i] = nvml[i] - before.nvml[i];
    }
    for (int i = 0; i < FAKE_CU_CALL_KINDS; ++i) {
      delta.cuda[i] = cuda[i] - before.cuda[i];
    }
    return delta;
  }
  uint64_t NvmlCalls() const {
    uint64_t total = 0;
    for (uint64_t calls : nvml) total += calls;
    return total;
  }
  uint64_t CudaCalls() const {
    uint64_t total = 0;
    for (uint64_t calls : cuda) total += calls;
    return total;
  }
};

class CostTest : public DriverFixture {
 protected:
  static void SetUpTestSuite() {
    dl_iterate_phdr(FindRanges, nullptr);
    ASSERT_NE(gLibrary.high, 0u) << "libgpusampler.so not loaded";
    ASSERT_NE(gFakeNvml.high, 0u) << "fake NVML not loaded";
    ASSERT_NE(gFakeCuda.high, 0u) << "fake CUDA driver not loaded";
  }

  void SetUp() override {
    DriverFixture::SetUp();
    InstallDevices(2);
  }

  SamplerResult Metrics(Sampler *sampler, int32_t cudaNum) {
    return GetMetrics(sampler, cudaNum, gpu, &gpuCount, decoder, &decoderCount);
  }

  uint32_t gpu[100] = {}, decoder[100] = {};
  uint32_t gpuCount = 0, decoderCount = 0;
};

TEST_F(CostTest, CountersSeeTheLibrarysOwnAllocations) {
  Cost before = Cost::Now();
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  Cost created = Cost::Now().Since(before);
  EXPECT_GE(created.libraryAllocations, 2u);  // the sampler and its devices

  before = Cost::Now();
  ASSERT_EQ(Metrics(sampler, 0), SAMPLER_SUCCESS);
  Cost first = Cost::Now().Since(before);
  EXPECT_GE(first.libraryAllocations, 2u);  // the two sample buffers
  EXPECT_EQ(first.nvml[FAKE_NVML_GET_HANDLE_BY_BUS_ID], 1u);
  EXPECT_EQ(first.nvml[FAKE_NVML_GET_SAMPLES], 4u);  // two sizings, two reads
  DisposeSampler(sampler);
}

TEST_F(CostTest, SteadyStateCallsMakeOnlyTheirNvmlCallsAndNoAllocation) {
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  float percent = 0.0f;
  for (int32_t cudaNum : {0, 1}) {
    ASSERT_EQ(Metrics(sampler, cudaNum), SAMPLER_SUCCESS);
    ASSERT_EQ(GetUsedMemoryPercent(sampler, cudaNum, &percent),
              SAMPLER_SUCCESS);
  }

  // Busy and idle turns, on both devices in turn; each call is measured by
  // itself and every one is checked.
  uint64_t time = 1;
  int metricCalls = 0, memoryCalls = 0;
  uint64_t delivered = 0;
  for (int round = 0; round < 500; ++round) {
    for (int32_t cudaNum : {0, 1}) {
      if (round % 3 != 0) {
        for (int i = 0; i < 4; ++i, ++time) {
          fake_nvml_push_sample(cudaNum, 1, time, 50);
          fake_nvml_push_sample(cudaNum, 4, time, 20);
        }
      }
      Cost before = Cost::Now();
      SamplerResult metrics = Metrics(sampler, cudaNum);
      Cost cost = Cost::Now().Since(before);
      ASSERT_EQ(metrics, SAMPLER_SUCCESS);
      ASSERT_EQ(cost.allocations, 0u) << "GetMetrics, round " << round;
      ASSERT_EQ(cost.nvml[FAKE_NVML_GET_SAMPLES], 2u) << round;
      ASSERT_EQ(cost.NvmlCalls(), 2u) << round;
      ASSERT_EQ(cost.CudaCalls(), 0u) << round;
      delivered += gpuCount + decoderCount;
      ++metricCalls;

      before = Cost::Now();
      SamplerResult memory = GetUsedMemoryPercent(sampler, cudaNum, &percent);
      cost = Cost::Now().Since(before);
      ASSERT_EQ(memory, SAMPLER_SUCCESS);
      ASSERT_EQ(cost.allocations, 0u)
          << "GetUsedMemoryPercent, round " << round;
      ASSERT_EQ(cost.nvml[FAKE_NVML_GET_MEMORY_INFO], 1u) << round;
      ASSERT_EQ(cost.NvmlCalls(), 1u) << round;
      ASSERT_EQ(cost.CudaCalls(), 0u) << round;
      ++memoryCalls;
    }
  }
  EXPECT_EQ(metricCalls, 1000);
  EXPECT_EQ(memoryCalls, 1000);
  // Samples really flowed: the busy turns were not idle reads.
  EXPECT_EQ(delivered, 2u * 4u * 2u * (500u - 167u));
  DisposeSampler(sampler);
}

}  // namespace
