// The cost of a steady-state call, by counters: vendor calls made and heap
// allocations. The program counts the C allocator (allocation_counter.cpp)
// and passes the vendor calls through driver_interposer.cpp, so that the
// fake driver's own allocations are not counted as the library's.
#include <stdint.h>

#include "allocation_counter.h"
#include "driver_fixture.h"

namespace {

// What one call cost: allocations and vendor calls of each kind.
struct Cost {
  int64_t allocations = 0;
  uint64_t nvml[FAKE_NVML_CALL_KINDS] = {};
  uint64_t cuda[FAKE_CU_CALL_KINDS] = {};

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
  void Add(const Cost &other) {
    allocations += other.allocations;
    for (int i = 0; i < FAKE_NVML_CALL_KINDS; ++i) nvml[i] += other.nvml[i];
    for (int i = 0; i < FAKE_CU_CALL_KINDS; ++i) cuda[i] += other.cuda[i];
  }
};

// Runs `call` and measures it.
template <typename Call>
Cost Measure(Call call) {
  uint64_t nvmlBefore[FAKE_NVML_CALL_KINDS], cudaBefore[FAKE_CU_CALL_KINDS];
  for (int i = 0; i < FAKE_NVML_CALL_KINDS; ++i) {
    nvmlBefore[i] = fake_nvml_calls(static_cast<FakeNvmlCall>(i));
  }
  for (int i = 0; i < FAKE_CU_CALL_KINDS; ++i) {
    cudaBefore[i] = fake_cuda_calls(static_cast<FakeCudaCall>(i));
  }
  Cost cost;
  Counted(&cost.allocations, Shortage::None, 0, call);
  for (int i = 0; i < FAKE_NVML_CALL_KINDS; ++i) {
    cost.nvml[i] =
        fake_nvml_calls(static_cast<FakeNvmlCall>(i)) - nvmlBefore[i];
  }
  for (int i = 0; i < FAKE_CU_CALL_KINDS; ++i) {
    cost.cuda[i] =
        fake_cuda_calls(static_cast<FakeCudaCall>(i)) - cudaBefore[i];
  }
  return cost;
}

class CostTest : public DriverFixture {
 protected:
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
  uint64_t driverCalls = InterposedDriverCalls();
  Sampler *sampler = nullptr;
  Cost created = Measure([&] { sampler = CreateSampler(); });
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(created.allocations, 2);  // the sampler and its device table
  EXPECT_GT(InterposedDriverCalls(), driverCalls);

  SamplerResult result = SAMPLER_FAILURE;
  Cost first = Measure([&] { result = Metrics(sampler, 0); });
  EXPECT_EQ(result, SAMPLER_SUCCESS);
  EXPECT_EQ(first.allocations, 2);  // the two sample buffers
  EXPECT_EQ(first.nvml[FAKE_NVML_GET_HANDLE_BY_BUS_ID], 1u);
  // Two sizing calls, two reads.
  EXPECT_EQ(first.nvml[FAKE_NVML_GET_SAMPLES], 4u);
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

  // Busy and idle turns, on both devices in turn. The totals are checked
  // afterwards; the first round that misses is named.
  constexpr int kRounds = 500;
  Cost metrics, memory;
  int metricFailures = 0, memoryFailures = 0;
  int firstCostlyRound = -1;
  uint64_t delivered = 0;
  uint64_t time = 1;
  for (int round = 0; round < kRounds; ++round) {
    for (int32_t cudaNum : {0, 1}) {
      if (round % 3 != 0) {
        for (int i = 0; i < 4; ++i, ++time) {
          fake_nvml_push_sample(cudaNum, kGpuSamples, time, 50);
          fake_nvml_push_sample(cudaNum, kDecoderSamples, time, 20);
        }
      }
      SamplerResult result = SAMPLER_FAILURE;
      Cost cost = Measure([&] { result = Metrics(sampler, cudaNum); });
      metricFailures += result != SAMPLER_SUCCESS;
      delivered += gpuCount + decoderCount;
      bool costly = cost.allocations != 0 || cost.NvmlCalls() != 2 ||
                    cost.CudaCalls() != 0;
      metrics.Add(cost);

      cost = Measure(
          [&] { result = GetUsedMemoryPercent(sampler, cudaNum, &percent); });
      memoryFailures += result != SAMPLER_SUCCESS;
      costly |= cost.allocations != 0 || cost.NvmlCalls() != 1 ||
                cost.CudaCalls() != 0;
      memory.Add(cost);
      if (costly && firstCostlyRound < 0) firstCostlyRound = round;
    }
  }
  const uint64_t calls = 2 * kRounds;
  EXPECT_EQ(metricFailures, 0);
  EXPECT_EQ(memoryFailures, 0);
  EXPECT_EQ(firstCostlyRound, -1) << "a call cost more than its share";
  EXPECT_EQ(metrics.allocations, 0);
  EXPECT_EQ(metrics.nvml[FAKE_NVML_GET_SAMPLES], 2 * calls);
  EXPECT_EQ(metrics.NvmlCalls(), 2 * calls);
  EXPECT_EQ(memory.allocations, 0);
  EXPECT_EQ(memory.nvml[FAKE_NVML_GET_MEMORY_INFO], calls);
  EXPECT_EQ(memory.NvmlCalls(), calls);
  EXPECT_EQ(metrics.CudaCalls() + memory.CudaCalls(), 0u);
  // Samples really flowed: the busy turns were not idle reads.
  EXPECT_EQ(delivered, 2u * 4u * 2u * (kRounds - 167u));
  DisposeSampler(sampler);
}

}  // namespace
