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
// Counted allocations still to succeed before one fails; -1: none fails.
thread_local int64_t tAllocationsBeforeFailure = -1;

// False when this allocation is to fail.
bool CountAllocation(void *caller) {
  uintptr_t address = reinterpret_cast<uintptr_t>(caller);
  if (gFakeNvml.Holds(address) || gFakeCuda.Holds(address)) return true;
  ++tAllocations;
  if (gLibrary.Holds(address)) ++tLibraryAllocations;
  if (tAllocationsBeforeFailure < 0) return true;
  return tAllocationsBeforeFailure-- != 0;
}

void *Allocate(std::size_t size, void *caller) {
  if (!CountAllocation(caller)) return nullptr;
  return malloc(size == 0 ? 1 : size);
}

void *AllocateAligned(std::size_t size, std::align_val_t alignment,
                      void *caller) {
  if (!CountAllocation(caller)) return nullptr;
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

// Out of line, so that a tool that takes the allocation functions over (as
// valgrind does) gets every call of new and delete alike.
#define REPLACED __attribute__((noinline, used))
// clang-format off
REPLACED void *operator new(std::size_t n) { return OrThrow(Allocate(n, __builtin_return_address(0))); }
REPLACED void *operator new[](std::size_t n) { return OrThrow(Allocate(n, __builtin_return_address(0))); }
REPLACED void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return Allocate(n, __builtin_return_address(0)); }
REPLACED void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return Allocate(n, __builtin_return_address(0)); }
REPLACED void *operator new(std::size_t n, std::align_val_t a) { return OrThrow(AllocateAligned(n, a, __builtin_return_address(0))); }
REPLACED void *operator new[](std::size_t n, std::align_val_t a) { return OrThrow(AllocateAligned(n, a, __builtin_return_address(0))); }
REPLACED void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return AllocateAligned(n, a, __builtin_return_address(0)); }
REPLACED void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return AllocateAligned(n, a, __builtin_return_address(0)); }
REPLACED void operator delete(void *p) noexcept { free(p); }
REPLACED void operator delete[](void *p) noexcept { free(p); }
REPLACED void operator delete(void *p, std::size_t) noexcept { free(p); }
REPLACED void operator delete[](void *p, std::size_t) noexcept { free(p); }
REPLACED void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
REPLACED void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
REPLACED void operator delete(void *p, std::align_val_t) noexcept { free(p); }
REPLACED void operator delete[](void *p, std::align_val_t) noexcept { free(p); }
REPLACED void operator delete(void *p, std::size_t, std::align_val_t) noexcept { free(p); }
REPLACED void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { free(p); }
REPLACED void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
REPLACED void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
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

// valgrind takes over the allocation functions, so that this program's
// counters see nothing; under it there is nothing to measure.
bool UnderValgrind() {
  const char *preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "vgpreload") != nullptr;
}

class CostTest : public DriverFixture {
 protected:
  static void SetUpTestSuite() {
    dl_iterate_phdr(FindRanges, nullptr);
    ASSERT_NE(gLibrary.high, 0u) << "libgpusampler.so not loaded";
    ASSERT_NE(gFakeNvml.high, 0u) << "fake NVML not loaded";
    ASSERT_NE(gFakeCuda.high, 0u) << "fake CUDA driver not loaded";
  }

  void SetUp() override {
    if (UnderValgrind()) GTEST_SKIP() << "allocation functions are valgrind's";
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

// Memory running out at each allocation in turn, until the call needs no
// more than it got.
class OutOfMemoryTest : public CostTest {
 protected:
  void TearDown() override { tAllocationsBeforeFailure = -1; }
};

TEST_F(OutOfMemoryTest, CreateSamplerReturnsNullAndHoldsNoNvmlReference) {
  for (int64_t failing = 0;; ++failing) {
    ASSERT_LT(failing, 100) << "creation never got through";
    tAllocationsBeforeFailure = failing;
    Sampler *sampler = CreateSampler();
    bool ranOut = tAllocationsBeforeFailure < 0;
    tAllocationsBeforeFailure = -1;
    if (!ranOut) {
      ASSERT_NE(sampler, nullptr);
      EXPECT_GE(failing, 2);  // the sampler and its devices
      float percent = 0.0f;
      EXPECT_EQ(GetUsedMemoryPercent(sampler, 1, &percent), SAMPLER_SUCCESS);
      DisposeSampler(sampler);
      break;
    }
    EXPECT_EQ(sampler, nullptr) << "allocation " << failing;
    EXPECT_EQ(fake_nvml_init_references(), 0) << "allocation " << failing;
  }
  EXPECT_EQ(fake_nvml_init_references(), 0);
}

TEST_F(OutOfMemoryTest, MetricCallFailsAndTheSamplerStaysUsable) {
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  for (uint64_t t = 1; t <= 3; ++t) {
    fake_nvml_push_sample(0, 1, t, static_cast<uint32_t>(t));
    fake_nvml_push_sample(0, 4, t, static_cast<uint32_t>(t + 10));
  }
  for (int64_t failing = 0;; ++failing) {
    ASSERT_LT(failing, 100) << "the call never got through";
    tAllocationsBeforeFailure = failing;
    SamplerResult result = Metrics(sampler, 0);
    bool ranOut = tAllocationsBeforeFailure < 0;
    tAllocationsBeforeFailure = -1;
    if (!ranOut) {
      EXPECT_EQ(result, SAMPLER_SUCCESS);
      EXPECT_GE(failing, 2);  // the two sample buffers
      break;
    }
    EXPECT_EQ(result, SAMPLER_FAILURE) << "allocation " << failing;
  }
  // Nothing was lost while memory ran short.
  ASSERT_EQ(gpuCount, 3u);
  ASSERT_EQ(decoderCount, 3u);
  EXPECT_EQ(gpu[0], 1u);
  EXPECT_EQ(gpu[2], 3u);
  EXPECT_EQ(decoder[0], 11u);
  EXPECT_EQ(decoder[2], 13u);
  DisposeSampler(sampler);
  EXPECT_EQ(fake_nvml_init_references(), 0);
}

}  // namespace
