// Under every reading of NVML's documentation, the steady state allocates
// nothing: a buffer grows while the driver's counts grow, then stays.
#include <stdint.h>

#include "allocation_counter.h"
#include "driver_fixture.h"
#include "driver_readings.h"

namespace {

// Each round pushes five newer samples to both streams, then makes one bounded and one plain call,
// and adds up what Counted reports for the two. Eight warm-up rounds go unchecked, so buffers may
// grow there; the 200 rounds after them must total zero. SetUp picks the reading before any
// sampler exists.
class ReadingCostTest
    : public DriverFixture,
      public ::testing::WithParamInterface<DriverReadingCase> {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    fake_nvml_set_reading(GetParam().reading);
    InstallDevices(1);
    // At five samples a round, 16 slots hold a whole round, and the fourth round (20 samples)
    // passes the end of the ring while still warming up.
    fake_nvml_set_ring_capacity(0, kGpuSamples, 16);
    fake_nvml_set_ring_capacity(0, kDecoderSamples, 16);
  }

  // New samples on both streams, then one call of each kind.
  int64_t Round(Sampler *sampler) {
    for (int i = 0; i < 5; ++i) {
      stamp += 1000;
      fake_nvml_push_sample(0, kGpuSamples, stamp, 1);
      fake_nvml_push_sample(0, kDecoderSamples, stamp, 2);
    }
    uint32_t gpu[100], decoder[100], gpuCount = 0, decoderCount = 0;
    int64_t plain = 0, bounded = 0;
    EXPECT_EQ(Counted(&bounded, Shortage::None, 0,
                      [&] {
                        return GetMetricsBounded(sampler, 0, gpu, 2, &gpuCount,
                                                 decoder, 2, &decoderCount);
                      }),
              SAMPLER_SUCCESS);
    EXPECT_EQ(Counted(&plain, Shortage::None, 0,
                      [&] {
                        return GetMetrics(sampler, 0, gpu, &gpuCount, decoder,
                                          &decoderCount);
                      }),
              SAMPLER_SUCCESS);
    // Five were pushed and the bounded call had room for two, so the plain call must find the
    // other three.
    EXPECT_EQ(gpuCount, 3u);
    EXPECT_EQ(decoderCount, 3u);
    return plain + bounded;
  }

  uint64_t stamp = 0;
};

TEST_P(ReadingCostTest, SteadyStateAllocatesNothing) {
  Sampler *sampler = CreateSampler();
  ASSERT_NE(sampler, nullptr);
  for (int warmUp = 0; warmUp < 8; ++warmUp) Round(sampler);
  int64_t allocations = 0;
  for (int round = 0; round < 200; ++round) allocations += Round(sampler);
  EXPECT_EQ(allocations, 0);
  DisposeSampler(sampler);
}

INSTANTIATE_TEST_SUITE_P(Readings, ReadingCostTest,
                         ::testing::ValuesIn(kDriverReadings),
                         DriverReadingName());

}  // namespace
