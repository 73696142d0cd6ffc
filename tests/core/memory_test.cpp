// GetUsedMemoryPercent: used over total in single precision, and the line
// when NVML gives no usable figure.
#include <ostream>
#include <string>

#include "sampler_fixture.h"

namespace {

// Each test sets the memory figures of one of three fake devices, then asks through Query, which
// resets percent to -1 and captures the text printed by that one call. A percent still at -1
// therefore means that the call wrote nothing, and output never holds an earlier call's line.
constexpr uint64_t kGiB = 1ull << 30;

class MemoryTest : public SamplerFixture {
 protected:
  MemoryTest() : SamplerFixture(3, Creation::AtSetUp) {}

  SamplerResult Query(int32_t cudaNum) {
    percent = -1.0f;
    OutputCapture capture;
    SamplerResult result = GetUsedMemoryPercent(sampler, cudaNum, &percent);
    output = capture.Stop();
    return result;
  }

  float percent = -1.0f;
  std::string output;
};

struct Share {
  const char *name;
  uint64_t total, free, used;
  float percent;
};
void PrintTo(const Share &c, std::ostream *os) { *os << c.name; }

class MemoryShareTest : public MemoryTest,
                        public ::testing::WithParamInterface<Share> {};

TEST_P(MemoryShareTest, IsUsedOverTotalExactly) {
  const Share &c = GetParam();
  fake_nvml_set_memory(2, 0, c.total, c.free, c.used);
  EXPECT_EQ(Query(2), SAMPLER_SUCCESS);
  EXPECT_EQ(output, "");
  EXPECT_EQ(percent, c.percent);  // exact, not near
}

// In the rounding case 3 / 5 becomes 0.60000002 as a float. Times 100 that is about 60.0000024,
// and floats near 60 lie 0.0000038 apart, so it rounds up one step. Multiplying first, 300 / 5,
// would give exactly 60 and fail.
INSTANTIATE_TEST_SUITE_P(
    Memory, MemoryShareTest,
    ::testing::Values(
        Share{"Quarter", 8 * kGiB, 6 * kGiB, 2 * kGiB, 25.0f},
        Share{"Full", 8 * kGiB, 0, 8 * kGiB, 100.0f},
        Share{"Empty", 8 * kGiB, 8 * kGiB, 0, 0.0f},
        // `free` plays no part, even when it contradicts `used`.
        Share{"FreeIgnoredWhenZero", 8 * kGiB, 0, 2 * kGiB, 25.0f},
        Share{"FreeIgnoredWhenAll", 8 * kGiB, 8 * kGiB, 2 * kGiB, 25.0f},
        // Divide, then scale by 100, in single precision: 60.0000038.
        Share{"SinglePrecisionRounding", 5, 2, 3, 0x1.e00002p+5f}),
    CaseName());

TEST_F(MemoryTest, TotalOfZeroIsAFailureWithItsLine) {
  fake_nvml_set_memory(2, 0, 0, 0, 0);
  EXPECT_EQ(Query(2), SAMPLER_FAILURE);
  EXPECT_EQ(output,
            "Failed to get memory info with NVML for device with CUDA num: "
            "2\n");
  EXPECT_EQ(percent, -1.0f);

  // Dividing would give NaN for 0 / 0 above but infinity here, so the total itself has to be
  // tested.
  fake_nvml_set_memory(2, 0, 0, 0, 1 * kGiB);  // used but no total
  EXPECT_EQ(Query(2), SAMPLER_FAILURE);
  EXPECT_EQ(percent, -1.0f);
}

class MemoryRefusedTest : public MemoryTest,
                          public ::testing::WithParamInterface<int32_t> {};

TEST_P(MemoryRefusedTest, IsAFailureWithItsLineOnEveryCall) {
  // The figures beside the error code are plausible and would give 25, so only the code can make
  // the call fail.
  fake_nvml_set_memory(1, GetParam(), 8 * kGiB, 0, 2 * kGiB);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Query(1), SAMPLER_FAILURE);
    EXPECT_EQ(output,
              "Failed to get memory info with NVML for device with CUDA num: "
              "1\n");
    EXPECT_EQ(percent, -1.0f);
  }
  // One query for each round: a refusal is not remembered, which lets the device recover below.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_MEMORY_INFO), 2u);
  // The device's handle was kept: asking again does not look it up again.
  EXPECT_EQ(fake_nvml_lookups_of(DefaultBusId(1).c_str()), 1u);

  fake_nvml_set_memory(1, 0, 8 * kGiB, 0, 2 * kGiB);
  EXPECT_EQ(Query(1), SAMPLER_SUCCESS);
  EXPECT_EQ(percent, 25.0f);
}

INSTANTIATE_TEST_SUITE_P(Memory, MemoryRefusedTest,
                         ::testing::Values(1, 3, 15, 999));

TEST_F(MemoryTest, NeedsNoSampleStreams) {
  fake_nvml_set_sizing(0, kDecoderSamples, 3, 0);  // a device without a decoder
  fake_nvml_set_memory(0, 0, 4 * kGiB, 0, 1 * kGiB);
  EXPECT_EQ(Query(0), SAMPLER_SUCCESS);
  EXPECT_EQ(percent, 25.0f);
  // Counted since SetUp, so neither creating the sampler nor the memory call touches the sample
  // streams.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_SAMPLES), 0u);
}

}  // namespace
