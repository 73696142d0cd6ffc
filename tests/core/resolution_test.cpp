// From CUDA ordinal to NVML handle: each lookup answer's code, what is
// remembered and what is asked again, and the bus-id forms NVML reads.
#include <string.h>

#include <limits>
#include <ostream>
#include <string>

#include "sampler_fixture.h"

namespace {

// Two devices, so ordinals 0 and 1 exist and 2 is the first one past the end. The tests vary what
// the fake NVML answers and then count its lookups to tell a remembered handle from one asked for
// again.
class ResolutionTest : public SamplerFixture {
 protected:
  ResolutionTest() : SamplerFixture(2) {}

  SamplerResult Metrics(int32_t cudaNum) {
    return GetMetrics(sampler, cudaNum, gpu, &gpuCount, decoder, &decoderCount);
  }
  SamplerResult Memory(int32_t cudaNum) {
    return GetUsedMemoryPercent(sampler, cudaNum, &percent);
  }
  // Holds only while no call in the test has succeeded: Metrics and Memory write to the same
  // members every time and nothing resets them. The initialisers set just element 0 of each array
  // to 7, the rest being zero, so element 0 is the one compared.
  void ExpectOutputsUntouched() {
    EXPECT_EQ(gpuCount, 77u);
    EXPECT_EQ(decoderCount, 77u);
    EXPECT_EQ(gpu[0], 7u);
    EXPECT_EQ(decoder[0], 7u);
    EXPECT_EQ(percent, -1.0f);
  }

  // GetMetrics is given no array size, so each array must hold a stream's full capacity, which is
  // 100 by the fake's default sizing answer.
  uint32_t gpu[100] = {7}, decoder[100] = {7};
  uint32_t gpuCount = 77, decoderCount = 77;
  float percent = -1.0f;
};

struct LookupCase {
  int32_t nvmlAnswer;
  SamplerResult code;
};
// GoogleTest finds this overload by argument type and uses it in failure messages instead of
// dumping the struct's bytes.
void PrintTo(const LookupCase &c, std::ostream *os) {
  *os << "NVML answers " << c.nvmlAnswer;
}

class LookupAnswerTest : public ResolutionTest,
                         public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupAnswerTest, MapsToItsCodeQuietlyAndOnlySuccessIsRemembered) {
  const LookupCase &c = GetParam();
  const std::string busId = DefaultBusId(1);
  fake_nvml_set_lookup(busId.c_str(), c.nvmlAnswer, 0);
  ASSERT_NE(Create(), nullptr);

  OutputCapture capture;
  // The second round shows whether the first round's answer was kept.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Metrics(1), c.code);
    EXPECT_EQ(Memory(1), c.code);
  }
  EXPECT_EQ(capture.Stop(), "");

  bool resolved = c.code == SAMPLER_SUCCESS;
  // Two rounds of two calls make four chances to look up. After a success the first Metrics call
  // asks and the other three reuse its handle, giving 1; after a failure each call asks again,
  // giving 4.
  EXPECT_EQ(fake_nvml_lookups_of(busId.c_str()), resolved ? 1u : 4u);
  if (!resolved) {
    ExpectOutputsUntouched();
    // Sizing calls count here too, so zero means that no stream was even sized.
    EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_SAMPLES), 0u);
    EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_MEMORY_INFO), 0u);
  }
}

// Answers 2 and 6 share one code, and 15 and 999 both end as the general failure.
INSTANTIATE_TEST_SUITE_P(
    Resolution, LookupAnswerTest,
    ::testing::Values(LookupCase{0, SAMPLER_SUCCESS},
                      LookupCase{1, SAMPLER_NVML_UNINITIALIZED},
                      LookupCase{2, SAMPLER_NVML_DEVICE_NOT_FOUND},
                      LookupCase{6, SAMPLER_NVML_DEVICE_NOT_FOUND},
                      LookupCase{15, SAMPLER_FAILURE},
                      LookupCase{999, SAMPLER_FAILURE}),
    [](const ::testing::TestParamInfo<LookupCase> &info) {
      // GoogleTest requires unique names of letters, digits and underscores, so each answer may
      // appear in only one row.
      return "Nvml" + std::to_string(info.param.nvmlAnswer);
    });

TEST_F(ResolutionTest, EachOrdinalIsLookedUpOnceForBothMetricCalls) {
  ASSERT_NE(Create(), nullptr);
  // Memory comes first here, while the test above starts with Metrics, so between them each call
  // is seen reusing a handle that the other looked up.
  for (int round = 0; round < 3; ++round) {
    for (int32_t cudaNum : {0, 1}) {
      EXPECT_EQ(Memory(cudaNum), SAMPLER_SUCCESS);
      EXPECT_EQ(Metrics(cudaNum), SAMPLER_SUCCESS);
    }
  }
  EXPECT_EQ(fake_nvml_lookups_of(DefaultBusId(0).c_str()), 1u);
  EXPECT_EQ(fake_nvml_lookups_of(DefaultBusId(1).c_str()), 1u);
  // Twelve calls, but two lookups in total: no other bus id was asked for either.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID), 2u);
}

// The two metric calls alternate so that a failure met by one is seen not to stick for the other.
TEST_F(ResolutionTest, FailedLookupIsAskedAgainAndMayResolveLater) {
  const std::string busId = DefaultBusId(0);
  fake_nvml_set_lookup(busId.c_str(), 15, 0);
  ASSERT_NE(Create(), nullptr);
  EXPECT_EQ(Memory(0), SAMPLER_FAILURE);
  fake_nvml_set_lookup(busId.c_str(), 6, 0);
  EXPECT_EQ(Metrics(0), SAMPLER_NVML_DEVICE_NOT_FOUND);

  fake_nvml_set_lookup(busId.c_str(), 0, 0);
  EXPECT_EQ(Memory(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Metrics(0), SAMPLER_SUCCESS);
  EXPECT_EQ(Memory(0), SAMPLER_SUCCESS);
  // One lookup each for answers 15, 6 and 0; the last two calls reuse the handle.
  EXPECT_EQ(fake_nvml_lookups_of(busId.c_str()), 3u);
}

// The lookup itself succeeds here, so its null result is remembered like any handle: six calls,
// one lookup. Unlike a failed lookup, it does write a line.
TEST_F(ResolutionTest, NullHandleFailsEveryCallWithItsLineAndIsNotAskedAgain) {
  const std::string busId = DefaultBusId(1);
  fake_nvml_set_lookup(busId.c_str(), 0, 1);
  ASSERT_NE(Create(), nullptr);

  const std::string line = "Failed to get device from map with CUDA num: 1\n";
  for (int round = 0; round < 3; ++round) {
    // A capture for each call proves that each writes the line exactly once; a shared one could
    // not tell which call wrote what.
    OutputCapture metrics;
    EXPECT_EQ(Metrics(1), SAMPLER_FAILURE);
    EXPECT_EQ(metrics.Stop(), line);
    OutputCapture memory;
    EXPECT_EQ(Memory(1), SAMPLER_FAILURE);
    EXPECT_EQ(memory.Stop(), line);
  }
  // These checks must come before the call on device 0, which succeeds and so would change percent
  // and the memory-info count.
  ExpectOutputsUntouched();
  EXPECT_EQ(fake_nvml_lookups_of(busId.c_str()), 1u);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_SAMPLES), 0u);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_MEMORY_INFO), 0u);
  // The other device is not affected.
  EXPECT_EQ(Memory(0), SAMPLER_SUCCESS);
}

class OutOfRangeTest : public ResolutionTest,
                       public ::testing::WithParamInterface<int32_t> {};

TEST_P(OutOfRangeTest, IsUnknownWithoutNvmlOrLine) {
  ASSERT_NE(Create(), nullptr);
  OutputCapture capture;
  EXPECT_EQ(Metrics(GetParam()), SAMPLER_UNKNOWN_CUDA_DEVICE);
  EXPECT_EQ(Memory(GetParam()), SAMPLER_UNKNOWN_CUDA_DEVICE);
  EXPECT_EQ(capture.Stop(), "");
  ExpectOutputsUntouched();
  // The ordinal is rejected before any lookup, so a bad number costs no NVML call.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID), 0u);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_SAMPLES), 0u);
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_MEMORY_INFO), 0u);
}

// Both sides of the valid range 0 to 1, and the extremes of the type. No name generator is given,
// so the tests are numbered; a minus sign would not be allowed in a name.
INSTANTIATE_TEST_SUITE_P(
    Resolution, OutOfRangeTest,
    ::testing::Values(-1, std::numeric_limits<int32_t>::min(), 2, 3, 1000,
                      std::numeric_limits<int32_t>::max()));

TEST_F(ResolutionTest, NvmlThatFailedToInitialiseIsUninitialisedOnEveryCall) {
  fake_nvml_set_init_result(1);
  // Creation still succeeds when NVML does not initialise; the failure shows only in the metric
  // calls.
  ASSERT_NE(Create(), nullptr);
  OutputCapture capture;
  for (int round = 0; round < 3; ++round) {
    for (int32_t cudaNum : {0, 1}) {
      EXPECT_EQ(Metrics(cudaNum), SAMPLER_NVML_UNINITIALIZED);
      EXPECT_EQ(Memory(cudaNum), SAMPLER_NVML_UNINITIALIZED);
    }
  }
  EXPECT_EQ(capture.Stop(), "");
  ExpectOutputsUntouched();
  // Three rounds, two devices and two calls make 12: the failure is not remembered, and every call
  // asks NVML again.
  EXPECT_EQ(fake_nvml_calls(FAKE_NVML_GET_HANDLE_BY_BUS_ID), 12u);
}

// The bus-id forms NVML accepts.
struct BusIdCase {
  const char *name;
  const char *cudaText;  // what the CUDA driver gives, passed on unchanged
  SamplerResult expected;
};

void PrintTo(const BusIdCase &c, std::ostream *os) { *os << c.name; }

// NVML knows the device as 0000:0a:00.0.
const BusIdCase kBusIdCases[] = {
    {"SameText", "0000:0a:00.0", SAMPLER_SUCCESS},
    {"UpperCase", "0000:0A:00.0", SAMPLER_SUCCESS},
    {"WideDomain", "00000000:0a:00.0", SAMPLER_SUCCESS},
    {"NoDomain", "0a:00.0", SAMPLER_SUCCESS},
    {"NoFunction", "0000:0a:00", SAMPLER_SUCCESS},
    {"ShortFields", "0:a:0.0", SAMPLER_SUCCESS},
    {"OtherBus", "0000:0b:00.0", SAMPLER_NVML_DEVICE_NOT_FOUND},
    {"OtherFunction", "0000:0a:00.1", SAMPLER_NVML_DEVICE_NOT_FOUND},
    {"TrailingText", "0000:0a:00.0x", SAMPLER_NVML_DEVICE_NOT_FOUND},
    {"NoSeparators", "00000a000", SAMPLER_NVML_DEVICE_NOT_FOUND},
    {"Empty", "", SAMPLER_NVML_DEVICE_NOT_FOUND},
};

class BusIdFormTest : public SamplerFixture,
                      public ::testing::WithParamInterface<BusIdCase> {
 protected:
  // The fixture adds no devices, because the test needs the CUDA side and the NVML side to hold
  // different texts for the same device.
  BusIdFormTest() : SamplerFixture(0) {}
};

// The library hands NVML the CUDA driver's text as it is; NVML (here the
// fake) reads the address from it. Malformed text (2) and an address of no
// device (6) are both "device not found", without a line.
TEST_P(BusIdFormTest, ResolvesByAddress) {
  const BusIdCase &c = GetParam();
  fake_cuda_set_device_count(1);
  // The size includes the terminating null, so "0a:00.0" is passed as 8 bytes.
  fake_cuda_set_bus_id(0, c.cudaText, strlen(c.cudaText) + 1);
  fake_nvml_add_device("0000:0a:00.0");
  ASSERT_NE(Create(), nullptr);
  float percent = -1.0f;
  OutputCapture capture;
  EXPECT_EQ(GetUsedMemoryPercent(sampler, 0, &percent), c.expected);
  EXPECT_EQ(capture.Stop(), "");
  // Ample room: the longest text in the rows, "00000000:0a:00.0", needs 17 bytes with its null.
  char asked[128];
  fake_nvml_last_lookup(asked, sizeof asked);
  // Checked for failing rows as well. A library that tidied the text first would fail here even if
  // the device resolved: "0:a:0.0" must not arrive as "0000:0a:00.0".
  EXPECT_EQ(std::string(asked), c.cudaText);
}

INSTANTIATE_TEST_SUITE_P(Forms, BusIdFormTest, ::testing::ValuesIn(kBusIdCases),
                         CaseName());

}  // namespace
